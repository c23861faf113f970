"""Movies larger than the blocks they are computed in: time, peak resident memory
and peak anonymous memory of the main job and of the Dask recipe, against the
three package calls on a memory map of the same file.

    .venv/bin/python bench/large_movies.py --dir /big/folder [--raw-gb 3.3] [--zarr-gb 5]

- raw: a time-first int16 raw movie (T, 512, 512): the main job against
  local_correlation, half_sample_mode and ljung_box_q_statistic on its np.memmap.
- npy: a time-first uint16 .npy (T, 512, 512): the main job, with --detrend none and
  with its defaults, against the three package calls on np.load(mmap_mode="r").
- zarr: a time-first uint16 Zarr store with (100, 512, 512) chunks, as acquisition
  software writes it: the main job, the one-machine Dask recipe (prepare_movie,
  then one task at a time) and a LocalCluster of 2 workers with 1 GB each; the
  images are compared bit for bit with the in-memory calls on a crop of rows
  (--only cluster: the LocalCluster runs alone, with the peak memory of each
  worker and the scratch disk used).

Each run is a fresh interpreter. Peak resident memory is VmHWM (imports
included); peak anonymous memory is RssAnon sampled every 20 ms (file pages of a
memory map or of the page cache are not in it). The files are written in --dir
and deleted afterwards.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

SIZE = 512

SAMPLER = """
import threading, time
_anon = [0]
def _sample():
    while True:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    _anon[0] = max(_anon[0], int(line.split()[1]) * 1024)
        time.sleep(0.02)
threading.Thread(target=_sample, daemon=True).start()
start = time.perf_counter()
"""

REPORT = """
import json, resource
seconds = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_SELF)
with open("/proc/self/status") as status:
    peak = next(int(x.split()[1]) * 1024 for x in status if x.startswith("VmHWM:"))
print(json.dumps({"seconds": seconds, "cpu": usage.ru_utime + usage.ru_stime, "peak": peak,
                  "anon": _anon[0]}))
"""

CHILD = (
    """
import sys, time
kind, path, out, frames = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
chunk_mb = float(sys.argv[5])
"""
    + SAMPLER
    + """
if kind == "three calls on the memory map":
    import numpy as np
    import velto_native as vn
    movie = np.memmap(path, np.int16, "r", shape=(frames, 512, 512))
    vn.local_correlation(movie, time_axis=0)
    vn.half_sample_mode(movie, time_axis=0)
    vn.ljung_box_q_statistic(movie, 0, 20, time_axis=0)
elif kind == "four calls on the memory map, the detrended Q too":
    import numpy as np
    import velto_native as vn
    movie = np.memmap(path, np.int16, "r", shape=(frames, 512, 512))
    vn.local_correlation(movie, time_axis=0)
    vn.half_sample_mode(movie, time_axis=0)
    vn.ljung_box_q_statistic(movie, 0, 20, time_axis=0)
    vn.ljung_box_q_statistic(movie, 0, 20, time_axis=0, detrend=301)
elif kind == "floor: movie.sum() on the memory map":
    import numpy as np
    np.memmap(path, np.int16, "r", shape=(frames, 512, 512)).sum()
elif kind == "three calls on np.load(mmap_mode='r')":
    import numpy as np
    import velto_native as vn
    movie = np.load(path, mmap_mode="r")
    vn.local_correlation(movie, time_axis=0)
    vn.half_sample_mode(movie, time_axis=0)
    vn.ljung_box_q_statistic(movie, 0, 20, time_axis=0)
elif kind == "floor: movie.sum() on np.load(mmap_mode='r')":
    import numpy as np
    np.load(path, mmap_mode="r").sum()
elif kind.startswith("main job, npy"):
    from velto_native.__main__ import main
    plain = ["--detrend", "none"] if "--detrend none" in kind else []
    assert main([path, "--out", out, *plain]) == 0
