"""The three movie projections with the caller's layout, dtype and thread count.

Each result is bit-identical to the compiled module's function applied to
``np.ascontiguousarray(np.moveaxis(movie, time_axis, -1), dtype=ELEMENT)``
(ELEMENT float32, or float64 for the Ljung-Box Q), for every thread count.
Movies the kernels can read where they lie (see ``_checks.movie_in_place``) are
converted tile by tile inside the kernels; any other input costs that one
converted copy.
"""

from __future__ import annotations

import numpy as np

from . import _kernels
from ._checks import (
    TIME_LAST,
    detrend_window,
    lags,
    movie_in_place,
    normalize_time_axis,
    real_samples,
    resolve_threads,
    tie_rule,
    traces_time_axis,
    warn_if_time_first,
)

__all__ = ["local_correlation", "half_sample_mode", "ljung_box_q_statistic"]


def _as_movie(movie, time_axis) -> tuple[np.ndarray, int]:
    """The movie as a 3-D array of real samples and its time axis (0 or 2); raises
    before any work."""
    axis = normalize_time_axis(time_axis)
    array = np.asanyarray(movie)
    if array.ndim != 3:
        raise ValueError(f"expected a 3-D movie, got an array of shape {array.shape}")
    warn_if_time_first(array.shape, time_axis, stacklevel=4)
    return real_samples(array), axis


def _readable(array: np.ndarray, axis: int, element) -> tuple[np.ndarray, int]:
    """`array` itself when the kernels read it in place, else the converted
    time-last copy, with the time axis of what is returned."""
    in_place = movie_in_place(array, axis)
    if in_place is not None:
        return in_place, axis
    return np.require(np.moveaxis(array, axis, -1), dtype=element, requirements="CA"), 2


def local_correlation(movie, /, *, time_axis=TIME_LAST, threads=None, detrend=None) -> np.ndarray:
    """Local-correlation image: each pixel's Pearson correlation with the mean trace
    of its up-to-8 spatial neighbours.

    Parameters
    ----------
    movie : array_like, shape (H, W, T) or (T, H, W)
        The movie. float32, float64, uint8, int8, uint16 and int16 arrays whose
        innermost axis has unit stride (C-contiguous arrays and crops of them,
        memory maps included) are read in place; anything else is converted once.
    time_axis : int, default -1
        -1 (or 2) for (H, W, T), 0 (or -3) for (T, H, W). Left out, time is
        last, with a warning when the movie looks time-first.
    threads : int or None, default None
        Most worker threads to start; None means the CPUs this process may run
        on. The result does not depend on it.
    detrend : int or None, default None
        If given, a window in samples: each trace's robust spline baseline
        (`spline_baseline`, following changes slower than about `detrend`
        samples) is subtracted before the correlation is taken.

    Returns
    -------
    numpy.ndarray
        float32 image of shape (H, W); 0 where a pixel has no neighbour, zero
        spread, or a non-finite sample in its neighbourhood.

    Raises
    ------
    TypeError
        `time_axis`, `threads` or `detrend` of the wrong type.
    ValueError
        A movie that is not 3-D or complex with a non-zero imaginary part, or
        `time_axis`, `threads` or `detrend` out of range.

    Warns
    -----
    TimeAxisWarning
        When `time_axis` is left out and the first axis is longer than the last
        (the movie looks time-first). An explicit `time_axis`, -1 included,
        never warns.

    Examples
    --------
    >>> import numpy as np, velto_native as vn
    >>> movie = np.zeros((1000, 64, 64), np.uint16)  # (T, H, W)
    >>> vn.local_correlation(movie, time_axis=0).shape
    (64, 64)
    """
    array, axis = _as_movie(movie, time_axis)
    workers = resolve_threads(threads)
    window = detrend_window(detrend)
    readable, axis = _readable(array, axis, np.float32)
    if window is not None:
        from .baseline import detrended_local_correlation

        return detrended_local_correlation(readable, axis, workers, window)
    return _kernels.local_correlation(readable, axis, workers)


def _traces_as_movie(array: np.ndarray, time_axis) -> tuple[np.ndarray, int]:
    """(N, T) or (T, N) traces as an (N, 1, T) or (T, N, 1) view: one trace per
    image row, so the rows spread over the workers."""
    if traces_time_axis(time_axis) == 2:
        return array[:, None, :], 2
    return array[:, :, None], 0


