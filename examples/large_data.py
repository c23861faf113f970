"""Movies larger than memory: the projections on a Dask cluster, bit for bit.

    .venv/bin/python examples/large_data.py      (after `make install`)

Writes a movie to a Zarr store in a temporary folder, computes its three images
on a local cluster of worker processes, deconvolves some pixel traces, and checks
every result against the in-memory calls.
"""

import tempfile
from pathlib import Path

import dask
import dask.array as da
import numpy as np
import velto_native as vn
import velto_native.dask as vd
from dask.distributed import Client, LocalCluster
from velto_native.synthetic import synthetic_movie


def main(folder: Path) -> None:
    # A (96, 96, 1000) float32 movie stored in space tiles, time in one chunk.
    movie = synthetic_movie().movie
    da.from_array(movie, chunks=(32, 48, -1)).to_zarr(str(folder / "movie.zarr"))

    # Each call of the module already runs one thread per core: give every worker
    # process a single thread, so that tasks do not fight over the same cores.
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=":0") as cluster:
        with Client(cluster):
            stored = vd.open_movie(folder / "movie.zarr")  # lazy (H, W, T), nothing read yet
            corr, f0, q = dask.compute(
                vd.local_correlation(stored),
                vd.half_sample_mode(stored),
                vd.ljung_box_q_statistic(stored, n_exclude=0, max_lag=20),
            )
            # 500 pixel traces, deconvolved by tasks of 100 traces on threads.
            traces = da.from_array(movie.reshape(-1, movie.shape[2])[:500], chunks=(100, -1))
            c, s = dask.compute(*vd.oasis_ar1_many(traces, g=0.95, s_min=0.1))

    # The same bits as the in-memory calls.
    assert np.array_equal(corr.view(np.uint32), vn.local_correlation(movie).view(np.uint32))
    assert np.array_equal(f0.view(np.uint32), vn.half_sample_mode(movie).view(np.uint32))
    assert np.array_equal(q.view(np.uint64), vn.ljung_box_q_statistic(movie, 0, 20).view(np.uint64))
    c_ref, s_ref = vn.oasis_ar1(movie[0, 7].astype(np.float64), 0.95, 0.0, 0.1)
    assert np.array_equal(c[7], c_ref) and np.array_equal(s[7], s_ref)
    print(f"images {corr.shape}, traces {c.shape}: identical to the in-memory results")


if __name__ == "__main__":  # worker processes import this file: start nothing there
    with tempfile.TemporaryDirectory() as tmp:
        main(Path(tmp))
