"""Timing helpers for the benchmarks: best-of-N wall time, ratios side by side."""

from __future__ import annotations

import time
from collections.abc import Callable


def best_time(fn: Callable[[], object], repeat: int = 3) -> float:
    """The fastest of `repeat` runs, in seconds (the least disturbed by other load)."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def report(title: str, rows: list[tuple[str, float]], reference: str) -> None:
    """Prints times and each row's ratio to the row named `reference`."""
    times = dict(rows)
    base = times[reference]
    print(f"\n{title}")
    print(f"  {'variant':<44} {'seconds':>9} {'x ' + reference:>16}")
    for name, seconds in rows:
        print(f"  {name:<44} {seconds:>9.4f} {seconds / base:>16.2f}")
