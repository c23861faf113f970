"""Benchmarks, run on demand (make bench): each native call against NumPy
baselines measured in the same run, printed as ratios. Never part of the tests."""

from __future__ import annotations

import argparse
import os
import sys

# The one place the benchmarks get their paths: the sections beside this file,
# and the pure-Python oracles they share with the tests (oracles/).
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, os.pardir, "oracles")]

import dask_memory  # noqa: E402
import half_sample_mode  # noqa: E402
import layouts  # noqa: E402
import lengths  # noqa: E402
import ljung_box  # noqa: E402
import local_correlation  # noqa: E402
import oasis_ar1  # noqa: E402
import summary_images  # noqa: E402


def _peak_to_noise(args) -> None:
    shapes = [tuple(s) for s in args.peak_shapes] if args.peak_shapes else None
    summary_images.run_peak_to_noise(shapes or summary_images.PEAK_SHAPES, 1, args.repeat)


SECTIONS = {
    "local_correlation": local_correlation.run,
    "half_sample_mode": half_sample_mode.run,
    "half_sample_mode_lengths": half_sample_mode.run_lengths,
    "oasis_ar1": oasis_ar1.run,
    "ljung_box_q_statistic": ljung_box.run,
    "layouts": layouts.run,
    "lengths": lengths.run,
    "peak_to_noise": _peak_to_noise,
}
# Sections that write gigabytes to disk run only when named: --only dask_memory.
ON_DEMAND = {
    "dask_memory": dask_memory.run,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument(
        "--only",
        choices=sorted(SECTIONS | ON_DEMAND),
        action="append",
        help="run only these (sections in " + ", ".join(ON_DEMAND) + " run only when named)",
    )
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best is kept")
    parser.add_argument(
        "--skip-numpy", action="store_true", help="skip the slow vectorised NumPy baselines"
    )
    parser.add_argument(
        "--lc-shape", type=int, nargs=3, default=(512, 512, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument(
        "--lb-shape", type=int, nargs=3, default=(512, 512, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument("--lb-max-lag", type=int, default=20, help="Ljung-Box: lags 1..L")
    parser.add_argument(
        "--hsm-shape", type=int, nargs=3, default=(512, 512, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument(
        "--hsm-lengths",
        nargs="+",
        default=half_sample_mode.LENGTHS,
        metavar="HxWxT",
        help="half_sample_mode_lengths: the movies timed",
    )
    parser.add_argument(
        "--layout-shape", type=int, nargs=3, default=(512, 512, 1000), metavar=("H", "W", "T")
    )
    parser.add_argument(
        "--thin-lengths",
        type=int,
        nargs="+",
        default=[1_000, 10_000, 100_000, 1_000_000],
        help="layouts: T of the (1, 4, T) movies whose peak memory is measured",
    )
    parser.add_argument(
        "--lengths-shapes",
        nargs="+",
        default=lengths.SHAPES,
        metavar="HxWxT",
        help="lengths: the movies timed",
    )
    parser.add_argument("--lengths-dtypes", nargs="+", default=lengths.DTYPES)
    parser.add_argument(
        "--lengths-layouts", nargs="+", default=lengths.LAYOUTS, choices=lengths.LAYOUTS
    )
    parser.add_argument(
        "--lengths-mixes",
        nargs="+",
        default=["cheap", *lengths.MIXES],
        choices=["cheap", *lengths.MIXES],
        help="lengths: the summary_images mixes timed",
    )
    parser.add_argument(
        "--peak-shape",
        dest="peak_shapes",
        type=int,
        nargs=3,
        action="append",
        metavar=("H", "W", "T"),
        help="peak_to_noise: movie shapes (repeatable; default 256x256x1000 and 512x512x1000),"
        " float32 and uint16, both layouts, against half_sample_mode",
    )
    parser.add_argument("--oasis-length", type=int, default=100_000, help="samples in the trace")
    parser.add_argument("--dask-gb", type=float, default=8.0, help="dask_memory: movie size, GB")
    parser.add_argument(
        "--dask-chunk-mb", type=float, default=128.0, help="dask_memory: block size, MB"
    )
    parser.add_argument(
        "--dask-dir", default=None, help="dask_memory: folder for the movie (default: the temp dir)"
    )
    parser.add_argument(
        "--dask-functions",
        nargs="+",
        default=["read only", "local_correlation", "half_sample_mode", "ljung_box_q_statistic"],
        choices=["read only", "local_correlation", "half_sample_mode", "ljung_box_q_statistic"],
        help="dask_memory: what to compute",
    )
    parser.add_argument(
        "--dask-two-workers",
        action="store_true",
        help="dask_memory: run each computation again with two tasks at a time",
    )
    args = parser.parse_args()
    print(f"threads reported: {os.cpu_count()}")
    for name, run in (SECTIONS | ON_DEMAND).items():
        if (args.only and name not in args.only) or (not args.only and name in ON_DEMAND):
            continue
        run(args)


if __name__ == "__main__":
    main()
