"""The Dask path on a movie larger than the blocks it is cut into: peak resident
memory and wall time while a memory-mapped .npy movie (8 GB by default,
--dask-gb) goes through velto_native.dask, block by block.

Each run is a fresh interpreter, so its peak resident set (ru_maxrss) is its own.
"Read only" is the same graph with a task that reads each block and returns one
sample per pixel: the cost of getting the data off the file, to compare with.
The file is written in a temporary folder (--dask-dir) and deleted afterwards.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

WIDTH, FRAMES = 512, 2000

CHILD = """
import json, resource, sys, time
import dask, numpy as np
import velto_native.dask as vd

path, what, chunk_mb, workers = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
idle_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
movie = vd.open_movie(path, chunk_mb=chunk_mb)
lazy = {
    "read only": lambda m: m.map_blocks(lambda b: b[..., 0].copy(), drop_axis=2),
    "local_correlation": vd.local_correlation,
    "half_sample_mode": vd.half_sample_mode,
    "ljung_box_q_statistic": lambda m: vd.ljung_box_q_statistic(m, 0, 20),
}[what](movie)
start = time.perf_counter()
image = lazy.compute(scheduler="threads", num_workers=workers)
seconds = time.perf_counter() - start
block_bytes = max(movie.chunks[0]) * max(movie.chunks[1]) * movie.shape[2] * movie.dtype.itemsize
print(json.dumps({
    "seconds": seconds,
    "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    "idle_kb": idle_kb,
    "block_bytes": block_bytes,
    "blocks": movie.npartitions,
    "finite": bool(np.isfinite(image).all()),
}))
"""


def write_movie(path: str, gigabytes: float) -> tuple[int, int, int]:
    """An (H, 512, 2000) float32 .npy of about `gigabytes` GB, written band by band
    with plain writes (so this process never maps or holds it)."""
    height = max(1, int(gigabytes * 1e9 / (WIDTH * FRAMES * 4)))
    shape = (height, WIDTH, FRAMES)
    rng = np.random.default_rng(3)
    band_rows = 16
    band = rng.standard_normal((band_rows, WIDTH, FRAMES), dtype=np.float32)
    band += np.cumsum(rng.standard_normal(FRAMES, dtype=np.float32))  # a shared signal
    with open(path, "wb") as f:
        header = {"descr": "<f4", "fortran_order": False, "shape": shape}
        np.lib.format.write_array_header_1_0(f, header)
        for row in range(0, height, band_rows):
            rows = min(band_rows, height - row)
            band[:rows] += np.float32(0.001)  # not the same bits in every band
            f.write(band[:rows].tobytes())
    return shape


def run_child(path: str, what: str, chunk_mb: float, workers: int) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(CHILD), path, what, str(chunk_mb), str(workers)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(args) -> None:
    folder = tempfile.mkdtemp(prefix="velto-dask-bench-", dir=args.dask_dir)
    path = os.path.join(folder, "movie.npy")
    try:
        start = time.perf_counter()
        shape = write_movie(path, args.dask_gb)
        size = os.path.getsize(path)
        print(
            f"\nDask path, memory-mapped .npy movie {shape[0]}x{shape[1]}x{shape[2]} float32, "
            f"{size / 1e9:.2f} GB (written in {time.perf_counter() - start:.1f} s), "
            f"blocks of about {args.dask_chunk_mb:g} MB, threaded scheduler"
        )
        print(
            f"  {'computation':<36} {'workers':>7} {'blocks':>6} {'block MB':>8} {'seconds':>8} "
            f"{'GB/s':>6} {'peak MB':>8} {'above idle':>10} {'x block':>8}"
        )
        runs = [(what, 1) for what in args.dask_functions] + [
            (what, 2) for what in args.dask_functions if args.dask_two_workers
        ]
        for what, workers in runs:
            r = run_child(path, what, args.dask_chunk_mb, workers)
            block_mb = r["block_bytes"] / 1e6
            above = (r["peak_kb"] - r["idle_kb"]) / 1e3
            print(
                f"  {what:<36} {workers:>7} {r['blocks']:>6} {block_mb:>8.1f} "
                f"{r['seconds']:>8.2f} {size / 1e9 / r['seconds']:>6.2f} "
                f"{r['peak_kb'] / 1e3:>8.0f} {above:>10.0f} {above / block_mb:>8.2f}"
            )
    finally:
        shutil.rmtree(folder, ignore_errors=True)
