"""Pure-Python oracle for oasis_ar1: the pool-adjacent-violators scan written
out step by step on Python floats (IEEE doubles, the same operations in the same
order as the native code), so results can be compared bit for bit."""

from __future__ import annotations

import math


def c_pow(base: float, exponent: int) -> float:
    """C's pow(base, exponent) for an integer exponent >= 1.

    math.pow calls the same libm pow but raises OverflowError where C returns an
    infinity; that infinity is negative for a negative base and an odd exponent.
    """
    try:
        return math.pow(base, exponent)
    except OverflowError:
        negative = math.copysign(1.0, base) < 0 and exponent % 2 == 1
        return -math.inf if negative else math.inf


def oasis_ar1(
    y: list[float], g: float, lam: float = 0.0, s_min: float = 0.0
) -> tuple[list[float], list[float]]:
    """Returns (c, s) as lists of floats."""
    g, lam, s_min = float(g), float(lam), float(s_min)
    n = len(y)
    penalty = (1.0 - g) * lam
    pools: list[list] = []  # [start, length, weighted_sum, weight]
    for t in range(n):
        adjusted = float(y[t]) - lam if t == n - 1 else float(y[t]) - penalty
        pools.append([t, 1, adjusted, 1.0])
        while len(pools) >= 2:
            prev, last = pools[-2], pools[-1]
            d = c_pow(g, prev[1])
            # Python comparisons with NaN are False, as in C.
            if not ((prev[2] * d) / prev[3] + s_min > last[2] / last[3]):
                break
            prev[2] = d * last[2] + prev[2]
            prev[3] = c_pow(g, 2 * prev[1]) * last[3] + prev[3]
            prev[1] += last[1]
            pools.pop()

    c = [0.0] * n
    for start, length, weighted_sum, weight in pools:
        m = weighted_sum / weight
        p = 1.0
        for j in range(length):
            c[start + j] = p * m
            p = p * g

    s = [0.0] * n
    if n >= 1:
        s[0] = c[0]
    for t in range(1, n):
        s[t] = c[t] - g * c[t - 1]
    for t in range(n):
        if s[t] < s_min:
            s[t] = 0.0
    return c, s
