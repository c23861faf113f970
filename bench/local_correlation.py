"""local_correlation against its straightforward twin, a vectorised NumPy version
and one NumPy pass over the movie (the memory floor)."""

from __future__ import annotations

import numpy as np
import velto_native as vn
from common import best_time, mib, peak_extra_bytes, report

try:
    from velto_native import _velto_testing as testing
except ImportError:  # an install without the test-only module
    testing = None


def numpy_local_correlation(movie: np.ndarray) -> np.ndarray:
    """The same quantity, vectorised over the whole movie (float64, movie-sized temporaries)."""
    h, w, _ = movie.shape
    x = movie.astype(np.float64)
    padded = np.pad(x, ((1, 1), (1, 1), (0, 0)))
    ones = np.pad(np.ones((h, w)), 1)
    total = np.zeros_like(x)
    count = np.zeros((h, w))
    for dr in (-1, 0, 1):
        for dc in (-1, 0, 1):
            if dr == 0 and dc == 0:
                continue
            total += padded[1 + dr : 1 + dr + h, 1 + dc : 1 + dc + w]
            count += ones[1 + dr : 1 + dr + h, 1 + dc : 1 + dc + w]
    y = total / np.maximum(count, 1)[..., None]
    dx = x - x.mean(axis=2, keepdims=True)
    dy = y - y.mean(axis=2, keepdims=True)
    d = np.sqrt((dx * dx).sum(axis=2) * (dy * dy).sum(axis=2))
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.where(d > 0, (dx * dy).sum(axis=2) / d, 0.0)
    return r.astype(np.float32)


def run(args) -> None:
    h, w, t = args.lc_shape
    movie = np.random.default_rng(1).standard_normal((h, w, t), dtype=np.float32)
    fast = "velto_native.local_correlation"
    rows = [
        ("movie.sum() (one NumPy pass, 1 thread)", best_time(movie.sum, args.repeat)),
        (fast, best_time(lambda: vn.local_correlation(movie), args.repeat)),
    ]
    if testing is not None:
        threads = len(testing.plan_row_bands(h, __import__("os").cpu_count() or 1))
        for variant in ["reference", *testing.usable_isas()]:
            label = f"  {variant} kernel, {threads} threads"
            rows.append(
                (
                    label,
                    best_time(lambda v=variant: testing.local_correlation(movie, v, threads), 1),
                )
            )
    if not args.skip_numpy:
        rows.append(("NumPy vectorised", best_time(lambda: numpy_local_correlation(movie), 1)))
    report(f"local_correlation, float32 movie {h}x{w}x{t}", rows, fast)
    image_bytes = h * w * 4
    extra = peak_extra_bytes(lambda: vn.local_correlation(movie))
    print(
        f"  peak extra memory per call: {mib(extra)} "
        f"(result {mib(image_bytes)}, movie {mib(movie.nbytes)})"
    )
