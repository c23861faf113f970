"""Several summary images of one movie from a single read of it."""

from __future__ import annotations

from collections.abc import Iterable

import numpy as np

from . import _kernels
from ._checks import (
    IN_PLACE_DTYPES,
    TIME_LAST,
    detrend_window,
    integer,
    lags,
    normalize_time_axis,
    reads_in_place,
    real_samples,
    resolve_threads,
    warn_if_time_first,
)

__all__ = ["IMAGE_NAMES", "summary_images"]

# Every image summary_images can compute, in the order the docs present them.
IMAGE_NAMES = (
    "local_correlation",
    "neighbour_correlation",
    "mean",
    "max",
    "min",
    "std",
    "half_sample_mode",
    "peak_to_noise",
    "ljung_box_q_statistic",
)


def _image_names(names) -> list[str]:
    if isinstance(names, str):
        names = [names]
    elif not isinstance(names, Iterable):
        raise TypeError(f"names must be a str or an iterable of str, got {type(names).__name__}")
    chosen: list[str] = []
    for name in names:
        if name not in IMAGE_NAMES:
            raise ValueError(
                f"unknown summary image {name!r}; choose from {', '.join(IMAGE_NAMES)}"
            )
        if name not in chosen:
            chosen.append(name)
    return chosen


def readable_movie(array: np.ndarray, element=np.float64) -> np.ndarray:
    """`array` when the kernel reads it where it is, else one converted copy: the
    native-order twin of an in-place dtype, or `element` for any other real dtype
    (the real part of complex samples whose imaginary part is zero)."""
    array = real_samples(array)
    if reads_in_place(array):
        return array
    dtype = array.dtype
    native = dtype.newbyteorder("=")
    if native in IN_PLACE_DTYPES:
        return array.astype(native)  # a new array: aligned
    if dtype.kind not in "biuf":
        raise TypeError(f"movie must hold real numbers, got dtype {dtype}")
    return array.astype(element)


# The images whose single functions take the samples as float32; the kernel takes
# them as it reads them, so they need float32 samples made from the movie directly.
_FLOAT32_IMAGES = ("local_correlation", "half_sample_mode")
_EXACT_INTEGERS = 2**53  # every integer of at most this magnitude is a float64


def _exact_in_float64(array: np.ndarray) -> bool:
    """Whether every sample of `array` is a float64 value, so that the float32
    rounding of its float64 copy is the float32 rounding of the sample itself."""
    dtype = array.dtype
    if dtype.kind == "f":
        return np.finfo(dtype).nmant <= np.finfo(np.float64).nmant
    if dtype.kind not in "iu" or dtype.itemsize <= 4 or array.size == 0:
        return True  # bool, small integers; other kinds are refused when converted
    return -_EXACT_INTEGERS <= int(array.min()) and int(array.max()) <= _EXACT_INTEGERS


def kernel_images(
    array: np.ndarray, axis: int, names, neighbours, n_exclude, max_lag, threads
) -> dict[str, np.ndarray]:
    """The kernel's images of `array` (time axis `axis`), each computed from samples
    converted once, straight to the type of its single function: a movie whose
    samples are not all float64 values (int64 beyond 2**53, long double) gives its
    float32 images from a float32 copy and the others from a float64 copy, each
    made and dropped in turn, so every shared image keeps its function's bits."""
    passes = [(names, np.float64)]
    if array.dtype not in IN_PLACE_DTYPES and not _exact_in_float64(array):
        single = [name for name in names if name in _FLOAT32_IMAGES]
        passes = [(single, np.float32), ([n for n in names if n not in single], np.float64)]
    images = {}
    for chosen, element in passes:
        if chosen:
            found, _ = _kernels.summary_images(
                readable_movie(array, element),
                axis,
                chosen,
                neighbours,
                n_exclude,
                max_lag,
                threads,
            )
            images.update(found)
    return {name: images[name] for name in names}


# The images `detrend=` applies to: those that measure correlation over time.
DETRENDED_IMAGES = ("local_correlation", "neighbour_correlation", "ljung_box_q_statistic")
# Samples (float64) one worker holds while detrending: the detrended rows of
# its column block plus the baseline of the row being fitted.
_DETREND_BUDGET_BYTES = 16 << 20
# What fitting one baseline costs next to computing one pixel's correlation
# images from detrended samples; it weighs halo columns (fitted, not kept)
# against halo rows (kept, but their images computed again) in `_detrend_plan`.
_FIT_TO_IMAGE_COST = 5


