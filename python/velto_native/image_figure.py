"""The package's pictures (need matplotlib, the ``demo`` extra): summary images
side by side, and the main job's pictures, one image with its colour bar
(IMAGE.png) and a deconvolved trace (the demo's oasis_ar1.png)."""

from __future__ import annotations

import math
import os
from collections.abc import Iterable
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from velto_native.deconvolution import Deconvolution

__all__ = [
    "COLOUR_MAPS",
    "PANEL_TITLES",
    "draw_summary_images",
    "summary_figure",
    "synthetic_summary_figure",
]

# Panel titles in words, with the colour bar's units.
PANEL_TITLES = {
    "local_correlation": ("Correlation with the neighbours' mean", "Pearson r"),
    "neighbour_correlation": ("Mean correlation with each neighbour", "Pearson r"),
    "mean": ("Mean over time", "movie units"),
    "max": ("Maximum over time", "movie units"),
    "min": ("Minimum over time", "movie units"),
    "std": ("Standard deviation over time", "movie units"),
    "half_sample_mode": ("Baseline (half-sample mode)", "movie units"),
    "peak_to_noise": ("Peak above baseline / noise", "ratio"),
    "ljung_box_q_statistic": ("Autocorrelation (Ljung-Box Q)", "Q"),
}

# Pictures of larger images are drawn from every s-th row and column, with the
# smallest s that brings them under this count; the .npy file is always whole.
MAX_PICTURE_PIXELS = 1 << 18  # 512 x 512: more than the figure shows

# Diverging maps centred on 0 for the correlations, sequential ones elsewhere.
COLOUR_MAPS = {
    "local_correlation": "RdBu_r",
    "neighbour_correlation": "RdBu_r",
    "ljung_box_q_statistic": "magma",
}


def draw_summary_images(
    images: dict[str, np.ndarray],
    path: str | os.PathLike[str],
    *,
    title: str | None = None,
    columns: int = 3,
) -> Path:
    """Draws each image of ``images`` (name -> (H, W) array) in its own panel with a
    colour bar, in a grid of ``columns`` panels per row, and saves the figure.

    Parameters
    ----------
    images : dict of str to numpy.ndarray
        The images, as ``velto_native.summary_images`` returns them.
    path : str or path-like
        Where the PNG goes.
    title : str, optional
        A title above the panels.
    columns : int, default 3
        Panels per row.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    ModuleNotFoundError
        Without matplotlib.

    Examples
    --------
    >>> import numpy as np, velto_native as vn
    >>> from velto_native.image_figure import draw_summary_images
    >>> movie = np.random.default_rng(0).normal(size=(16, 16, 50)).astype(np.float32)
    >>> images = vn.summary_images(movie, ["mean", "std"])
    >>> draw_summary_images(images, "summary.png")  # doctest: +SKIP
    """
    import matplotlib.pyplot as plt

    path = Path(path)
    fig = summary_figure(images, title=title, columns=columns)
    fig.savefig(path)
    plt.close(fig)
    return path