elif kind.startswith("main job, raw"):
    from velto_native.__main__ import main
    shape = f"{frames},512,512"
    plain = ["--detrend", "none"] if "plain" in kind else []
    assert main([path, "--out", out, "--shape", shape, "--dtype", "int16", *plain]) == 0
elif kind == "main job, zarr":
    from velto_native.__main__ import main
    assert main([path, "--out", out]) == 0
elif kind == "dask recipe, zarr":
    import dask, warnings
    import numpy as np
    import velto_native.dask as vd
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        movie = vd.prepare_movie(path, scratch_dir=out)
    images = dask.compute(
        vd.local_correlation(movie), vd.half_sample_mode(movie),
        vd.ljung_box_q_statistic(movie, 0, 20), scheduler="threads", num_workers=1)
    for name, image in zip(("local_correlation", "half_sample_mode", "ljung_box_q_statistic"),
                           images):
        np.save(f"{out}/dask_{name}.npy", image)
elif kind.startswith("LocalCluster 2 x 1 GB"):
    import dask, logging, os, threading, warnings
    import velto_native.dask as vd
    from dask.distributed import Client, LocalCluster
    logging.basicConfig(level=logging.INFO, format="%(message)s", stream=sys.stderr)
    logging.getLogger("distributed").setLevel(logging.ERROR)
    _scratch = [0]
    def _disk():
        while True:
            used = 0
            for entry in os.scandir(out):
                try:
                    used += entry.stat().st_blocks * 512 if entry.is_file() else 0
                except OSError:
                    pass
            _scratch[0] = max(_scratch[0], used)
            time.sleep(0.2)
    threading.Thread(target=_disk, daemon=True).start()
    def _worker_peak():
        with open("/proc/self/status") as status:
            return next(int(x.split()[1]) * 1024 for x in status if x.startswith("VmHWM:"))
    with LocalCluster(n_workers=2, threads_per_worker=1, memory_limit="1GB") as cluster, \\
            Client(cluster) as client:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            movie = vd.prepare_movie(path, scratch_dir=out,
                                     chunk_mb=None if chunk_mb == 0 else chunk_mb)
        for warning in caught:
            print(str(warning.message), file=sys.stderr)
        print(f"blocks: {movie.chunks[0][0]} rows, {movie.numblocks[0]} of them",
              file=sys.stderr)
        dask.compute(vd.local_correlation(movie), vd.half_sample_mode(movie),
                     vd.ljung_box_q_statistic(movie, 0, 20))
        workers = client.run(_worker_peak)
    print(f"worker peak RSS (VmHWM): "
          + ", ".join(f"{v / 2**20:.0f} MiB" for v in workers.values())
          + f"; scratch on disk at most {_scratch[0] / 1e9:.2f} GB", file=sys.stderr)