def _detrend_plan(width: int, frames: int, halo: int) -> tuple[int, int]:
    """(columns, rows): the width of a worker's column block, halo included,
    and the output rows it computes per kernel call, so that its rows plus the
    halo rows above and below and one row being fitted fit the budget.

    Walking down a column block, each row is fitted once and kept while its
    neighbours need it; only the `2 * halo` halo columns are fitted twice. At
    least 3 columns and one output row are always held, so past about 1.7e5
    frames a worker holds more than the budget."""
    traces = max(1, _DETREND_BUDGET_BYTES // (8 * max(frames, 1)))
    upper = max(min(1 + 2 * halo, width), min(width, traces // (2 * halo + 2)))
    best = (float("inf"), upper, 1)
    for cols in range(min(1 + 2 * halo, upper), upper + 1):
        kept = width if cols >= width else cols - 2 * halo
        if kept < 1:
            continue
        rows = max(1, traces // cols - 2 * halo - 1)
        cost = _FIT_TO_IMAGE_COST * cols / kept + (rows + 2 * halo) / rows
        if cost <= best[0]:  # the wider block on a tie: fewer, larger calls
            best = (cost, cols, rows)
    return best[1], best[2]


def detrended_kernel_images(
    array: np.ndarray, axis: int, names, neighbours, n_exclude, max_lag, threads, window
) -> dict[str, np.ndarray]:
    """The correlation images of the movie minus its robust spline baseline:
    one baseline per pixel (``spline_baseline``, float64 samples) feeds every
    image asked for. Each worker walks down its own column blocks, fitting
    every row once and keeping it while the rows next to it need it (see
    `_detrend_plan`); the kernel sees exactly the samples a whole-movie call
    would around each pixel, so neither the blocks nor the number of workers
    changes a bit."""
    from concurrent.futures import ThreadPoolExecutor

    movie = array if axis == 2 else np.moveaxis(array, 0, -1)
    height, width, frames = movie.shape
    images = {
        name: np.empty(
            (height, width), np.float64 if name == "ljung_box_q_statistic" else np.float32
        )
        for name in names
    }
    if not (height and width):
        return images
    around = [name for name in names if name in ("local_correlation", "neighbour_correlation")]
    alone = [name for name in names if name not in around]
    halo = 1 if around else 0
    cols, rows = _detrend_plan(width, frames, halo)
    step = max(1, cols - 2 * halo) if cols < width else width
    blocks = [(c0, min(c0 + step, width)) for c0 in range(0, width, step)]
    # Enough row ranges to keep every worker busy; each starts with its own halo.
    parts = max(1, min(height, -(-2 * threads // len(blocks)) if threads > 1 else 1))
    bounds = [height * i // parts for i in range(parts + 1)]
    units = [(c, bounds[i], bounds[i + 1]) for c in blocks for i in range(parts)]

    def run(unit: tuple[tuple[int, int], int, int]) -> None:
        (c0, c1), start, stop = unit
        left, right = max(c0 - halo, 0), min(c1 + halo, width)
        held = np.empty((min(rows, stop - start) + 2 * halo, right - left, frames))
        first, have = start, 0  # image rows first .. first + have - 1 are in `held`
        for r0 in range(start, stop, rows):
            r1 = min(r0 + rows, stop)
            top, bottom = max(r0 - halo, 0), min(r1 + halo, height)
            kept = max(0, min(have, first + have - top))  # rows fitted for the call before
            for i in range(kept):  # ascending, so no row is overwritten before it moves
                held[i] = held[top - first + i]
            for r in range(top + kept, bottom):
                trace = held[r - top]
                trace[...] = movie[r, left:right]
                trace -= _kernels.spline_baseline(trace, window)
            first, have = top, bottom - top
            if around:
                found, _ = _kernels.summary_images(
                    held[:have], 2, around, neighbours, n_exclude, max_lag, 1
                )
                for name in around:
                    got = found[name][r0 - top : r1 - top, c0 - left : c1 - left]
                    images[name][r0:r1, c0:c1] = got
            if alone:  # a pixel's own images: none computed for the halo
                inner = held[r0 - top : r1 - top, c0 - left : c1 - left]
                found, _ = _kernels.summary_images(
                    inner, 2, alone, neighbours, n_exclude, max_lag, 1
                )
                for name in alone:
                    images[name][r0:r1, c0:c1] = found[name]

    with ThreadPoolExecutor(max_workers=max(1, min(threads, len(units)))) as pool:
        for done in pool.map(run, units):
            del done
    return images


def check_arguments(names, neighbours, n_exclude, max_lag) -> tuple[list[str], int, int, int]:
    """The validated image names, neighbour count and lags (shared with the Dask version)."""
    chosen = _image_names(names)
    neighbours = integer("neighbours", neighbours)
    if neighbours not in (4, 8):
        raise ValueError(f"neighbours must be 4 or 8, got {neighbours}")
    return (chosen, neighbours, *lags(n_exclude, max_lag))


def summary_images(
    movie,
    names,
    *,
    time_axis=TIME_LAST,
    threads=None,
    neighbours=8,
    n_exclude=0,
    max_lag=20,
    detrend=None,
) -> dict[str, np.ndarray]:
    """Per-pixel summary images of a movie, all from one read of it.

    Each strip of the movie is read once, converted exactly to double precision,
    and every requested image is computed from it before the next strip is read,
    so asking for five images costs about what the dearest of them costs alone.
    (A movie whose samples are not all float64 values, int64 beyond 2**53 or long
    double, is read twice: its local correlation and half-sample mode from a
    float32 copy, as their own functions take it, the rest from a float64 copy.)

    Parameters
    ----------
    movie : array_like
        3-D movie, (H, W, T) or, with ``time_axis=0``, (T, H, W). float32,
        float64, uint8, int8, uint16 and int16 arrays are read in place, in any
        layout; other real dtypes are converted once to float64 (and, where
        that is not exact, once to float32 for the two float32 images).
    names : str or iterable of str
        The images to compute, any of ``IMAGE_NAMES``:

        - ``"local_correlation"``, ``"half_sample_mode"``,
          ``"ljung_box_q_statistic"``: the same bits as the functions of those
          names (lags ``n_exclude`` + 1 to ``max_lag``);
        - ``"neighbour_correlation"``: the mean of the Pearson correlations of
          the pixel's trace with each in-bounds neighbour's trace;
        - ``"mean"``, ``"max"``, ``"min"``, ``"std"`` (population, as NumPy's
          default);
        - ``"peak_to_noise"``: (max - baseline) / noise over the finite
          samples rounded to float32, with the ``"half_sample_mode"`` image as
          baseline and, as noise, the median absolute difference between
          adjacent finite frames divided by sqrt(2) * 0.6744897501960817 (the
          standard deviation of white noise, which transients barely raise).
    time_axis : int, default -1
        -1 for (H, W, T), 0 for (T, H, W). Left out, time is last, with a
        warning when the movie looks time-first.
    threads : int or None, default None
        Worker threads; None uses every CPU this process may run on. The result
        does not depend on it.
    neighbours : {8, 4}, default 8
        Neighbourhood of ``"neighbour_correlation"``.
    n_exclude, max_lag : int, default 0 and 20
        Lags of ``"ljung_box_q_statistic"``.
    detrend : int or None, default None
        If given, a window in samples: the correlation images
        (``"local_correlation"``, ``"neighbour_correlation"``,
        ``"ljung_box_q_statistic"``) are those of the movie minus its robust
        spline baseline (`spline_baseline`, float64 samples), one baseline per
        pixel shared by all three; ``local_correlation`` and
        ``ljung_box_q_statistic`` then have the bits of those functions with
        the same ``detrend``. The other images stay those of the movie itself.
        Each worker holds at most 16 MiB of detrended samples (up to about
        1.7e5 frames), each pixel's baseline fitted once.

    Returns
    -------
    dict of str to numpy.ndarray
        One (H, W) image per distinct name, in the order asked for: float32,
        except the float64 Ljung-Box Q. The new images are computed in double
        precision and rounded to float32 once. Rules for degenerate pixels: T = 0
        gives NaN for mean, max, min, std and peak_to_noise and 0 for the
        correlations; a NaN sample makes mean, max, min and std NaN (an infinity
        makes them infinite or NaN as in NumPy); a neighbour pair whose
        correlation is undefined (no spread, NaN or infinity) counts as 0;
        peak_to_noise ignores non-finite samples, is NaN without finite ones and
        0 when the noise estimate is 0 or no two adjacent frames are finite.

    Raises
    ------
    ValueError
        A movie that is not 3-D or complex with a non-zero imaginary part, an
        unknown image name, ``neighbours`` other than 4 or 8, ``n_exclude``
        below -1, a lag beyond 32 bits, a bad ``time_axis`` or ``threads``.
    TypeError
        Non-integer parameters, or a movie that is not numbers.

    Warns
    -----
    TimeAxisWarning
        When `time_axis` is left out and the first axis is longer than the last
        (the movie looks time-first). An explicit `time_axis`, -1 included,
        never warns.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> movie = np.random.default_rng(0).normal(size=(32, 32, 200)).astype(np.float32)
    >>> images = vn.summary_images(movie, ["mean", "std", "neighbour_correlation"])
    >>> sorted(images), images["std"].shape
    (['mean', 'neighbour_correlation', 'std'], (32, 32))
    """
    chosen, neighbours, n_exclude, max_lag = check_arguments(names, neighbours, n_exclude, max_lag)
    axis = normalize_time_axis(time_axis)
    array = np.asanyarray(movie)
    if array.ndim != 3:
        raise ValueError(f"expected a 3-D movie, got an array of shape {array.shape}")
    warn_if_time_first(array.shape, time_axis)
    count = resolve_threads(threads)
    window = detrend_window(detrend)
    if not chosen:
        return {}
    array = np.asarray(array)
    if window is None:
        return kernel_images(array, axis, chosen, neighbours, n_exclude, max_lag, count)
    detrended = [name for name in chosen if name in DETRENDED_IMAGES]
    plain = [name for name in chosen if name not in DETRENDED_IMAGES]
    images = (
        kernel_images(array, axis, plain, neighbours, n_exclude, max_lag, count) if plain else {}
    )
    if detrended:
        real = real_samples(array)
        images.update(
            detrended_kernel_images(
                real, axis, detrended, neighbours, n_exclude, max_lag, count, window
            )
        )
    return {name: images[name] for name in chosen}
