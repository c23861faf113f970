"""The package's movie functions on movies as labs hold them: time-first against
time-last, integer against float32 input, Ljung-Box on float32 against float64,
local_correlation against one NumPy pass, and the peak extra memory of one call
on thin movies up to a million samples long. All ratios, measured side by side."""

from __future__ import annotations

import gc

import numpy as np
import velto_native as vn
from common import best_time, mib, peak_extra_bytes_fresh

FUNCTIONS = {
    "local_correlation": lambda m, axis: vn.local_correlation(m, time_axis=axis),
    "half_sample_mode": lambda m, axis: vn.half_sample_mode(m, time_axis=axis),
    "ljung_box_q_statistic": lambda m, axis: vn.ljung_box_q_statistic(m, 0, 20, time_axis=axis),
}


def _movies(h: int, w: int, t: int, dtype) -> dict[str, tuple[np.ndarray, int]]:
    """The same samples time-last (H, W, T) and time-first (T, H, W)."""
    rng = np.random.default_rng(1)
    time_last = (rng.standard_normal((h, w, t), dtype=np.float32) * 300 + 1000).astype(dtype)
    time_first = np.ascontiguousarray(np.moveaxis(time_last, -1, 0))
    return {"time-last": (time_last, -1), "time-first": (time_first, 0)}


def _print(title: str, rows: list[tuple[str, float, str]]) -> None:
    print(f"\n{title}")
    for name, value, note in rows:
        print(f"  {name:<58} {value:>7.2f}  {note}")


def _speed(args) -> None:
    h, w, t = args.layout_shape
    # Each movie is timed in alternation with the float32 one of its layout, one
    # run of each at a time, so that a change in the machine's load between them
    # moves both sides of a ratio; the best run of each is kept.
    times: dict[tuple[str, str, str], float] = {}

    def keep(key, call) -> None:
        times[key] = min(times.get(key, float("inf")), best_time(call, 1))

    reference = _movies(h, w, t, "float32")
    for dtype in ("float32", "uint16", "int16", "float64"):
        movies = reference if dtype == "float32" else _movies(h, w, t, dtype)
        for _ in range(args.repeat):
            for layout, (movie, axis) in movies.items():
                f32, _ = reference[layout]
                for name, call in FUNCTIONS.items():
                    if dtype == "float64" and name != "ljung_box_q_statistic":
                        continue
                    keep((name, layout, "float32"), lambda c=call, m=f32, a=axis: c(m, a))
                    if dtype != "float32":
                        keep((name, layout, dtype), lambda c=call, m=movie, a=axis: c(m, a))
                if dtype == "float32":
                    keep(("numpy", layout, dtype), movie.reshape(-1).sum)
        del movies
        gc.collect()

    rows = []
    for name in FUNCTIONS:
        base = times[name, "time-last", "float32"]
        rows.append(
            (
                f"{name}: time-first / time-last float32",
                times[name, "time-first", "float32"] / base,
                "target <= 1.25",
            )
        )
        for layout in ("time-last", "time-first"):
            f32 = times[name, layout, "float32"]
            for dtype in ("uint16", "int16"):
                rows.append(
                    (
                        f"{name}: {dtype} / float32, {layout}",
                        times[name, layout, dtype] / f32,
                        "target <= 1.1",
                    )
                )
    for layout in ("time-last", "time-first"):
        rows.append(
            (
                f"ljung_box_q_statistic: float32 / float64, {layout}",
                times["ljung_box_q_statistic", layout, "float32"]
                / times["ljung_box_q_statistic", layout, "float64"],
                "target <= 1.05",
            )
        )
        rows.append(
            (
                f"local_correlation / one NumPy pass (movie.sum), {layout}",
                times["local_correlation", layout, "float32"] / times["numpy", layout, "float32"],
                "target <= 2.5",
            )
        )
    _print(f"movie layouts and dtypes, {h}x{w}x{t}, all workers (ratios)", rows)
    base = times["local_correlation", "time-last", "float32"]
    print(f"  (local_correlation time-last float32: {base:.3f} s)")


_SETUP = """
from velto_native import _velto_native as native
rng = np.random.default_rng(1)
m = (rng.standard_normal({shape}, dtype=np.float32) * 300 + 1000).astype({dtype!r})
if {time_first}:
    m = np.ascontiguousarray(np.moveaxis(m, -1, 0))
"""

_CALLS = {
    "local_correlation": "vn.local_correlation(m, time_axis={axis})",
    "half_sample_mode": "vn.half_sample_mode(m, time_axis={axis})",
    "ljung_box_q_statistic": "vn.ljung_box_q_statistic(m, 0, 20, time_axis={axis})",
}
# Beyond the result and 8 MiB per worker: what the straightforward algorithm keeps
# per worker, in bytes per sample (one trace of doubles, or the sort buffers).
_ALLOWED_PER_SAMPLE = {"local_correlation": 8, "half_sample_mode": 12, "ljung_box_q_statistic": 8}


def _memory(args) -> None:
    rows = []
    for frames in args.thin_lengths:
        shape = (1, 4, frames)
        for dtype, time_first in (("float32", False), ("int16", True)):
            setup = _SETUP.format(shape=shape, dtype=dtype, time_first=time_first)
            layout = "time-first" if time_first else "time-last"
            for name, call in _CALLS.items():
                extra = peak_extra_bytes_fresh(setup, call.format(axis=0 if time_first else -1))
                allowed = 8 * 2**20 + _ALLOWED_PER_SAMPLE[name] * frames
                rows.append((f"{name}, {dtype} {layout}, T={frames:,}", extra, allowed))
    print("\npeak extra memory of one call on a (1, 4, T) movie (one worker: H = 1)")
    for label, extra, allowed in rows:
        print(f"  {label:<58} {mib(extra):>12}  allowed {mib(allowed):>12}  {extra / allowed:5.2f}")


def run(args) -> None:
    _speed(args)
    _memory(args)
