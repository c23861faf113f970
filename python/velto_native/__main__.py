"""Main job: compute the projections of a movie and write them as .npy and PNG.

    python -m velto_native [MOVIE.npy] [--out DIR] [--n-exclude N] [--max-lag L]

With no file, a built-in synthetic calcium-imaging movie is used, and one of its
neurons' traces is also deconvolved into oasis_ar1.png.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np


@dataclass(frozen=True)
class Projection:
    name: str
    title: str
    compute: Callable[[np.ndarray, argparse.Namespace], np.ndarray]
    cmap: str = "viridis"


def _projections() -> list[Projection]:
    import velto_native as vn

    return [
        Projection(
            "local_correlation",
            "Local correlation",
            lambda movie, args: vn.local_correlation(movie),
            "magma",
        ),
        Projection(
            "half_sample_mode",
            "Half-sample mode (baseline)",
            lambda movie, args: vn.half_sample_mode(movie),
        ),
        Projection(
            "ljung_box_q_statistic",
            "Ljung-Box Q",
            lambda movie, args: vn.ljung_box_q_statistic(movie, args.n_exclude, args.max_lag),
        ),
    ]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m velto_native",
        description=(
            "Compute velto-native's per-pixel projections of an imaging movie and write each "
            "image as IMAGE.npy and IMAGE.png (with a colour bar) in the output folder. "
            "The movie is a NumPy .npy file holding an (H, W, T) array: H rows, W columns, "
            "T time samples. With no file, a built-in synthetic calcium-imaging movie "
            "(a few neurons, fixed seed) is used, and the trace of its most active neuron "
            "is deconvolved as well (oasis_ar1.png: data, fitted trace and events)."
        ),
    )
    parser.add_argument("movie", nargs="?", type=Path, help="an (H, W, T) movie in a .npy file")
    parser.add_argument(
        "--out", type=Path, default=Path("demo-output"), help="output folder (default: %(default)s)"
    )
    parser.add_argument(
        "--n-exclude",
        type=int,
        default=0,
        metavar="N",
        help="Ljung-Box Q: leave out the first N lags, -1 to include lag 0 (default: %(default)s)",
    )
    parser.add_argument(
        "--max-lag",
        type=int,
        default=20,
        metavar="L",
        help="Ljung-Box Q: the last lag summed (default: %(default)s)",
    )
    return parser


def _load_movie(path: Path) -> np.ndarray:
    try:
        movie = np.load(path, mmap_mode="r", allow_pickle=False)
    except FileNotFoundError:
        raise SystemExit(f"error: no such file: {path}") from None
    except (ValueError, OSError) as exc:
        raise SystemExit(f"error: {path} is not a readable .npy file ({exc})") from None
    if movie.ndim != 3:
        raise SystemExit(f"error: {path} holds an array of shape {movie.shape}, expected (H, W, T)")
    if not (np.issubdtype(movie.dtype, np.number) or movie.dtype == np.bool_):
        raise SystemExit(f"error: {path} holds {movie.dtype} data, expected numbers")
    return movie


def _save_png(image: np.ndarray, title: str, cmap: str, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(5.5, 4.5), dpi=120)
    shown = ax.imshow(image, cmap=cmap, interpolation="nearest")
    fig.colorbar(shown, ax=ax)
    ax.set_title(title)
    ax.set_axis_off()
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def _neuron_trace(synthetic, neuron: int) -> np.ndarray:
    """The neuron's footprint-weighted trace, scaled to its calcium, less a running
    10th-percentile baseline (window of 101 samples)."""
    footprint = synthetic.footprints[neuron]
    trace = np.tensordot(footprint, synthetic.movie.astype(np.float64), axes=([0, 1], [0, 1]))
    trace /= np.sum(footprint * footprint)
    window = 101
    padded = np.pad(trace, window // 2, mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, window)
    return trace - np.percentile(windows, 10, axis=1)


def _deconvolve_neuron(synthetic, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import velto_native as vn

    neuron = int(np.argmax(np.count_nonzero(synthetic.spikes, axis=1)))
    y = _neuron_trace(synthetic, neuron)
    s_min = 0.5
    start = time.perf_counter()
    fitted, events = vn.oasis_ar1(y, synthetic.g, 0.0, s_min)
    seconds = time.perf_counter() - start

    frames = np.arange(y.size)
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 5), dpi=120, sharex=True)
    top.plot(frames, y, color="0.6", lw=0.8, label="data (baseline removed)")
    top.plot(frames, fitted, color="C3", lw=1.2, label="fitted trace c")
    top.set_ylabel("fluorescence")
    top.legend(loc="upper left", fontsize=8)
    true = np.flatnonzero(synthetic.spikes[neuron])
    bottom.vlines(true, 0, synthetic.spikes[neuron, true], color="0.7", lw=3, label="true events")
    found = np.flatnonzero(events)
    bottom.vlines(found, 0, events[found], color="C3", lw=1.2, label="events s")
    bottom.set_xlabel("frame")
    bottom.set_ylabel("event size")
    bottom.legend(loc="upper right", fontsize=8)
    top.set_title(
        f"oasis_ar1, neuron {neuron}: g = {synthetic.g}, s_min = {s_min}: "
        f"{found.size} events found, {true.size} true"
    )
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    print(f"{'oasis_ar1 (neuron ' + str(neuron) + ')':<24} {str(y.shape):<14} {seconds:>8.3f}")


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.movie is None:
        from velto_native.synthetic import synthetic_movie

        synthetic = synthetic_movie()
        movie = synthetic.movie
        args.synthetic = synthetic
        source = "synthetic movie"
    else:
        movie = _load_movie(args.movie)
        args.synthetic = None
        source = str(args.movie)
    args.out.mkdir(parents=True, exist_ok=True)

    print(f"movie: {source}, shape {movie.shape}, {movie.dtype}")
    print(f"{'image':<24} {'shape':<14} {'seconds':>8}")
    for projection in _projections():
        start = time.perf_counter()
        image = projection.compute(movie, args)
        seconds = time.perf_counter() - start
        np.save(args.out / f"{projection.name}.npy", image)
        _save_png(image, projection.title, projection.cmap, args.out / f"{projection.name}.png")
        print(f"{projection.name:<24} {str(image.shape):<14} {seconds:>8.3f}")
    if args.synthetic is not None:
        _deconvolve_neuron(args.synthetic, args.out / "oasis_ar1.png")
    print(f"wrote the images to {args.out}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
