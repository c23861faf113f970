"""Pure-Python reference for ljung_box_q_statistic, written from the algorithm.

Python floats are IEEE doubles and every operation below is correctly rounded, so
with the same operations in the same order the results agree bit for bit. Every
sum is one accumulator taken in ascending index order. Unlike the native code,
the lag loop here visits every lag up to max_lag, including those above T, so a
comparison also shows that those lags add nothing.
"""

from __future__ import annotations

import numpy as np


def _divide(a: float, b: float) -> float:
    """Division as the hardware does it: Python raises on a zero divisor, while C++
    gives NaN or an infinity, and the NaN of 0 / 0 is the machine's own (its sign
    bit differs between processors), so that case is left to NumPy's division."""
    if b != 0.0:
        return a / b
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.divide(np.float64(a), np.float64(b)))


def q_trace(x: list[float], n_exclude: int, max_lag: int) -> float:
    """Q of one trace over the lags n_exclude + 1 .. max_lag (n_exclude >= -1)."""
    assert n_exclude >= -1, "lags below 0 have no meaning"
    t = len(x)
    s = 0.0
    for value in x:
        s += value
    mean = _divide(s, float(t))
    c = [value - mean for value in x]
    total = 0.0
    for value in c:
        total += value * value
    if not total > 0.0:
        return 0.0
    q_sum = 0.0
    for k in range(n_exclude + 1, max_lag + 1):
        m = t - k
        p = 0.0
        for e in range(max(m, 0)):
            p += c[e + k] * c[e]
        r = p / total
        q_sum += _divide(r * r, float(m))
    return q_sum * (float(t + 2) * float(t))


def q_image(movie: np.ndarray, n_exclude: int, max_lag: int) -> np.ndarray:
    """The (H, W) image of q_trace over a float64 (H, W, T) movie."""
    h, w, _ = movie.shape
    image = np.empty((h, w))
    for i in range(h):
        for j in range(w):
            image[i, j] = q_trace([float(v) for v in movie[i, j]], n_exclude, max_lag)
    return image