def summary_figure(
    images: dict[str, np.ndarray], *, title: str | None = None, columns: int = 3
) -> Figure:
    """The figure that ``draw_summary_images`` saves: one panel per image with a
    colour bar, ``columns`` panels per row. Returns the Matplotlib figure, still open.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(images)
    columns = max(1, min(columns, len(names)))
    rows = max(1, math.ceil(len(names) / columns))
    fig, axes = plt.subplots(rows, columns, figsize=(3.6 * columns, 3.2 * rows), dpi=110)
    axes = np.atleast_1d(axes).ravel()
    for ax, name in zip(axes, names, strict=False):
        image = np.asarray(images[name], dtype=np.float64)
        cmap = COLOUR_MAPS.get(name, "viridis")
        finite = image[np.isfinite(image)]
        low, high = np.percentile(finite, [1, 99]) if finite.size else (0.0, 1.0)
        if cmap == "RdBu_r":  # symmetric about 0
            high = max(abs(low), abs(high))
            low = -high
        shown = ax.imshow(image, cmap=cmap, vmin=low, vmax=high, interpolation="nearest")
        words, unit = PANEL_TITLES.get(name, (name.replace("_", " "), ""))
        bar = fig.colorbar(shown, ax=ax, fraction=0.046, pad=0.04)
        if unit:
            bar.set_label(unit, fontsize=8)
        ax.set_title(words, fontsize=9)
        ax.set_axis_off()
    for ax in axes[len(names) :]:
        ax.set_visible(False)
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    return fig


def synthetic_summary_figure(
    path: str | os.PathLike[str], names: Iterable[str] | None = None
) -> Path:
    """Every summary image of the package's synthetic movie, drawn side by side
    into ``path`` (the picture in the README)."""
    import velto_native as vn
    from velto_native.images import IMAGE_NAMES
    from velto_native.synthetic import synthetic_movie

    movie = synthetic_movie().movie
    images = vn.summary_images(movie, names or IMAGE_NAMES)
    h, w, t = movie.shape
    return draw_summary_images(images, path, title=f"synthetic movie, {h} x {w} x {t}")


def _picture_step(height: int, width: int) -> int:
    """The smallest stride that keeps a picture within MAX_PICTURE_PIXELS."""

    def pixels(step: int) -> int:
        return -(-height // step) * -(-width // step)

    low, high = 1, max(height, width, 1)
    while low < high:
        mid = (low + high) // 2
        if pixels(mid) <= MAX_PICTURE_PIXELS:
            high = mid
        else:
            low = mid + 1
    return low


def image_picture(
    image: np.ndarray, title: str, cmap: str, unit: str = "", cap: float | None = None
) -> Figure:
    """A figure of the image with a colour bar, drawn at most MAX_PICTURE_PIXELS
    (from every s-th row and column, which the title then says). `unit` labels
    the colour bar; `cap` is the most the colour scale shows."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5.5, 4.5), dpi=120)
    ax.set_axis_off()
    if image.ndim != 2 or image.size == 0:
        ax.text(0.5, 0.5, f"nothing to draw: shape {image.shape}", ha="center", va="center")
        ax.set_title(title)
        return fig
    step = _picture_step(*image.shape)
    # A copy, not a view: Matplotlib would otherwise reach the whole image again.
    shown = np.ascontiguousarray(image[::step, ::step])
    if shown.dtype == bool:
        shown = shown.astype(np.uint8)
    if step > 1:
        title = f"{title} (1 in {step} rows and columns)"
    finite = shown[np.isfinite(shown)] if shown.dtype.kind in "fc" else shown
    limits: tuple[Any, Any] = (finite.min(), finite.max()) if finite.size else (None, None)
    if cap is not None and limits[1] is not None:
        limits = (min(limits[0], cap), min(limits[1], cap))
    drawn = ax.imshow(shown, cmap=cmap, interpolation="nearest", vmin=limits[0], vmax=limits[1])
    bar = fig.colorbar(drawn, ax=ax, extend="max" if cap is not None else "neither")
    if unit:
        bar.set_label(unit)
    ax.set_title(title, fontsize=9)
    fig.tight_layout()
    return fig


def deconvolution_figure(
    y: np.ndarray, fit: Deconvolution, true_events: np.ndarray, *, title: str, true_g: float
) -> Figure:
    """The trace `y` with the fitted trace c + b above, the events found below
    beside the true ones (`true_events`, one size per frame); the title adds the
    fit's g (and `true_g`), noise, threshold and event counts."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frames = np.arange(y.size)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 5), dpi=120, sharex=True)
    top.plot(frames, y, color="0.6", lw=0.8, label="data (baseline removed)")
    top.plot(frames, fit.c + fit.b, color="C3", lw=1.2, label="fitted trace c + b")
    top.set_ylabel("fluorescence")
    top.legend(loc="upper left", fontsize=8)
    true = np.flatnonzero(true_events)
    bottom.vlines(true, 0, true_events[true], color="0.7", lw=3, label="true events")
    found = np.flatnonzero(fit.s)
    bottom.vlines(found, 0, fit.s[found], color="C3", lw=1.2, label="events s")
    bottom.set_xlabel("frame")
    bottom.set_ylabel("event size")
    bottom.legend(loc="upper right", fontsize=8)
    top.set_title(
        f"{title}: g = {fit.g:.3f} "
        f"(true {true_g})\nnoise {fit.sn:.3g}, threshold {fit.s_min:.3g}: "
        f"{found.size} events found, {true.size} true"
    )
    fig.tight_layout()
    return fig
