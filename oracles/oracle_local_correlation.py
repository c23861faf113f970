"""Reference local-correlation images, written from the algorithm.

`local_correlation_python` is the oracle: plain Python floats (IEEE doubles),
one pixel at a time, every sum in ascending time order. `local_correlation_numpy`
loops over time and vectorises across pixels, which keeps each pixel's order of
summation, so it is bit-identical too and fast enough for medium movies.
"""

from __future__ import annotations

import math

import numpy as np

OFFSETS = [(dr, dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]


def _pixel(movie: np.ndarray, i: int, j: int) -> float:
    h, w, t_len = movie.shape
    x = [float(v) for v in movie[i, j]]
    y = [0.0] * t_len
    count = 0
    for dr, dc in OFFSETS:
        r, c = i + dr, j + dc
        if 0 <= r < h and 0 <= c < w:
            trace = movie[r, c]
            for t in range(t_len):
                y[t] += float(trace[t])
            count += 1
    if count == 0:
        return 0.0
    y = [v / float(count) for v in y]
    sx = 0.0
    sy = 0.0
    for t in range(t_len):
        sx += x[t]
        sy += y[t]
    # 0/0 is NaN in C; Python would raise, and with T = 0 the means are unused.
    mx = sx / t_len if t_len else math.nan
    my = sy / t_len if t_len else math.nan
    sxy = sxx = syy = 0.0
    for t in range(t_len):
        dx = x[t] - mx
        dy = y[t] - my
        sxy += dy * dx
        sxx += dx * dx
        syy += dy * dy
    d = math.sqrt(syy * sxx)
    return sxy / d if d > 0 else 0.0


def local_correlation_python(movie: np.ndarray) -> np.ndarray:
    movie = np.ascontiguousarray(movie, dtype=np.float32)
    h, w, _ = movie.shape
    out = np.empty((h, w), dtype=np.float32)
    for i in range(h):
        for j in range(w):
            out[i, j] = np.float32(_pixel(movie, i, j))
    return out


def local_correlation_numpy(movie: np.ndarray) -> np.ndarray:
    movie = np.ascontiguousarray(movie, dtype=np.float32)
    h, w, t_len = movie.shape
    x = movie.astype(np.float64)
    padded = np.zeros((h + 2, w + 2, t_len))
    padded[1:-1, 1:-1] = x
    inside = np.zeros((h + 2, w + 2), dtype=bool)
    inside[1:-1, 1:-1] = True
    # Neighbours outside the image add +0.0, which leaves a running sum that
    # started at +0.0 unchanged bit for bit (it can never be -0.0).
    y = np.zeros((h, w, t_len))
    count = np.zeros((h, w))
    with np.errstate(all="ignore"):  # inf - inf and the like are part of the data
        for dr, dc in OFFSETS:
            y += padded[1 + dr : 1 + dr + h, 1 + dc : 1 + dc + w]
            count += inside[1 + dr : 1 + dr + h, 1 + dc : 1 + dc + w]
        y /= np.where(count > 0, count, 1.0)[..., None]
        sx = np.zeros((h, w))
        sy = np.zeros((h, w))
        for t in range(t_len):
            sx += x[..., t]
            sy += y[..., t]
        mx = sx / t_len if t_len else np.full((h, w), np.nan)
        my = sy / t_len if t_len else np.full((h, w), np.nan)
        sxy = np.zeros((h, w))
        sxx = np.zeros((h, w))
        syy = np.zeros((h, w))
        for t in range(t_len):
            dx = x[..., t] - mx
            dy = y[..., t] - my
            sxy += dy * dx
            sxx += dx * dx
            syy += dy * dy
        d = np.sqrt(syy * sxx)
        r = np.where((d > 0) & (count > 0), sxy / np.where(d > 0, d, 1.0), 0.0)
    return r.astype(np.float32)