def half_sample_mode(movie, /, *, time_axis=TIME_LAST, threads=None, ties="lowest") -> np.ndarray:
    """Half-sample mode of each pixel's (or trace's) finite samples over time
    (Bickel and Fruehwirth, 2006): a robust estimate of where they lie densest.

    Parameters
    ----------
    movie : array_like, shape (H, W, T), (T, H, W), (N, T) or (T, N)
        A movie, or a batch of traces. Read in place under the same rules as
        `local_correlation`; anything else is converted once.
    time_axis : int, default -1
        For a movie: -1 (or 2) for (H, W, T), 0 (or -3) for (T, H, W); left
        out, time is last, with a warning when the movie looks time-first. For
        traces: -1 (or 1) for (N, T), 0 (or -2) for (T, N).
    threads : int or None, default None
        Most worker threads to start; None means the CPUs this process may run
        on. The result does not depend on it.
    ties : {"lowest", "middle"}, default "lowest"
        Among equally narrow half-sample windows, keep the lowest one, or the
        middle one of them.

    Returns
    -------
    numpy.ndarray
        float32, of shape (H, W) for a movie and (N,) for traces; NaN where no
        sample is finite.

    Raises
    ------
    TypeError
        `time_axis` or `threads` of the wrong type.
    ValueError
        An array that is neither 2-D nor 3-D or complex with a non-zero imaginary
        part, or `time_axis`, `threads` or `ties` out of range.

    Warns
    -----
    TimeAxisWarning
        For a movie, when `time_axis` is left out and its first axis is longer
        than its last (it looks time-first). An explicit `time_axis`, -1
        included, never warns.

    Examples
    --------
    >>> import numpy as np, velto_native as vn
    >>> float(vn.half_sample_mode(np.float32([[1, 2, 2.1, 9]]))[0])
    2.049999952316284
    """
    tie_rule(ties)
    array = real_samples(np.asanyarray(movie))
    if array.ndim == 2:
        traces, axis = _traces_as_movie(array, time_axis)
        result_shape = (array.shape[0 if axis == 2 else 1],)
    elif array.ndim == 3:
        traces, axis = _as_movie(array, time_axis)
        result_shape = None
    else:
        raise ValueError(
            f"expected (H, W, T) or (T, H, W) movie or (N, T) traces, got shape {array.shape}"
        )
    workers = resolve_threads(threads)
    readable, axis = _readable(traces, axis, np.float32)
    if ties == "middle":
        from .baseline import half_sample_mode_middle

        image = half_sample_mode_middle(readable, axis, workers)
    else:
        image = _kernels.half_sample_mode(readable, axis, workers)
    return image if result_shape is None else image.reshape(result_shape)


def ljung_box_q_statistic(
    movie, n_exclude=0, max_lag=20, *, time_axis=TIME_LAST, threads=None, detrend=None
) -> np.ndarray:
    """Ljung-Box Q statistic of each pixel's trace over the lags
    ``n_exclude + 1`` through ``max_lag``.

    Parameters
    ----------
    movie : array_like, shape (H, W, T) or (T, H, W)
        The movie, read in place under the same rules as `local_correlation`
        (samples are taken as float64); anything else is converted once.
    n_exclude : int, default 0
        Leading lags left out; -1 includes lag 0.
    max_lag : int, default 20
        The last lag. Lags above T add nothing; a range that includes lag T
        gives NaN wherever the trace has spread.
    time_axis : int, default -1
        -1 (or 2) for (H, W, T), 0 (or -3) for (T, H, W). Left out, time is
        last, with a warning when the movie looks time-first.
    threads : int or None, default None
        Most worker threads to start; None means the CPUs this process may run
        on. The result does not depend on it.
    detrend : int or None, default None
        If given, a window in samples: each trace's robust spline baseline
        (`spline_baseline`, following changes slower than about `detrend`
        samples) is subtracted before the statistic is taken.

    Returns
    -------
    numpy.ndarray
        float64 image of shape (H, W); 0 for a trace without spread or with a
        non-finite sample, and for an empty lag range.

    Raises
    ------
    TypeError
        `n_exclude`, `max_lag`, `time_axis`, `threads` or `detrend` of the wrong type.
    ValueError
        A movie that is not 3-D or complex with a non-zero imaginary part,
        `n_exclude` below -1, a lag beyond 32 bits, or `time_axis`, `threads` or
        `detrend` out of range.

    Warns
    -----
    TimeAxisWarning
        When `time_axis` is left out and the first axis is longer than the last
        (the movie looks time-first). An explicit `time_axis`, -1 included,
        never warns.

    Examples
    --------
    >>> import numpy as np, velto_native as vn
    >>> movie = np.float64([1, -1, 1, -1]).reshape(1, 1, 4)
    >>> float(vn.ljung_box_q_statistic(movie, 0, 2)[0, 0])
    7.5
    """
    n_exclude, max_lag = lags(n_exclude, max_lag)
    array, axis = _as_movie(movie, time_axis)
    workers = resolve_threads(threads)
    window = detrend_window(detrend)
    readable, axis = _readable(array, axis, np.float64)
    if window is not None:
        from .baseline import detrended_ljung_box_q_statistic

        return detrended_ljung_box_q_statistic(readable, axis, workers, window, n_exclude, max_lag)
    return _kernels.ljung_box_q_statistic(readable, n_exclude, max_lag, axis, workers)
