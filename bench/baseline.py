"""Running half-sample mode (window 300, step 30 and step 1) against one
half_sample_mode call and one NumPy pass over the same movie.

    .venv/bin/python bench/baseline.py [--shape H W T] [--repeat N]
"""

from __future__ import annotations

import argparse
import os

import numpy as np
import velto_native as vn
from common import best_time, mib, peak_extra_bytes_fresh, report


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", type=int, nargs=3, default=(512, 512, 1000))
    parser.add_argument("--window", type=int, default=300)
    parser.add_argument("--repeat", type=int, default=1, help="runs per timing; the best is kept")
    args = parser.parse_args()
    h, w, t = args.shape
    window = args.window
    movie = np.random.default_rng(1).normal(400, 20, (h, w, t)).astype(np.float32)
    out = np.empty_like(movie)
    threads = os.cpu_count() or 1
    hsm = "velto_native.half_sample_mode"

    def running(step):
        return lambda: vn.running_half_sample_mode(movie, window, step=step, out=out)

    rows = [
        ("movie.sum() (one NumPy pass)", best_time(lambda: movie.sum(), args.repeat)),
        (hsm, best_time(lambda: vn.half_sample_mode(movie), args.repeat)),
        (f"running, window {window}, step 30", best_time(running(30), args.repeat)),
        (f"running, window {window}, step 1", best_time(running(1), args.repeat)),
    ]
    report(f"running half-sample mode, float32 movie {h}x{w}x{t}, {threads} threads", rows, hsm)
    extra = peak_extra_bytes_fresh(
        f"movie = np.ones(({h}, {w}, {t}), np.float32)",
        f"vn.running_half_sample_mode(movie, {window}, step=30)",
    )
    print(f"  peak extra memory, step 30: {mib(extra)} (output {mib(movie.nbytes)})")


if __name__ == "__main__":
    main()
