"""Timing and memory helpers for the benchmarks: ratios measured side by side."""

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


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_extra_bytes(fn: Callable[[], object]) -> int:
    """Peak resident memory a call adds above what was resident before it (its
    result included), from the kernel's high-water mark, which is reset first so
    that native allocations count too."""
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current resident size
    before = _status_kib("VmRSS")
    result = fn()
    extra = (_status_kib("VmHWM") - before) * 1024
    del result
    return extra


def mib(n_bytes: float) -> str:
    return f"{n_bytes / 2**20:,.1f} MiB"


def report(title: str, rows: list[tuple[str, float]], reference: str) -> None:
    """Prints times and each row's ratio to the row named `reference`."""
    times = dict(rows)
    base = times[reference]
    print(f"\n{title}")
    print(f"  {'variant':<46} {'seconds':>9} {'ratio to ' + reference:>12}")
    for name, seconds in rows:
        print(f"  {name:<46} {seconds:>9.4f} {seconds / base:>12.2f}")
