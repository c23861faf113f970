"""oasis_ar1 against the straightforward pure-Python scan and one NumPy pass over the trace."""

from __future__ import annotations

import os
import sys

import numpy as np
import velto_native as vn
from common import best_time, report

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "tests"))
import oracle_oasis  # noqa: E402


def calcium_trace(n: int, g: float, seed: int = 2) -> np.ndarray:
    """Sparse events decaying by g, plus Gaussian noise: merges of every size."""
    rng = np.random.default_rng(seed)
    events = (rng.random(n) < 0.02) * rng.uniform(0.5, 3.0, n)
    clean = np.zeros(n)
    level = 0.0
    for t in range(n):
        level = g * level + events[t]
        clean[t] = level
    return clean + rng.normal(0.0, 0.3, n)


def run(args) -> None:
    n = args.oasis_length
    g, lam, s_min = 0.95, 0.1, 0.2
    y = calcium_trace(n, g)
    y_list = y.tolist()

    c, s = vn.oasis_ar1(y, g, lam, s_min)
    c_ref, s_ref = oracle_oasis.oasis_ar1(y_list, g, lam, s_min)
    same = np.array_equal(c.view(np.uint64), np.array(c_ref).view(np.uint64)) and np.array_equal(
        s.view(np.uint64), np.array(s_ref).view(np.uint64)
    )

    rows = [
        ("np.diff(y) (one NumPy pass)", best_time(lambda: np.diff(y), args.repeat)),
        ("velto_native.oasis_ar1", best_time(lambda: vn.oasis_ar1(y, g, lam, s_min), args.repeat)),
        ("pure-Python scan", best_time(lambda: oracle_oasis.oasis_ar1(y_list, g, lam, s_min), 1)),
    ]
    report(f"oasis_ar1, float64 trace of {n} samples, g={g}", rows, "velto_native.oasis_ar1")
    print(f"  results bit-identical: {same}")
