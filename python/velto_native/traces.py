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
    params = [np.ascontiguousarray(p, dtype=np.float64) for p in (g, lam, s_min)]
    traces = np.ascontiguousarray(traces, dtype=np.float64)
    _kernels.oasis_ar1_rows(traces, *params, c_out, s_out, workers)


def oasis_ar1_many(traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None):
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``.

    `g`, `lam` and `s_min` are each a scalar shared by all traces or N values, one
    per trace. Rows run in parallel on `threads` threads (None: every CPU this
    process may use).
    Returns ``(c, s)``, two new float64 (N, T) arrays: row i is exactly
    ``oasis_ar1(traces[i], g[i], lam[i], s_min[i])``.
    """
    traces = np.ascontiguousarray(traces, dtype=np.float64)
    if traces.ndim != 2:
        raise ValueError(f"expected an (N, T) array of traces, got shape {traces.shape}")
    n = traces.shape[0]
    params = per_trace_parameters(g, lam, s_min, n)
    c = np.empty(traces.shape, dtype=np.float64)
    s = np.empty(traces.shape, dtype=np.float64)
    deconvolve_into(traces, *params, c, s, threads)
    return c, s
