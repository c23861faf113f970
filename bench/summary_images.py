"""summary_images: five images from one read against local_correlation alone and
against a vectorised NumPy computation of the same five, in both layouts; and
peak_to_noise against one half_sample_mode call.

Run on its own (python bench/summary_images.py [--shape H W T] [--skip-numpy]
[--threads N]) or as a section of bench.py. On a shared machine, --threads 1 gives
steadier ratios than all cores.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import velto_native as vn  # noqa: E402
from common import best_time, report  # noqa: E402
from local_correlation import numpy_local_correlation  # noqa: E402
from velto_native import _velto_native  # noqa: E402

SET = ["local_correlation", "neighbour_correlation", "mean", "max", "std"]
OFFSETS = [(dr, dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]


def numpy_neighbour_correlation(x: np.ndarray) -> np.ndarray:
    """Mean of the Pearson correlations with each in-bounds neighbour (float64)."""
    h, w, _ = x.shape
    centred = x - x.mean(axis=2, keepdims=True)
    norm = np.sqrt((centred * centred).sum(axis=2))
    padded = np.pad(centred, ((1, 1), (1, 1), (0, 0)))
    padded_norm = np.pad(norm, 1)
    total = np.zeros((h, w))
    count = np.zeros((h, w))
    inside = np.pad(np.ones((h, w)), 1)
    for dr, dc in OFFSETS:
        rows, cols = slice(1 + dr, 1 + dr + h), slice(1 + dc, 1 + dc + w)
        d = norm * padded_norm[rows, cols]
        sxy = (centred * padded[rows, cols]).sum(axis=2)
        with np.errstate(invalid="ignore", divide="ignore"):
            total += np.where(d > 0, sxy / d, 0.0)
        count += inside[rows, cols]
    return (total / count).astype(np.float32)


def numpy_summary(movie: np.ndarray, rows_per_block: int = 32) -> dict[str, np.ndarray]:
    """The same five images with NumPy, vectorised over blocks of rows (with a
    one-row halo) so that its float64 temporaries stay a few hundred MB."""
    h = movie.shape[0]
    out = {name: np.empty(movie.shape[:2], np.float32) for name in SET}
    for r0 in range(0, h, rows_per_block):
        r1 = min(h, r0 + rows_per_block)
        lo, hi = max(0, r0 - 1), min(h, r1 + 1)
        block = movie[lo:hi].astype(np.float64)
        keep = slice(r0 - lo, r0 - lo + r1 - r0)
        out["local_correlation"][r0:r1] = numpy_local_correlation(block)[keep]
        out["neighbour_correlation"][r0:r1] = numpy_neighbour_correlation(block)[keep]
        own = block[keep]
        out["mean"][r0:r1] = own.mean(axis=2)
        out["max"][r0:r1] = own.max(axis=2)
        out["std"][r0:r1] = own.std(axis=2)
    return out


def run(args) -> None:
    h, w, t = args.summary_shape
    threads = getattr(args, "summary_threads", None)
    hwt = np.random.default_rng(2).standard_normal((h, w, t), dtype=np.float32)
    thw = np.ascontiguousarray(np.moveaxis(hwt, -1, 0))
    for label, movie, axis in (("(H, W, T)", hwt, -1), ("(T, H, W)", thw, 0)):
        fused = f"summary_images, {len(SET)} images"
        rows = [
            (
                fused,
                best_time(
                    lambda m=movie, a=axis: vn.summary_images(m, SET, time_axis=a, threads=threads),
                    args.repeat,
                ),
            ),
            (
                "summary_images, local_correlation only",
                best_time(
                    lambda m=movie, a=axis: vn.summary_images(
                        m, ["local_correlation"], time_axis=a, threads=threads
                    ),
                    args.repeat,
                ),
            ),
            (
                "velto_native.local_correlation",
                best_time(
                    lambda m=movie, a=axis: vn.local_correlation(m, time_axis=a, threads=threads),
                    args.repeat,
                ),
            ),
        ]
        if axis == -1:
            rows.append(
                (
                    "_velto_native.local_correlation (compiled module)",
                    best_time(lambda m=movie: _velto_native.local_correlation(m), args.repeat),
                )
            )
        if not args.skip_numpy:
            source = movie if axis == -1 else np.moveaxis(movie, 0, -1)
            rows.append(
                ("NumPy vectorised, same 5 images", best_time(lambda s=source: numpy_summary(s), 1))
            )
        report(f"summary_images, float32 movie {h}x{w}x{t} {label}", rows, fused)
    del hwt, thw
    run_peak_to_noise(args.peak_shapes, 1, max(args.repeat, 3))


PEAK_SHAPES = ((256, 256, 1000), (512, 512, 1000))


def run_peak_to_noise(
    shapes=PEAK_SHAPES, threads: int | None = 1, repeat: int = 3, dtypes=("float32", "uint16")
) -> None:
    """peak_to_noise against one half_sample_mode call (its baseline) on the same
    movie, time-last and time-first, with the one-pass memory floor: the ratio
    the cost is held to is the second column's 'peak_to_noise' row. With one
    thread the times are the process's CPU time, which other load on a shared
    machine does not inflate as it does wall time."""
    clock = time.process_time if threads == 1 else time.perf_counter
    print(
        f"\npeak_to_noise: load average {os.getloadavg()[0]:.2f}, threads {threads}, "
        f"{'CPU' if threads == 1 else 'wall'} time, best of {repeat}"
    )
    rng = np.random.default_rng(3)
    for h, w, t in shapes:
        for dtype in dtypes:
            noise = rng.standard_normal((h, w, t), dtype=np.float32)
            hwt = (noise * 20 + 1000).astype(dtype) if dtype == "uint16" else noise
            del noise
            for label, axis in (("(H, W, T)", -1), ("(T, H, W)", 0)):
                movie = hwt if axis == -1 else np.ascontiguousarray(np.moveaxis(hwt, -1, 0))
                hsm = "velto_native.half_sample_mode"

                def summary(names: list[str], m=movie, a=axis) -> tuple[str, float]:
                    return (
                        f"summary_images {', '.join(names)}",
                        best_time(
                            lambda: vn.summary_images(m, names, time_axis=a, threads=threads),
                            repeat,
                            clock,
                        ),
                    )

                rows = [
                    (
                        hsm,
                        best_time(
                            lambda m=movie, a=axis: vn.half_sample_mode(
                                m, time_axis=a, threads=threads
                            ),
                            repeat,
                            clock,
                        ),
                    ),
                    summary(["peak_to_noise"]),
                    summary(["half_sample_mode", "peak_to_noise"]),
                    summary(["half_sample_mode"]),
                    summary(["peak_to_noise", "mean"]),
                    ("movie.sum() (memory floor)", best_time(movie.sum, repeat, clock)),
                ]
                report(f"peak_to_noise, {dtype} movie {h}x{w}x{t} {label}", rows, hsm)
                del movie
            del hwt


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument(
        "--shape", dest="summary_shape", type=int, nargs=3, default=(512, 512, 1000)
    )
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument(
        "--peak-shape",
        dest="peak_shapes",
        type=int,
        nargs=3,
        action="append",
        help="peak_to_noise against half_sample_mode at H W T (repeatable; default "
        + ", ".join("x".join(map(str, s)) for s in PEAK_SHAPES)
        + ")",
    )
    parser.add_argument("--peak-only", action="store_true", help="only the peak_to_noise tables")
    parser.add_argument("--skip-numpy", action="store_true")
    parser.add_argument("--threads", dest="summary_threads", type=int, default=None)
    args = parser.parse_args()
    args.peak_shapes = [tuple(s) for s in args.peak_shapes] if args.peak_shapes else PEAK_SHAPES
    if args.peak_only:
        run_peak_to_noise(args.peak_shapes, 1, max(args.repeat, 3))
    else:
        run(args)


if __name__ == "__main__":
    main()