"""
    + REPORT
)


def run(kind: str, path, out, frames: int, chunk_mb: float = 128.0) -> dict | None:
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as script:
        script.write("if __name__ == '__main__':\n" + textwrap.indent(CHILD, "    "))
    try:
        proc = subprocess.run(
            [sys.executable, script.name, kind, str(path), str(out), str(frames), str(chunk_mb)],
            capture_output=True,
            text=True,
        )
    finally:
        os.unlink(script.name)
    if proc.returncode != 0:
        lines = (proc.stderr or proc.stdout).strip().splitlines()
        print(f"  {kind} failed: {lines[-1] if lines else proc.returncode}")
        return None
    if kind.startswith("LocalCluster"):
        shown = [line for line in proc.stderr.splitlines() if not line.startswith(" ")]
        shown = [
            line
            for line in shown
            if "velto" in line or line.startswith(("blocks", "worker", "prepare"))
        ]
        for line in shown:
            print(f"  {kind}: {line}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def show(rows: dict, base: str) -> None:
    print(f"  {'run':<44} {'wall s':>7} {'ratio':>6} {'CPU s':>7} {'peak RSS':>9} {'peak anon':>9}")
    for name, row in rows.items():
        if row is None:
            continue
        print(
            f"  {name:<44} {row['seconds']:>7.2f} {row['seconds'] / rows[base]['seconds']:>6.2f} "
            f"{row['cpu']:>7.2f} {row['peak'] / 2**20:>5.0f} MiB {row['anon'] / 2**20:>5.0f} MiB"
        )


def write_frames(write, frames: int, dtype) -> None:
    """Noise around a drifting level, 100 frames at a time (one block of noise,
    rolled along rows from block to block, so writing costs little)."""
    rng = np.random.default_rng(0)
    noise = rng.poisson(50, (100, SIZE, SIZE)).astype(dtype)
    for start in range(0, frames, 100):
        n = min(100, frames - start)
        level = (1000 + (np.arange(start, start + n) % 300)[:, None, None]).astype(dtype)
        write(start, np.roll(noise[:n], start // 100, axis=1) + level)


def raw_section(folder: str, gigabytes: float) -> None:
    frames = int(gigabytes * 1e9 / (SIZE * SIZE * 2))
    path = os.path.join(folder, "movie.raw")
    with open(path, "wb") as file:
        write_frames(lambda start, block: file.write(block.tobytes()), frames, np.int16)
    size = os.path.getsize(path)
    print(f"\nraw int16 ({frames}, {SIZE}, {SIZE}) time first, {size / 1e9:.2f} GB")
    out = os.path.join(folder, "out")
    rows = {}
    for kind in (
        "floor: movie.sum() on the memory map",
        "three calls on the memory map",
        "main job, raw",
    ):
        rows[kind] = run(kind, path, out, frames)
    # The default job adds the detrended Q behind the p image and the mask: the
    # like-for-like calls are the three and that one.
    four = "four calls on the memory map, the detrended Q too"
    rows[four] = run(four, path, out, frames)
    rows["main job, raw (again)"] = run("main job, raw", path, out, frames)
    rows[four + " (again)"] = run(four, path, out, frames)
    # The same three images with the significance taken from them as they are:
    # the default job also fits each pixel's spline baseline for the detrended Q.
    plain = "main job, raw, plain (--detrend none)"
    rows[plain] = run(plain, path, out, frames)
    rows[plain + " again"] = run(plain, path, out, frames)
    rows["three calls (again)"] = run("three calls on the memory map", path, out, frames)
    show(rows, "three calls on the memory map")
    os.unlink(path)


def npy_section(folder: str, frames: int) -> None:
    """A long time-first uint16 .npy: the main job, plain and with its defaults,
    side by side with the three package calls on ``np.load(mmap_mode="r")``."""
    path = os.path.join(folder, "movie.npy")
    with open(path, "wb") as file:
        header = {"descr": "<u2", "fortran_order": False, "shape": (frames, SIZE, SIZE)}
        np.lib.format.write_array_header_1_0(file, header)
        write_frames(lambda start, block: file.write(block.tobytes()), frames, np.uint16)
    size = os.path.getsize(path)
    print(f"\nnpy uint16 ({frames}, {SIZE}, {SIZE}) time first, {size / 1e9:.2f} GB")
    out = os.path.join(folder, "out")
    calls = "three calls on np.load(mmap_mode='r')"
    plain = "main job, npy, --detrend none"
    rows = {}
    for kind in ("floor: movie.sum() on np.load(mmap_mode='r')", calls, plain):
        rows[kind] = run(kind, path, out, frames)
    rows["main job, npy, defaults"] = run("main job, npy, defaults", path, out, frames)
    rows[calls + " again"] = run(calls, path, out, frames)
    rows[plain + " again"] = run(plain, path, out, frames)
    show(rows, calls)
    os.unlink(path)


def zarr_section(folder: str, gigabytes: float, cluster_chunk_mb, cluster_only: bool) -> None:
    import velto_native as vn
    import zarr

    frames = int(gigabytes * 1e9 / (SIZE * SIZE * 2)) // 100 * 100
    path = os.path.join(folder, "movie.zarr")
    store = zarr.create_array(
        path,
        shape=(frames, SIZE, SIZE),
        chunks=(100, SIZE, SIZE),
        dtype=np.uint16,
        dimension_names=("t", "y", "x"),
    )

    def put(start, block):
        store[start : start + len(block)] = block

    started = time.perf_counter()
    write_frames(put, frames, np.uint16)
    nbytes = frames * SIZE * SIZE * 2
    print(
        f"\nZarr uint16 ({frames}, {SIZE}, {SIZE}), chunks (100, {SIZE}, {SIZE}), "
        f"{nbytes / 1e9:.2f} GB of samples (written in {time.perf_counter() - started:.0f} s)"
    )
    out = os.path.join(folder, "out")
    os.makedirs(out, exist_ok=True)
    rows = {}
    for kind in () if cluster_only else ("main job, zarr", "dask recipe, zarr"):
        rows[kind] = run(kind, path, out, frames)
    for chunk_mb in cluster_chunk_mb:
        given = f"chunk_mb={chunk_mb:g}" if chunk_mb else "chunk_mb not given"
        kind = f"LocalCluster 2 x 1 GB, {given}"
        rows[kind] = run(kind, path, out, frames, chunk_mb)
    show(rows, next(iter(rows)))
    if cluster_only:
        left = [name for name in os.listdir(out) if "scratch" in name]
        print(f"  scratch files left behind: {left or 'none'}")
        return
    # A crop of rows, in memory, against both: one row of halo on each side.
    first, stop = 200, 232
    crop = np.asarray(zarr.open_array(path, mode="r")[:, first - 1 : stop + 1, :])
    expected = {
        "local_correlation": vn.local_correlation(crop, time_axis=0)[1:-1],
        "half_sample_mode": vn.half_sample_mode(crop, time_axis=0)[1:-1],
        "ljung_box_q_statistic": vn.ljung_box_q_statistic(crop, 0, 20, time_axis=0)[1:-1],
    }
    for name, image in expected.items():
        job = np.load(os.path.join(out, f"{name}.npy"))[first:stop]
        dask_image = np.load(os.path.join(out, f"dask_{name}.npy"))[first:stop]
        print(
            f"  rows {first}:{stop} of {name}: job same bits {job.tobytes() == image.tobytes()}, "
            f"Dask same bits {dask_image.tobytes() == image.tobytes()}"
        )
    left = [name for name in os.listdir(out) if "scratch" in name]
    print(f"  scratch files left behind: {left or 'none'}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", default=None, help="folder for the movies (default: temp dir)")
    parser.add_argument("--raw-gb", type=float, default=3.3)
    parser.add_argument("--zarr-gb", type=float, default=5.0)
    parser.add_argument("--npy-frames", type=int, default=8000)
    parser.add_argument("--only", choices=("raw", "npy", "zarr", "cluster"))
    parser.add_argument(
        "--cluster-chunk-mb",
        type=float,
        nargs="*",
        default=[0.0, 128.0],
        help="chunk_mb of the LocalCluster runs, 0 for none given (chosen from the workers' "
        "memory limit; 128 given is refused up front on 1 GB workers)",
    )
    args = parser.parse_args()
    print(f"load average: {os.getloadavg()}")
    folder = tempfile.mkdtemp(prefix="velto-large-", dir=args.dir)
    try:
        if args.only in (None, "raw"):
            raw_section(folder, args.raw_gb)
        if args.only in (None, "npy"):
            npy_section(folder, args.npy_frames)
        if args.only in (None, "zarr", "cluster"):
            zarr_section(folder, args.zarr_gb, args.cluster_chunk_mb, args.only == "cluster")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"load average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
