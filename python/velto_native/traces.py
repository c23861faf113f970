"""AR(1) deconvolution of traces: ``oasis_ar1`` for one, ``oasis_ar1_many`` for
many at once, in parallel on threads.

``oasis_ar1`` is the compiled module's function behind the package's checks of
its arguments. ``oasis_ar1_many`` hands the whole (N, T) block to one native call,
which runs the same kernel as ``oasis_ar1`` on every row, split over worker threads
with the interpreter lock released once, so the rows of the result are
bit-identical to a loop of ``oasis_ar1`` calls. NumPy only;
``velto_native.dask.oasis_ar1_many`` does the same for Dask arrays.
"""

from __future__ import annotations

import numpy as np

from . import _kernels, _velto_native
from ._checks import real_number, real_samples, resolve_threads

__all__ = ["oasis_ar1", "oasis_ar1_many"]


def per_trace(name: str, value, n: int) -> np.ndarray:
    """A real number, or one per trace, as float64 of shape (n,). Each value is
    taken as ``oasis_ar1`` takes its parameters: None, strings and complex
    numbers raise TypeError."""
    array = np.asarray(value)
    if array.ndim == 0 and array.dtype.kind not in "biuf":
        array = np.asarray(real_number(name, value))
    elif array.dtype.kind == "O":
        array = np.array([real_number(name, v) for v in array.ravel()]).reshape(array.shape)
    elif array.dtype.kind not in "biuf":
        raise TypeError(
            f"{name}: expected a real number or one per trace, got {array.dtype} values"
        )
    array = array.astype(np.float64, copy=False)
    if array.ndim == 2 and array.shape[1] == 1:  # a column of per-trace values
        array = array[:, 0]
    if array.ndim == 0:
        return np.broadcast_to(array, (n,))
    if array.shape != (n,):
        raise ValueError(
            f"{name}: expected a scalar or {n} values (one per trace), got shape {array.shape}"
        )
    return array


def per_trace_parameters(g, lam, s_min, n: int) -> list[np.ndarray]:
    """`g`, `lam` and `s_min`, each as float64 of shape (n,)."""
    return [per_trace(name, v, n) for name, v in (("g", g), ("lam", lam), ("s_min", s_min))]


def as_traces(traces, name: str = "traces") -> np.ndarray:
    """Traces as a C-contiguous float64 array (the real part of complex traces
    whose imaginary part is zero; other complex traces raise)."""
    return np.require(real_samples(np.asarray(traces), name), np.float64, "CA")


def deconvolve_into(traces, g, lam, s_min, c_out, s_out, threads: int | None = None) -> None:
    """Deconvolves each row of the (N, T) float64 array `traces` into the rows of
    `c_out` and `s_out` (C-contiguous float64); `g`, `lam` and `s_min` are float64
    arrays of shape (N,)."""
    workers = resolve_threads(threads)
    params = [np.require(p, dtype=np.float64, requirements="CA") for p in (g, lam, s_min)]
    _kernels.oasis_ar1_rows(as_traces(traces), *params, c_out, s_out, workers)


