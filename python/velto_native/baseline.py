"""Slowly drifting baselines: the running half-sample mode and dF/F, the
half-sample mode with a choice of tie rule, and projections of a movie with its
running baseline taken off first."""

from __future__ import annotations

import numpy as np

from . import _kernels
from ._checks import (
    TIME_LAST,
    movie_in_place,
    normalize_time_axis,
    positive_int,
    real_samples,
    resolve_threads,
    tie_rule,
    warn_if_time_first,
)

__all__ = ["running_half_sample_mode", "delta_f_over_f"]

# Samples per chunk when dF/F is formed from x and its baseline (bounds the
# temporaries of that last step).
_CHUNK_SAMPLES = 1 << 22


def default_step(window: int) -> int:
    """The step used when none is given to dF/F and the detrended projections:
    a tenth of the window (at least 1). The baseline then costs about a tenth of
    an exact one and, for drift slower than the window, differs from it by far
    less than the noise."""
    return max(1, window // 10)


def _as_movie(x, time_axis, stacklevel: int | None = 4) -> tuple[np.ndarray, np.ndarray, int]:
    """(the caller's array, the 3-D view the kernels read, its time axis 0 or 2).

    A 1-D trace becomes (1, 1, T); (N, T) traces become (N, 1, T) and (T, N)
    traces, with time_axis=0, (T, 1, N): views, never copies. An array of another
    dtype, or not a NumPy array, is converted to float32 once. A movie that looks
    time-first draws a TimeAxisWarning unless `stacklevel` is None (the caller
    has warned already).
    """
    array = real_samples(np.asanyarray(x), "x")
    if array.ndim not in (1, 2, 3):
        raise ValueError(
            f"expected a movie (3-D), traces (2-D) or one trace (1-D), got shape {array.shape}"
        )
    axis = normalize_time_axis(time_axis, array.ndim)
    if array.ndim == 3:
        if stacklevel is not None:
            warn_if_time_first(array.shape, time_axis, stacklevel=stacklevel)
        movie = array
    elif array.ndim == 2:
        movie = array[:, None, :]
    else:
        movie = array[None, None, :]
        axis = 2
    if movie_in_place(movie) is None:
        movie = np.require(movie, dtype=np.float32, requirements="A")
    return array, movie, axis


def _output(out, shape) -> np.ndarray:
    if out is None:
        return np.empty(shape, dtype=np.float32)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array (or memory map), got {type(out).__name__}")
    if out.dtype != np.float32:
        raise TypeError(f"out must have dtype float32, got {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"out must have shape {shape}, got {out.shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    return out


def _baseline_into(array, movie, axis, out, window, step, ties, threads) -> np.ndarray:
    if np.may_share_memory(out, array):
        raise ValueError("out must not overlap x")
    # The same views of `out` as of `x` (never a copy, so the kernel writes into it).
    if out.ndim == 2:
        target = out[:, None, :]
    elif out.ndim == 1:
        target = out[None, None, :]
    else:
        target = out
    _kernels.running_half_sample_mode(movie, target, axis, window, step, ties, threads)
    return out


def running_half_sample_mode(
    x, window, *, step=1, time_axis=TIME_LAST, threads=None, ties="middle", out=None
) -> np.ndarray:
    """Running half-sample mode: a baseline (F0) that follows slow drift.

    The baseline at frame t is the half-sample mode of the finite samples among
    the `window` frames centred on t: frames ``t - window // 2`` up to
    ``t - window // 2 + window - 1``, clipped to the trace (so an even window
    holds one frame more before t than after it, and windows near either end are
    shorter). With ``step=1`` every value is exact: it has the bits of
    ``half_sample_mode`` of that window (samples converted to float32 first). With
    ``step > 1`` the values at frames 0, step, 2*step, ... and at the last frame
    are exact, and the frames between two exact frames a < b are interpolated,
    ``F(a) + (F(b) - F(a)) * ((t - a) / (b - a))`` in double, rounded to float32.

    Parameters
    ----------
    x : array_like
        A movie (H, W, T) or (T, H, W), traces (N, T) or (T, N), or one trace
        (T,). float32, float64, (u)int8 and (u)int16 arrays are read where they
        are; anything else is converted to float32 once.
    window : int
        Frames per window, >= 1. A window of 2*T - 1 frames or more makes every
        value the half-sample mode of the whole trace.
    step : int, optional
        Distance between exact frames, >= 1. Default 1 (every frame exact).
    time_axis : int, optional
        -1 (default): time is the last axis; 0: time is the first axis. Left
        out, a movie that looks time-first draws a warning.
    threads : int or None, optional
        Worker threads; None uses every CPU this process may run on.
    ties : {"middle", "lowest"}, optional
        Which of several equally narrow windows the half-sample mode keeps:
        "middle" (default: the middle one; of an even number, the lower of the
        two middle ones) or "lowest" (that of ``half_sample_mode``'s default).
        "lowest" puts a baseline of integer camera data low (several counts on
        a busy 1 kHz int16 movie), "middle" does not.
    out : numpy.ndarray, optional
        float32 array of the shape of `x` to write into, for example a
        ``numpy.memmap``; must not overlap `x`.

    Returns
    -------
    numpy.ndarray
        float32, shaped like `x` (`out` itself when given). NaN where a window
        holds no finite sample, and at every interpolated frame next to such a
        frame.

    Raises
    ------
    ValueError
        If `window` or `step` is below 1, `ties` is unknown, `x` has not 1 to 3
        dimensions or is complex with a non-zero imaginary part, `time_axis` is
        not -1 or 0, or `out` has the wrong shape, is read-only or overlaps `x`.
    TypeError
        If `window`, `step`, `time_axis` or `threads` is not an int, or `out` is
        not a float32 NumPy array.

    Warns
    -----
    TimeAxisWarning
        For a movie, when `time_axis` is left out and its first axis is longer
        than its last (it looks time-first). An explicit `time_axis`, -1
        included, never warns.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> drift = np.linspace(100, 80, 1000, dtype=np.float32)
    >>> f0 = vn.running_half_sample_mode(drift[None, :], 101, ties="middle")
    >>> f0.shape, bool(abs(f0[0, 500] - drift[500]) < 0.02)
    ((1, 1000), True)
    """
    window = positive_int("window", window)
    step = positive_int("step", step)
    ties = tie_rule(ties)
    array, movie, axis = _as_movie(x, time_axis)
    workers = resolve_threads(threads)
    out = _output(out, array.shape)
    return _baseline_into(array, movie, axis, out, window, step, ties, workers)


def delta_f_over_f(
    x,
    window,
    *,
    step=None,
    time_axis=TIME_LAST,
    threads=None,
    ties="middle",
    offset=0.0,
    out=None,
) -> np.ndarray:
    """dF/F: (F - F0) / (F0 - offset) with F0 the running half-sample mode of `x`.

    F0 is ``running_half_sample_mode(x, window, step=step, ...)``; `offset`
    (a camera's dark level, the count it reads without light) is taken off
    both F and F0, so the difference is F - F0 and the quotient is over the
    light above the dark level. Both are taken in float32 on x converted to
    float32. Where F0 - offset is not > 0 (zero, negative or NaN) the ratio has
    no meaning, and the result is NaN there rather than an infinity or a sign
    flip.

    Parameters
    ----------
    x : array_like
        A movie, traces or one trace, as for ``running_half_sample_mode``.
    window : int
        Frames per baseline window, >= 1.
    step : int or None, optional
        Distance between exact baseline frames; None (default) takes a tenth of
        the window, at least 1. Pass 1 for an exact baseline at every frame.
    time_axis, threads, ties
        As for ``running_half_sample_mode`` (ties "middle" by default).
    offset : float, optional
        Dark level subtracted from F and F0, in the units of `x`. Default 0.
    out : numpy.ndarray, optional
        float32 array of the shape of `x` to write into; must not overlap `x`.

    Returns
    -------
    numpy.ndarray
        float32, shaped like `x` (`out` itself when given).

    Raises
    ------
    ValueError, TypeError
        As for ``running_half_sample_mode``.

    Warns
    -----
    TimeAxisWarning
        As for ``running_half_sample_mode``.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> trace = np.full(200, 50.0, dtype=np.float32)
    >>> trace[100] = 75.0
    >>> float(vn.delta_f_over_f(trace, 51)[100])
    0.5
    """
    window = positive_int("window", window)
    step = default_step(window) if step is None else positive_int("step", step)
    ties = tie_rule(ties)
    if isinstance(offset, bool) or not isinstance(offset, int | float | np.integer | np.floating):
        raise TypeError(f"offset must be a number, got {type(offset).__name__}")
    if not np.isfinite(offset):
        raise ValueError(f"offset must be finite, got {offset}")
    dark = np.float32(offset)
    array, movie, axis = _as_movie(x, time_axis)
    workers = resolve_threads(threads)
    out = _output(out, array.shape)
    f0 = _baseline_into(array, movie, axis, out, window, step, ties, workers)
    # In place, a slab of the first axis at a time: no movie-sized temporary.
    per_index = max(1, array[:1].size)
    slab = max(1, _CHUNK_SAMPLES // per_index)
    for start in range(0, array.shape[0], slab):
        baseline = f0[start : start + slab]
        difference = np.subtract(array[start : start + slab], baseline, dtype=np.float32)
        if dark != 0:
            np.subtract(baseline, dark, out=baseline)
        undefined = ~(baseline > 0)
        with np.errstate(divide="ignore", invalid="ignore"):
            np.divide(difference, baseline, out=baseline)
        baseline[undefined] = np.nan
    return out


def half_sample_mode_middle(array, time_axis=-1, threads=None) -> np.ndarray:
    """Half-sample-mode image with the "middle" tie rule (for the package-level
    ``half_sample_mode(..., ties="middle")``): float32 (H, W) for a movie, (N,)
    for traces."""
    source, movie, axis = _as_movie(array, time_axis, stacklevel=None)
    image = _kernels.half_sample_mode_ties(movie, axis, "middle", resolve_threads(threads))
    return image.reshape(source.shape[:-1] if axis == 2 else source.shape[1:])


def detrended_local_correlation(array, time_axis=-1, threads=None, window=1):
    """Local-correlation image of the movie minus its robust spline baseline
    (`spline_baseline`, window `window`): the bits of
    ``local_correlation((x - spline_baseline(x, window)).astype(float32))``
    with x read as float64, and no movie-sized temporary."""
    window = positive_int("detrend", window)
    source, movie, axis = _as_movie(array, time_axis, stacklevel=None)
    if source.ndim != 3:
        raise ValueError(f"expected a 3-D movie, got an array of shape {source.shape}")
    return _kernels.detrended_local_correlation(movie, axis, window, resolve_threads(threads))


def detrended_ljung_box_q_statistic(
    array, time_axis=-1, threads=None, window=1, n_exclude=0, max_lag=20
):
    """Ljung-Box Q image of the movie minus its robust spline baseline: the bits
    of ``ljung_box_q_statistic(x - spline_baseline(x, window), ...)`` with x
    read as float64, and no movie-sized temporary."""
    window = positive_int("detrend", window)
    source, movie, axis = _as_movie(array, time_axis, stacklevel=None)
    if source.ndim != 3:
        raise ValueError(f"expected a 3-D movie, got an array of shape {source.shape}")
    return _kernels.detrended_ljung_box_q_statistic(
        movie, axis, window, n_exclude, max_lag, resolve_threads(threads)
    )


def spline_baseline(x, window, *, time_axis=TIME_LAST):
    """Robust regression-spline baseline of every trace: the slow part of a
    recording (drift, bleaching) without its noise or its transients.

    Each trace is fitted by cubic B-splines on evenly spaced knots at most
    `window` samples apart, by least squares reweighted first with Huber's and then with
    Tukey's biweight function on a noise scale taken from the median absolute
    first difference, so that sparse positive transients (calcium events) get
    no weight and do not pull the baseline up. A second-difference penalty
    bridges stretches without finite samples with a straight line.

    What it removes: changes slower than about `window` samples (linear drift,
    bleaching, slow wander). What it keeps: everything faster (noise, events
    and their decays when they last well under `window` samples). Its own error
    is a smooth curve with about ``T / window + 3`` degrees of freedom, so
    white noise minus the baseline stays white to within that many parameters:
    the ``detrend=`` option of the correlation images and the Ljung-Box Q
    subtracts exactly this baseline.

    Parameters
    ----------
    x : array_like
        Traces with time along `time_axis`: a trace (T,), traces (N, T) or a
        movie; read as float64. Non-finite samples get no weight.
    window : int
        Slowest change kept, in samples (>= 1).
    time_axis : int, optional
        Axis of time in `x` (default last).

    Returns
    -------
    numpy.ndarray
        float64 baseline of the shape of `x`; NaN for a trace without finite
        samples.

    Raises
    ------
    ValueError
        If `window` is below 1 or `time_axis` is out of range.
    TypeError
        If `window` is not an int.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> t = np.arange(2000.0)
    >>> trace = 100 * np.exp(-t / 700) + np.random.default_rng(0).standard_normal(2000)
    >>> residual = trace - vn.spline_baseline(trace, 301)
    >>> bool(abs(residual.mean()) < 0.1 and 0.9 < residual.std() < 1.1)
    True
    """
    window = positive_int("window", window)
    array = np.asarray(x, dtype=np.float64)
    if array.ndim == 0:
        raise ValueError("expected an array with a time axis, got a scalar")
    axis = time_axis if time_axis >= 0 else array.ndim + time_axis
    if not 0 <= axis < array.ndim:
        raise ValueError(f"time_axis {time_axis} is out of range for {array.ndim} dimensions")
    moved = np.moveaxis(array, axis, -1)
    traces = np.ascontiguousarray(moved.reshape(int(np.prod(moved.shape[:-1])), moved.shape[-1]))
    out = _kernels.spline_baseline(traces, window)
    return np.moveaxis(out.reshape(moved.shape), -1, axis)
