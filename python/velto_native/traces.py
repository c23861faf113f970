"""AR(1) deconvolution of many traces at once, in parallel on threads.

``oasis_ar1`` deconvolves one trace on the calling thread with the interpreter lock
released, so a pool of Python threads runs one call per trace side by side on every
core. Each trace is handed to exactly the call ``oasis_ar1(trace, g, lam, s_min)``
that a loop would make, so the rows of the result are bit-identical to that loop.
NumPy only; ``velto_native.dask.oasis_ar1_many`` does the same for Dask arrays.
"""

from __future__ import annotations

import itertools
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _velto_native


def _per_trace(name: str, value, n: int) -> np.ndarray:
    """A scalar, or one value per trace, as float64 of shape (n,)."""
    array = np.asarray(value, dtype=np.float64)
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
    return [_per_trace(name, v, n) for name, v in (("g", g), ("lam", lam), ("s_min", s_min))]


def deconvolve_into(traces, g, lam, s_min, c_out, s_out, threads: int | None = None) -> None:
    """Deconvolves each row of the (N, T) float64 array `traces` into the rows of
    `c_out` and `s_out`; `g`, `lam` and `s_min` are float64 arrays of shape (N,)."""
    oasis_ar1 = _velto_native.oasis_ar1
    n = traces.shape[0]
    if n == 0:
        return

    def run(rows: range) -> None:
        for i in rows:
            c, s = oasis_ar1(traces[i], float(g[i]), float(lam[i]), float(s_min[i]))
            c_out[i] = c
            s_out[i] = s

    workers = max(1, min(threads or os.cpu_count() or 1, n))
    if workers == 1:
        run(range(n))
        return
    # A few more pieces than threads, so that long and short traces even out.
    pieces = min(n, 4 * workers)
    bounds = [n * k // pieces for k in range(pieces + 1)]
    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="velto-oasis") as pool:
        for future in [pool.submit(run, range(a, b)) for a, b in itertools.pairwise(bounds)]:
            future.result()  # re-raises the first failure


def oasis_ar1_many(traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None):
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``.

    `g`, `lam` and `s_min` are each a scalar shared by all traces or N values, one
    per trace. Calls run in parallel on `threads` threads (default: one per core).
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