def oasis_ar1(trace, g, lam=0.0, s_min=0.0) -> tuple[np.ndarray, np.ndarray]:
    """Exact AR(1) OASIS deconvolution of one trace whose baseline is already removed.

    Fits ``c[t] = g c[t-1] + s[t]`` to the samples by pool-adjacent-violators:
    the compiled module's ``oasis_ar1`` (same results, same errors for the
    trace's shape), with the parameters checked first and complex traces
    refused. The fit has no baseline: remove one first (``half_sample_mode``, a
    percentile, or use :func:`deconvolve`, which fits it), or the offset is read
    as one large event at the first sample and a slow decay.

    Parameters
    ----------
    trace : array_like, shape (T,)
        The samples above the baseline, taken as float64. Complex samples are
        taken as their real part when the imaginary part is zero everywhere.
    g : float
        Decay factor per sample, ``exp(-1 / (tau fs))`` for a decay time
        constant tau at sampling rate fs.
    lam : float, default 0.0
        Penalty on the total event size (the L1 weight of
        ``1/2 ||trace - c||^2 + lam sum(s)``): larger lam, fewer and smaller
        events. Every sample is lowered by ``(1 - g) lam`` before the fit, the
        last one by ``lam``.
    s_min : float, default 0.0
        Smallest event: where one decaying segment ends and the next begins the
        jump must reach it, and events below it are set to 0 in ``s`` (``c`` is
        left as fitted). 0 keeps every positive jump.

    Returns
    -------
    c, s : numpy.ndarray
        Two new float64 arrays of length T: ``c`` the fitted calcium trace (in
        the trace's units, above the removed baseline) and ``s`` the events,
        ``s[0] = c[0]`` and ``s[t] = c[t] - g c[t-1]``, 0 inside a segment up to
        rounding and below ``s_min``.

    Raises
    ------
    TypeError
        `g`, `lam` or `s_min` not a real number (None, a string, a complex
        number), or a trace that is not numbers.
    ValueError
        A parameter too large for a float, or complex samples with a non-zero
        imaginary part.
    RuntimeError
        A trace without exactly one dimension ("expected a 1D array").

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> raw = 100.0 + np.array([0.0, 0.0, 2.0, 1.6, 1.28, 1.024, 0.8192])
    >>> c, s = vn.oasis_ar1(raw - 100.0, g=0.8, s_min=0.5)  # baseline of 100 removed
    >>> s.round(3).tolist()
    [0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0]
    """
    values = [real_number(name, v) for name, v in (("g", g), ("lam", lam), ("s_min", s_min))]
    samples = np.asanyarray(trace)
    if samples.dtype.kind == "c":
        samples = real_samples(samples, "trace")
    return _velto_native.oasis_ar1(samples, *values)


def oasis_ar1_many(
    traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None
) -> tuple[np.ndarray, np.ndarray]:
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``.

    One native call runs the rows in parallel with the interpreter lock released;
    each row goes through the same kernel as ``oasis_ar1``.

    Parameters
    ----------
    traces : array_like, shape (N, T)
        The traces, one per row, taken as float64 (complex traces as their real
        part when the imaginary part is zero everywhere).
    g, lam, s_min : float or array_like
        Each a scalar shared by all traces, or N values (shape (N,) or (N, 1)),
        one per trace: the AR(1) coefficient, the sparsity penalty and the
        smallest event size of ``oasis_ar1``, each checked as ``oasis_ar1``
        checks it.
    threads : int or None, default None
        Most worker threads to start; None means the CPUs this process may run
        on. The result does not depend on it.

    Returns
    -------
    c, s : numpy.ndarray
        Two new float64 (N, T) arrays, the fitted traces and the event trains:
        row i is exactly ``oasis_ar1(traces[i], g[i], lam[i], s_min[i])``.

    Raises
    ------
    TypeError
        A parameter that is not real numbers (None, strings, complex numbers),
        or `threads` not an int.
    ValueError
        `traces` not 2-D or not numbers, complex traces with a non-zero
        imaginary part, per-trace values that are not N long, or `threads`
        below 1.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> traces = np.array([[0, 1, 0.9, 0.81], [0, 0, 2, 1]])
    >>> c, s = vn.oasis_ar1_many(traces, [0.9, 0.5])
    >>> s.tolist()
    [[0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 2.0, 0.0]]
    >>> np.array_equal(c[1], vn.oasis_ar1(traces[1], 0.5)[0])
    True
    """
    traces = as_traces(traces)
    if traces.ndim != 2:
        raise ValueError(f"expected an (N, T) array of traces, got shape {traces.shape}")
    n = traces.shape[0]
    params = per_trace_parameters(g, lam, s_min, n)
    c = np.empty(traces.shape, dtype=np.float64)
    s = np.empty(traces.shape, dtype=np.float64)
    deconvolve_into(traces, *params, c, s, threads)
    return c, s
