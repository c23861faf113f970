"""AR(1) deconvolution of many traces at once, in parallel on threads.

``oasis_ar1_many`` hands the whole (N, T) block to one native call, which runs the
same kernel as ``oasis_ar1`` on every row, split over worker threads with the
interpreter lock released once, so the rows of the result are bit-identical to a
loop of ``oasis_ar1`` calls. NumPy only; ``velto_native.dask.oasis_ar1_many`` does
the same for Dask arrays.
"""

from __future__ import annotations

import numpy as np

from . import _kernels
from ._threads import resolve_threads


def per_trace(name: str, value, n: int) -> np.ndarray:
    """A scalar, or one value per trace, as float64 of shape (n,)."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a number or one per trace, got {value!r:.60}") from None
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


def deconvolve_into(traces, g, lam, s_min, c_out, s_out, threads: int | None = None) -> None:
    """Deconvolves each row of the (N, T) float64 array `traces` into the rows of
    `c_out` and `s_out` (C-contiguous float64); `g`, `lam` and `s_min` are float64
    arrays of shape (N,)."""
    workers = resolve_threads(threads)
    params = [np.require(p, dtype=np.float64, requirements="CA") for p in (g, lam, s_min)]
    traces = np.require(traces, dtype=np.float64, requirements="CA")
    _kernels.oasis_ar1_rows(traces, *params, c_out, s_out, workers)


def oasis_ar1_many(traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None):
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``.

    One native call runs the rows in parallel with the interpreter lock released;
    each row goes through the same kernel as ``oasis_ar1``.

    Parameters
    ----------
    traces : array_like, shape (N, T)
        The traces, one per row, taken as float64.
    g, lam, s_min : float or array_like
        Each a scalar shared by all traces, or N values (shape (N,) or (N, 1)),
        one per trace: the AR(1) coefficient, the sparsity penalty and the
        smallest event size of ``oasis_ar1``.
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
        A parameter that is not numbers, or `threads` not an int.
    ValueError
        `traces` not 2-D or not numbers, per-trace values that are not N long,
        or `threads` below 1.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> from velto_native.traces import oasis_ar1_many
    >>> traces = np.array([[0, 1, 0.9, 0.81], [0, 0, 2, 1]])
    >>> c, s = oasis_ar1_many(traces, [0.9, 0.5])
    >>> s.tolist()
    [[0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 2.0, 0.0]]
    >>> np.array_equal(c[1], vn.oasis_ar1(traces[1], 0.5)[0])
    True
    """
    traces = np.require(traces, dtype=np.float64, requirements="CA")
    if traces.ndim != 2:
        raise ValueError(f"expected an (N, T) array of traces, got shape {traces.shape}")
    n = traces.shape[0]
    params = per_trace_parameters(g, lam, s_min, n)
    c = np.empty(traces.shape, dtype=np.float64)
    s = np.empty(traces.shape, dtype=np.float64)
    deconvolve_into(traces, *params, c, s, threads)
    return c, s
