"""Benchmarks, run on demand (make bench): each native call against NumPy
baselines measured in the same run, printed as ratios. Never part of the tests."""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import half_sample_mode  # noqa: E402
import ljung_box  # noqa: E402
import local_correlation  # noqa: E402
import oasis_ar1  # noqa: E402

SECTIONS = {
    "local_correlation": local_correlation.run,
    "half_sample_mode": half_sample_mode.run,
    "oasis_ar1": oasis_ar1.run,
    "ljung_box_q_statistic": ljung_box.run,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--only", choices=sorted(SECTIONS), action="append", help="run only these")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best is kept")
    parser.add_argument(
        "--skip-numpy", action="store_true", help="skip the slow vectorised NumPy baselines"
    )
    parser.add_argument(
        "--lc-shape", type=int, nargs=3, default=(512, 512, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument(
        "--lb-shape", type=int, nargs=3, default=(128, 128, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument("--lb-max-lag", type=int, default=20, help="Ljung-Box: lags 1..L")
    parser.add_argument(
        "--hsm-shape", type=int, nargs=3, default=(256, 256, 2000), metavar=("H", "W", "T")
    )
    parser.add_argument("--oasis-length", type=int, default=100_000, help="samples in the trace")
    args = parser.parse_args()
    print(f"threads reported: {os.cpu_count()}")
    for name, run in SECTIONS.items():
        if args.only and name not in args.only:
            continue
        run(args)


if __name__ == "__main__":
    main()
