"""Pure-Python half-sample mode, written straight from the definition: the slow,
obviously right reference the native results are compared with bit for bit."""

from __future__ import annotations

import math

import numpy as np


def half_sample_mode_sorted(x: list[float]) -> float:
    """Half-sample mode of finite Python floats sorted ascending; NaN when empty."""
    n = len(x)
    if n == 0:
        return math.nan
    if n == 1:
        return x[0]
    c, m = 0, n
    while True:
        if m == 2:
            return (x[c] + x[c + 1]) * 0.5
        if m == 3:
            lower = x[c + 1] - x[c]
            upper = x[c + 2] - x[c + 1]
            if lower < upper:
                return (x[c] + x[c + 1]) * 0.5
            if lower > upper:
                return (x[c + 1] + x[c + 2]) * 0.5
            return x[c + 1]
        h = (m + 1) // 2
        best_width, best_start = math.inf, 0
        for s in range(m - h + 1):
            width = x[c + s + h - 1] - x[c + s]
            if width < best_width:
                best_width, best_start = width, s
        c += best_start
        m = h


def finite_sorted(samples) -> list[float]:
    """The finite samples as Python floats, ascending, with -0.0 before +0.0
    (`sorted` alone would keep equal zeros in time order)."""
    finite = [float(v) for v in samples if math.isfinite(float(v))]
    return sorted(finite, key=lambda v: (v, math.copysign(1.0, v)))


def half_sample_mode_trace(samples) -> np.float32:
    """The float32 result for one pixel's samples (any order, non-finite allowed)."""
    return np.float32(half_sample_mode_sorted(finite_sorted(samples)))


def half_sample_mode_image(movie: np.ndarray) -> np.ndarray:
    """The float32 (H, W) image of a float32 (H, W, T) movie, one pixel at a time."""
    h, w, _ = movie.shape
    image = np.empty((h, w), dtype=np.float32)
    for i in range(h):
        for j in range(w):
            image[i, j] = half_sample_mode_trace(movie[i, j].tolist())
    return image
