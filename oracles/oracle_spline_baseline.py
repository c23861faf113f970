"""Pure-Python robust regression-spline baseline, written from its definition
with the same operations in the same order as the native kernel: dense
bookkeeping, plain lists, Python floats (IEEE doubles)."""

from __future__ import annotations

import math

PENALTY = 1e-3
RIDGE = 1e-9
HUBER_ROUNDS = 4
BIWEIGHT_ROUNDS = 6
TOLERANCE = 0.01
HUBER_K = 1.345
BIWEIGHT_C = 4.685
MEDIAN_DIFF = 0.6744897501960817 * 1.4142135623730951
MEAN_DIFF = 1.1283791670955126


def _basis(frames: int, window: int):
    m = max(1, -(-(frames - 1) // window)) if frames > 1 else 1
    rows = []
    for t in range(frames):
        u = float(t) * float(m) / float(frames - 1) if frames > 1 else 0.0
        k = min(math.floor(u), m - 1)
        f = u - float(k)
        g = 1.0 - f
        f2 = f * f
        f3 = f2 * f
        values = [
            g * g * g / 6.0,
            ((3.0 * f3 - 6.0 * f2) + 4.0) / 6.0,
            (((-3.0 * f3 + 3.0 * f2) + 3.0 * f) + 1.0) / 6.0,
            f3 / 6.0,
        ]
        rows.append((k, values))
    return m + 3, rows


def _solve(x, weights, n, rows):
    # Full symmetric matrix; only the upper band is ever non-zero.
    a = [[0.0] * n for _ in range(n)]
    rhs = [0.0] * n
    for t, (k, b) in enumerate(rows):
        w = weights[t]
        if w == 0.0:
            continue
        for i in range(4):
            wb = w * b[i]
            for j in range(i, 4):
                a[k + i][k + j] += wb * b[j]
            rhs[k + i] += wb * x[t]
    v = (1.0, -2.0, 1.0)
    for j in range(n - 2):
        for i in range(3):
            for d in range(i, 3):
                a[j + i][j + d] += PENALTY * (v[i] * v[d])
    for i in range(n):
        a[i][i] += RIDGE
    # Cholesky A = U^T U over the upper triangle (zero outside the band).
    u = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i, min(i + 4, n)):
            s = a[i][j]
            for k in range(max(0, j - 3), i):
                s -= u[k][i] * u[k][j]
            u[i][j] = math.sqrt(s) if j == i else s / u[i][i]
    c = [0.0] * n
    for i in range(n):
        s = rhs[i]
        for k in range(max(0, i - 3), i):
            s -= u[k][i] * c[k]
        c[i] = s / u[i][i]
    for i in range(n - 1, -1, -1):
        s = c[i]
        for j in range(i + 1, min(i + 4, n)):
            s -= u[i][j] * c[j]
        c[i] = s / u[i][i]
    out = []
    for k, b in rows:
        s = 0.0
        for i in range(4):
            s += b[i] * c[k + i]
        out.append(s)
    return out


def spline_baseline(trace, window: int) -> list[float]:
    """The baseline of one trace (a sequence of floats) for a window in frames."""
    x = [float(v) for v in trace]
    frames = len(x)
    if frames == 0:
        return []
    finite = [math.isfinite(v) for v in x]
    if not any(finite):
        return [math.nan] * frames
    weights = [1.0 if ok else 0.0 for ok in finite]
    diffs = [abs(x[t + 1] - x[t]) for t in range(frames - 1) if finite[t] and finite[t + 1]]
    scale = 0.0
    if diffs:
        mean = 0.0
        for d in diffs:
            mean += d
        mean = mean / float(len(diffs))
        ordered = sorted(diffs)
        half = len(ordered) // 2
        median = ordered[half] if len(ordered) % 2 else 0.5 * (ordered[half - 1] + ordered[half])
        scale = median / MEDIAN_DIFF
        if scale == 0.0:
            scale = mean / MEAN_DIFF
    n, rows = _basis(frames, window)
    baseline = _solve(x, weights, n, rows)
    if not (scale > 0.0) or not math.isfinite(scale):
        return baseline
    # Each phase stops after the first refit that moves no sample by more than
    # TOLERANCE * scale.
    for huber, rounds in ((True, HUBER_ROUNDS), (False, BIWEIGHT_ROUNDS)):
        limit = (HUBER_K if huber else BIWEIGHT_C) * scale
        for _ in range(rounds):
            for t in range(frames):
                if not finite[t]:
                    continue
                residual = x[t] - baseline[t]
                size = abs(residual)
                if huber:
                    weights[t] = 1.0 if size <= limit else limit / size
                else:
                    r = residual / limit
                    v = 1.0 - r * r
                    weights[t] = v * v if abs(r) < 1.0 else 0.0
            fitted = _solve(x, weights, n, rows)
            largest = 0.0
            for t in range(frames):
                move = abs(fitted[t] - baseline[t])
                if largest < move:
                    largest = move
            baseline = fitted
            if largest <= TOLERANCE * scale:
                break
    return baseline
