"""Pure-Python running half-sample mode, one window at a time from the
definition: every frame's window is gathered and sorted afresh."""

from __future__ import annotations

import math

import numpy as np
import oracle_half_sample_mode as hsm


def half_sample_mode_middle_sorted(x: list[float]) -> float:
    """The halving search keeping the middle of equally narrow windows (the
    lower middle of an even number of them)."""
    n = len(x)
    if n == 0:
        return math.nan
    if n == 1:
        return x[0]
    c, m = 0, n
    while m > 3:
        h = (m + 1) // 2
        widths = [x[c + s + h - 1] - x[c + s] for s in range(m - h + 1)]
        ties = [s for s, width in enumerate(widths) if width == min(widths)]
        c += ties[(len(ties) - 1) // 2]
        m = h
    return hsm.half_sample_mode_sorted(x[c : c + m])


SEARCH = {"lowest": hsm.half_sample_mode_sorted, "middle": half_sample_mode_middle_sorted}


def window_mode(samples, ties: str = "lowest") -> np.float32:
    """The float32 half-sample mode of float32 samples (any order) by rule `ties`."""
    return np.float32(SEARCH[ties](hsm.finite_sorted(np.float32(samples).tolist())))


def running_trace(trace, window: int, step: int = 1, ties: str = "lowest") -> np.ndarray:
    """The running baseline of one trace: exact at 0, step, 2 step, ... and T - 1,
    interpolated in double between them."""
    samples = np.asarray(trace, dtype=np.float32)
    frames = samples.size
    exact = sorted(set(range(0, frames, step)) | ({frames - 1} if frames else set()))
    out = np.empty(frames, dtype=np.float32)
    before = window // 2
    for t in exact:
        lo, hi = max(t - before, 0), min(t - before + window, frames)
        out[t] = window_mode(samples[lo:hi], ties)
    for a, b in zip(exact, exact[1:], strict=False):
        fa, fb = float(out[a]), float(out[b])
        for t in range(a + 1, b):
            out[t] = np.float32(fa + (fb - fa) * ((t - a) / (b - a)))
    return out


def running_movie(movie: np.ndarray, window: int, step: int = 1, ties: str = "lowest"):
    """running_trace over the last axis of any array."""
    out = np.empty(movie.shape, dtype=np.float32)
    for index in np.ndindex(movie.shape[:-1]):
        out[index] = running_trace(movie[index], window, step, ties)
    return out
