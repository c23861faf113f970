"""velto_native.dask and velto_native.traces: lazy projections and many-trace
deconvolution give the in-memory results bit for bit, for every chunking, every
way of storing the movie, and on a real cluster of local worker processes."""

from __future__ import annotations

import logging
import subprocess
import sys
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
import tifffile
import velto_native as vn
import velto_native.dask as vd
import velto_native.traces as vt
import zarr
from bits import assert_same_bits
from distributed import Client, LocalCluster

H, W, T = 13, 11, 56  # T at least 4 times H and W: the shape tells the layout
N_EXCLUDE, MAX_LAG = 1, 9


def awkward_movie(rng) -> np.ndarray:
    """Noise plus shared signal, with the values that take special paths: a NaN, an
    infinity, a constant pixel and a constant row, some on the image border."""
    signal = np.cumsum(rng.standard_normal(T))
    movie = rng.standard_normal((H, W, T)) + 0.5 * signal
    movie[4, 0, 7] = np.nan
    movie[0, 5, 3] = np.inf
    movie[6, 6] = 2.5
    movie[H - 1] = -1.0
    return movie.astype(np.float32)


@pytest.fixture
def movie(rng):
    return awkward_movie(rng)


def in_memory(movie: np.ndarray) -> dict[str, np.ndarray]:
    return {
        "local_correlation": vn.local_correlation(movie, time_axis=-1),
        "half_sample_mode": vn.half_sample_mode(movie, time_axis=-1),
        "ljung_box_q_statistic": vn.ljung_box_q_statistic(movie, N_EXCLUDE, MAX_LAG, time_axis=-1),
    }


def lazy(movie: da.Array) -> dict[str, da.Array]:
    return {
        "local_correlation": vd.local_correlation(movie),
        "half_sample_mode": vd.half_sample_mode(movie),
        "ljung_box_q_statistic": vd.ljung_box_q_statistic(movie, N_EXCLUDE, MAX_LAG),
    }


def assert_all_same_bits(images: dict, expected: dict) -> None:
    assert images.keys() == expected.keys()
    for name, image in images.items():
        assert_same_bits(image, expected[name])


CHUNKINGS = {
    "one block": (H, W, T),
    "one row per block": (1, W, T),
    "one column per block": (H, 1, T),
    "single pixels": (1, 1, T),
    "uneven bands": ((1, 5, 2, 5), W, T),
    "uneven tiles": ((6, 1, 6), (2, 1, 8), T),
    "tiles of 4 by 3": (4, 3, T),
    "zero-sized chunks": ((0, 6, 0, 7), (11, 0), T),
}


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_every_chunking_gives_the_in_memory_bits(movie, chunks):
    images = lazy(da.from_array(movie, chunks=chunks))
    for image in images.values():
        assert isinstance(image, da.Array)
    (computed,) = dask.compute(images, scheduler="sync")
    assert_all_same_bits(computed, in_memory(movie))


def test_other_dtypes_convert_per_block_as_in_memory(rng):
    """The module converts each block exactly as it converts the whole movie."""
    movie = rng.integers(0, 4000, (H, W, T), dtype=np.uint16)
    images = dask.compute(lazy(da.from_array(movie, chunks=(3, 4, T))), scheduler="threads")[0]
    assert_all_same_bits(images, in_memory(movie))


@pytest.mark.parametrize("shape", [(0, 4, 5), (3, 0, 5), (4, 3, 0), (1, 1, 6)], ids=str)
def test_empty_and_tiny_movies(shape):
    movie = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    images = dask.compute(lazy(da.from_array(movie, chunks=(1, 1, -1))), scheduler="sync")[0]
    assert_all_same_bits(images, in_memory(movie))


# ------------------------------------------------------------- time chunks


def test_split_time_is_joined_with_a_warning_that_gives_the_cost(movie):
    split = da.from_array(movie, chunks=(5, 4, 20))
    with pytest.warns(vd.TimeRechunkWarning, match=r"split into 3 chunks.*in memory") as got:
        image = vd.local_correlation(split)
    assert len(got) == 1
    assert_same_bits(image.compute(), vn.local_correlation(movie))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert_same_bits(
            vd.half_sample_mode(split, rechunk_time="allow").compute(), vn.half_sample_mode(movie)
        )
    with pytest.raises(ValueError, match="split into 3 chunks"):
        vd.ljung_box_q_statistic(split, N_EXCLUDE, MAX_LAG, rechunk_time="raise")


def _time_first_store(movie, path, frames_per_chunk):
    """The movie in a Zarr store as acquisition software writes it: time first,
    whole frames per chunk, a few frames at a time."""
    frames = np.ascontiguousarray(movie.transpose(2, 0, 1))
    zarr.create_array(
        path, data=frames, chunks=(frames_per_chunk, H, W), dimension_names=("t", "y", "x")
    )
    return path


@pytest.mark.parametrize(
    "source, chunk_mb, through_disk",
    [
        pytest.param("time-first store", 0.006, True, id="store chunked in time, via scratch"),
        pytest.param("time-first store", 1.0, False, id="store chunked in time, one block"),
        pytest.param("dask, whole frames", 0.006, True, id="dask whole frames, via scratch"),
        pytest.param("dask, row chunks", 0.006, False, id="dask row chunks, in memory"),
    ],
)
def test_joined_blocks_follow_chunk_mb_and_keep_the_bits(
    movie, tmp_path, source, chunk_mb, through_disk
):
    if source == "time-first store":
        split = vd.open_movie(_time_first_store(movie, tmp_path / "m.zarr", 8))
    elif source == "dask, whole frames":
        split = da.from_array(movie, chunks=(H, W, 8))
    else:
        split = da.from_array(movie, chunks=(2, W, 8))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    with pytest.warns(vd.TimeRechunkWarning) as got:
        joined = vd.prepare_movie(split, chunk_mb=chunk_mb, scratch_dir=scratch)
    message = str(got[0].message)
    assert (str(scratch) in message) == through_disk, message
    if source == "time-first store":  # advice in the store's own layout
        assert "time first, as it is stored" in message
    assert joined.numblocks[2] == 1 and joined.numblocks[1] == 1
    block = max(joined.chunks[0]) * W * T * 4
    assert block <= max(chunk_mb * 1e6, W * T * 4 * 2)
    assert len(list(scratch.iterdir())) == int(through_disk)
    images = dask.compute(
        lazy(joined),
        vd.summary_images(joined, ["mean", "neighbour_correlation"]),
        vd.running_half_sample_mode(joined, 9, step=2),
        scheduler="threads",
        num_workers=1,
    )
    assert_all_same_bits(images[0], in_memory(movie))
    expected = vn.summary_images(movie, ["mean", "neighbour_correlation"])
    assert_all_same_bits(images[1], expected)
    assert_same_bits(images[2], vn.running_half_sample_mode(movie, 9, step=2))
    del joined, images
    import gc

    gc.collect()
    assert not list(scratch.iterdir()), "the scratch file outlived its graphs"


def test_scratch_disk_that_does_not_fit_is_refused_with_both_needs(movie, tmp_path, monkeypatch):
    import shutil

    usage = shutil.disk_usage(tmp_path)
    monkeypatch.setattr(shutil, "disk_usage", lambda _: usage._replace(free=1000))
    split = da.from_array(movie, chunks=(H, W, 8))
    with pytest.raises(
        ValueError, match=r"GB of scratch disk in .* \(1e-06 GB free\) and .* MB of memory"
    ):
        vd.prepare_movie(split, chunk_mb=0.006, scratch_dir=tmp_path)
    assert not list(tmp_path.iterdir())


def test_running_baseline_and_dff_on_dask_keep_the_bits(movie):
    positive = np.abs(movie) + np.float32(1)
    split = da.from_array(positive, chunks=(4, 5, T))
    f0, dff = dask.compute(
        vd.running_half_sample_mode(split, 11, ties="middle"), vd.delta_f_over_f(split, 20)
    )
    assert_same_bits(f0, vn.running_half_sample_mode(positive, 11, ties="middle"))
    assert_same_bits(dff, vn.delta_f_over_f(positive, 20))
    with pytest.raises(ValueError, match="window"):
        vd.delta_f_over_f(split, 0)


# ---------------------------------------------------------- arguments


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m: vd.local_correlation(m[0]), ValueError),
        (lambda m: vd.half_sample_mode(m[..., None]), ValueError),
        (lambda m: vd.local_correlation(m, rechunk_time="sometimes"), ValueError),
        (lambda m: vd.ljung_box_q_statistic(m, -2, 5), ValueError),
        (lambda m: vd.ljung_box_q_statistic(m, 0.5, 5), TypeError),
        (lambda m: vd.ljung_box_q_statistic(m, 0, "20"), TypeError),
    ],
    ids=["2-D movie", "4-D movie", "bad rechunk_time", "n_exclude -2", "float lag", "text lag"],
)
def test_bad_arguments_raise_when_the_graph_is_built(movie, call, error):
    with pytest.raises(error):
        call(da.from_array(movie, chunks=(4, 4, T)))


def test_the_largest_max_lag_is_the_max_lag_of_t(movie):
    # Lags above T add nothing, so the largest 32-bit max_lag costs no more than T.
    lazy = vd.ljung_box_q_statistic(da.from_array(movie, chunks=(4, 4, T)), 0, 2**31 - 1)
    assert_same_bits(lazy.compute(), vn.ljung_box_q_statistic(movie, 0, T))


def test_importing_the_package_imports_neither_dask_nor_numpy():
    code = "import sys, velto_native; print('dask' in sys.modules, 'numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


# ----------------------------------------------------------- stored movies


def _store(movie: np.ndarray, kind: str, directory):
    """Writes `movie` the way users store it; returns what open_movie is given and
    the time_axis to pass."""
    time_first = np.ascontiguousarray(movie.transpose(2, 0, 1))
    if kind == "npy":
        np.save(directory / "movie.npy", movie)
        return directory / "movie.npy", None
    if kind == "npy, time first":
        np.save(directory / "movie.npy", time_first)
        return directory / "movie.npy", "first"
    if kind == "npy, Fortran order":
        np.save(directory / "movie.npy", np.asfortranarray(movie))
        return directory / "movie.npy", None
    if kind == "memmap":
        np.save(directory / "movie.npy", movie)
        return np.load(directory / "movie.npy", mmap_mode="r"), None
    if kind == "zarr":
        zarr.create_array(directory / "m.zarr", data=movie, chunks=(5, 4, T))
        return directory / "m.zarr", None
    if kind == "zarr, time first, split in time":
        zarr.create_array(directory / "m.zarr", data=time_first, chunks=(20, 6, 4))
        return zarr.open_array(directory / "m.zarr", mode="r"), "first"
    if kind == "tiff":
        tifffile.imwrite(directory / "movie.tif", time_first)
        return directory / "movie.tif", None
    if kind == "tiff, compressed":
        tifffile.imwrite(directory / "movie.tif", time_first, compression="zlib")
        return directory / "movie.tif", None
    raise AssertionError(kind)


STORED = [
    "npy",
    "npy, time first",
    "npy, Fortran order",
    "memmap",
    "zarr",
    "zarr, time first, split in time",
    "tiff",
    "tiff, compressed",
]


@pytest.mark.parametrize("kind", STORED)
def test_stored_movies_open_lazily_and_give_the_in_memory_bits(movie, tmp_path, kind):
    source, time_axis = _store(movie, kind, tmp_path)
    opened = vd.open_movie(source, time_axis=time_axis, chunk_mb=0.005)  # several bands
    assert isinstance(opened, da.Array) and opened.shape == (H, W, T)
    assert opened.numblocks[0] > 1 or kind.startswith("zarr")
    assert_same_bits(opened.compute(), movie)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vd.TimeRechunkWarning)
        images = dask.compute(lazy(opened), scheduler="threads")[0]
    assert_all_same_bits(images, in_memory(movie))


def test_npy_reads_leave_no_mapping_open(movie, tmp_path):
    """Each block is copied out of a short-lived map: the process does not keep the
    file's pages mapped (and counted as its memory) after a read."""
    np.save(tmp_path / "movie.npy", movie)
    opened = vd.open_movie(tmp_path / "movie.npy", chunk_mb=0.005)
    opened.compute(scheduler="sync")
    with open("/proc/self/maps") as maps:
        assert str(tmp_path / "movie.npy") not in maps.read()


def test_open_movie_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        vd.open_movie(tmp_path / "missing.npy")
    np.save(tmp_path / "flat.npy", np.zeros((3, 4)))
    with pytest.raises(ValueError, match="expected a 3-D movie"):
        vd.open_movie(tmp_path / "flat.npy")
    with pytest.raises(ValueError, match="time_axis"):
        vd.open_movie(np.zeros((2, 2, 2)), time_axis="middle")
    with pytest.raises(TypeError):
        vd.open_movie(42)


# ------------------------------------------------------------ many traces


def traces_and_params(rng, n=23, t=300):
    events = (rng.random((n, t)) < 0.05) * rng.uniform(0.5, 3.0, (n, t))
    traces = events + rng.normal(0.0, 0.3, (n, t))
    traces[3, 10] = np.nan
    g = rng.uniform(0.8, 0.98, n)
    lam = rng.uniform(0.0, 0.2, n)
    s_min = rng.uniform(0.0, 0.3, n)
    return traces, g, lam, s_min


def one_call_per_trace(traces, g, lam, s_min):
    n = traces.shape[0]
    g, lam, s_min = (
        np.broadcast_to(np.asarray(p, dtype=np.float64), (n,)) for p in (g, lam, s_min)
    )
    calls = [vn.oasis_ar1(traces[i], g[i], lam[i], s_min[i]) for i in range(n)]
    return np.array([c for c, _ in calls]), np.array([s for _, s in calls])


PARAMETERS = {
    "per trace": lambda g, lam, s_min: (g, lam, s_min),
    "shared": lambda g, lam, s_min: (0.9, 0.1, 0.2),
    "g per trace, defaults": lambda g, lam, s_min: (g, 0.0, 0.0),
    "as lists": lambda g, lam, s_min: (list(g), list(lam), 0.2),
    "as Dask arrays": lambda g, lam, s_min: (da.from_array(g, chunks=5), lam, s_min),
}


@pytest.mark.parametrize("params", PARAMETERS.values(), ids=PARAMETERS.keys())
@pytest.mark.parametrize("as_dask", [False, True], ids=["NumPy traces", "Dask traces"])
def test_many_traces_equal_one_call_per_trace(rng, params, as_dask):
    traces, *per_trace = traces_and_params(rng)
    g, lam, s_min = params(*per_trace)
    source = da.from_array(traces, chunks=(4, 100)) if as_dask else traces
    c, s = vd.oasis_ar1_many(source, g, lam, s_min)
    if as_dask or isinstance(g, da.Array):
        assert isinstance(c, da.Array) and isinstance(s, da.Array)
        c, s = dask.compute(c, s, scheduler="threads")
    c_ref, s_ref = one_call_per_trace(
        traces, *(np.asarray(p) if isinstance(p, da.Array) else p for p in (g, lam, s_min))
    )
    assert_same_bits(c, c_ref)
    assert_same_bits(s, s_ref)


@pytest.mark.parametrize("threads", [1, 2, 7, 64])
def test_thread_count_does_not_change_the_bits(rng, threads):
    traces, g, lam, s_min = traces_and_params(rng, n=40)
    c, s = vt.oasis_ar1_many(traces, g, lam, s_min, threads=threads)
    c_ref, s_ref = one_call_per_trace(traces, g, lam, s_min)
    assert_same_bits(c, c_ref)
    assert_same_bits(s, s_ref)


def test_many_traces_arguments(rng):
    traces, g, _, _ = traces_and_params(rng, n=5)
    c, s = vt.oasis_ar1_many(np.empty((0, 7)), 0.9)
    assert c.shape == s.shape == (0, 7)
    with pytest.raises(ValueError, match="one per trace"):
        vt.oasis_ar1_many(traces, g[:4])
    with pytest.raises(ValueError, match=r"\(N, T\)"):
        vd.oasis_ar1_many(da.from_array(traces[0]), 0.9)
    with pytest.raises(TypeError):  # the module's own conversion error, from the pool
        vt.oasis_ar1_many(traces.astype(object) * np.array([None], dtype=object), 0.9)


# ---------------------------------------------------- distributed cluster


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each: every call of the module already
    runs a thread per core."""
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",  # any free port: others may run clusters here
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def test_cluster_computes_a_zarr_store_with_the_in_memory_bits(client, rng, tmp_path):
    movie = awkward_movie(rng)
    zarr.create_array(tmp_path / "movie.zarr", data=movie, chunks=(4, 5, T))
    opened = vd.open_movie(tmp_path / "movie.zarr")
    assert opened.numblocks == (4, 3, 1)
    images = client.compute(lazy(opened), sync=True)
    assert_all_same_bits(images, in_memory(movie))

    traces, g, lam, s_min = traces_and_params(rng)
    zarr.create_array(tmp_path / "traces.zarr", data=traces, chunks=(6, 300))
    c, s = vd.oasis_ar1_many(da.from_zarr(str(tmp_path / "traces.zarr")), g, lam, s_min)
    c, s = client.compute([c, s], sync=True)
    c_ref, s_ref = one_call_per_trace(traces, g, lam, s_min)
    assert_same_bits(c, c_ref)
    assert_same_bits(s, s_ref)


def test_cluster_joins_a_store_chunked_in_time_through_scratch(client, rng, tmp_path):
    """Workers write and read the scratch file by its path; it goes when the
    graph is dropped, not when a worker's copy of it is."""
    movie = awkward_movie(rng)
    path = _time_first_store(movie, tmp_path / "m.zarr", 8)
    with pytest.warns(vd.TimeRechunkWarning, match="scratch file"):
        joined = vd.prepare_movie(path, chunk_mb=0.006, scratch_dir=tmp_path)
    assert_all_same_bits(client.compute(lazy(joined), sync=True), in_memory(movie))
    assert len(list(tmp_path.glob("velto-scratch-*"))) == 1
    del joined
    import gc

    gc.collect()
    assert not list(tmp_path.glob("velto-scratch-*"))


def test_workers_smaller_than_a_task_are_refused_up_front_unless_the_size_is_chosen(caplog):
    """A chunk_mb given that does not fit is refused with the figures; none given,
    the blocks are sized from the worker's limit, and said so."""
    big = da.zeros((512, 512, 10000), dtype=np.uint16, chunks=(512, 512, 100))
    row = 512 * 10000 * 2
    # No client: the usual size, whatever the machine.
    joined = vd.prepare_movie(big, rechunk_time="allow")
    assert max(joined.chunks[0]) == 128e6 // row
    with (
        LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=False,
            memory_limit="500MB",
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        Client(cluster),
    ):
        with pytest.raises(
            ValueError, match=r"a worker needs about \d+ MB .*as given.* may use 500 MB"
        ):
            vd.prepare_movie(big, rechunk_time="allow", chunk_mb=200)
        joined = vd.prepare_movie(big, rechunk_time="allow", chunk_mb=20)
        assert max(joined.chunks[0]) * row <= 20e6
        # (0.6 x 500 MB - 200 MB - a 52.4 MB source chunk) / 4 blocks = 11.9 MB.
        with (
            caplog.at_level(logging.INFO, logger="velto_native.dask"),
            pytest.warns(vd.TimeRechunkWarning, match=r"chunk_mb=7.93 chosen .* of 500 MB"),
        ):
            joined = vd.prepare_movie(big)
        assert max(joined.chunks[0]) == 11.9e6 // row
        assert "chosen from the smallest worker's memory limit of 500 MB" in caplog.text
        # Source chunks of 105 MB leave no room for any block: refused, without
        # advice to pass a smaller size.
        thick = big.rechunk((512, 512, 200))
        with pytest.raises(ValueError, match=r"chosen from the workers' .*: give the workers"):
            vd.prepare_movie(thick, rechunk_time="allow")


@pytest.mark.parametrize(
    "limit, source, expected",
    [
        pytest.param(None, 52_428_800, 128.0, id="no worker limit: the usual size"),
        pytest.param(int(16e9), 52_428_800, 128.0, id="large workers: capped at the usual size"),
        pytest.param(int(1e9), 0, 400 / 6, id="1 GB workers, no join"),
        pytest.param(int(1e9), 52_428_800, 57.92853, id="1 GB workers, 52 MB source chunks"),
        pytest.param(int(3e8), 0, 1.0, id="too small: the smallest size, refused later"),
    ],
)
def test_default_block_size_follows_the_worker_memory_limit(limit, source, expected):
    from velto_native._workers import default_chunk_mb

    assert default_chunk_mb(limit, source) == pytest.approx(expected)


def test_cluster_reads_npy_and_tiff_files_itself(client, rng, tmp_path):
    """File sources travel as paths; each worker opens the file on its own."""
    movie = awkward_movie(rng)
    np.save(tmp_path / "movie.npy", movie)
    tifffile.imwrite(tmp_path / "movie.tif", np.ascontiguousarray(movie.transpose(2, 0, 1)))
    expected = in_memory(movie)
    for path in ("movie.npy", "movie.tif"):
        opened = vd.open_movie(tmp_path / path, chunk_mb=0.01)
        assert opened.numblocks[0] > 1
        assert_all_same_bits(client.compute(lazy(opened), sync=True), expected)


# ----------------------------------------------------------------- main job


@pytest.mark.parametrize(
    "store, extra",
    [
        ("zarr split in time", []),
        ("tiff", []),
        ("npy, time first", ["--time-axis", "first"]),
        ("npy, chunked", ["--chunked", "--chunk-mb", "0.005"]),
    ],
)
def test_main_job_reads_stored_movies(movie, tmp_path, store, extra):
    from velto_native.__main__ import main

    if store == "zarr split in time":
        zarr.create_array(tmp_path / "m.zarr", data=movie, chunks=(5, 5, 20))
        path = tmp_path / "m.zarr"
    elif store == "tiff":
        path = tmp_path / "m.tif"
        tifffile.imwrite(path, np.ascontiguousarray(movie.transpose(2, 0, 1)))
    elif store == "npy, time first":
        path = tmp_path / "m.npy"
        np.save(path, np.ascontiguousarray(movie.transpose(2, 0, 1)))
    else:
        path = tmp_path / "m.npy"
        np.save(path, movie)
    out = tmp_path / "out"
    args = [str(path), "--out", str(out), "--n-exclude", str(N_EXCLUDE), "--max-lag", str(MAX_LAG)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vd.TimeRechunkWarning)
        assert main(args + extra) == 0
    for name, image in in_memory(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image)


def test_main_job_detrends_in_bands_as_in_memory(movie, tmp_path, monkeypatch):
    # Each trace is detrended whole, so bands of rows (with their neighbours for
    # the correlations) give the in-memory images, the significance included;
    # each band's one baseline per pixel feeds them all (the kernels that fit
    # their own are never called).
    from velto_native import _kernels
    from velto_native.__main__ import main

    def refusing(kernel):
        def call(movie, *args):  # an empty probe of the output dtype passes
            assert movie.size == 0, "a baseline fitted a second time"
            return kernel(movie, *args)

        return call

    for name in ("detrended_local_correlation", "detrended_ljung_box_q_statistic"):
        monkeypatch.setattr(_kernels, name, refusing(getattr(_kernels, name)))

    path = tmp_path / "m.npy"
    np.save(path, movie)
    names = [
        "local_correlation",
        "neighbour_correlation",
        "ljung_box_q_statistic",
        "ljung_box_q_detrended",
        "ljung_box_log10_p",
        "ljung_box_significant",
    ]
    common = [str(path), "--detrend", "9", "--max-lag", str(MAX_LAG), "--only", ",".join(names)]
    assert main([*common, "--out", str(tmp_path / "memory")]) == 0
    assert (
        main([*common, "--out", str(tmp_path / "bands"), "--chunked", "--chunk-mb", "0.005"]) == 0
    )
    for name in names:
        banded = np.load(tmp_path / "bands" / f"{name}.npy")
        whole = np.load(tmp_path / "memory" / f"{name}.npy")
        assert banded.dtype == whole.dtype and banded.tobytes() == whole.tobytes(), name


@pytest.mark.parametrize(
    "layout, chunk_mb",
    [
        pytest.param("first", "0.006", id="time-first store, bands of 2 rows"),
        pytest.param("last", "0.003", id="time-last store, whole frames per chunk"),
    ],
)
def test_main_job_reads_a_store_chunked_in_time_through_an_unnamed_scratch_copy(
    movie, tmp_path, capsys, layout, chunk_mb
):
    from velto_native.__main__ import main

    if layout == "first":
        path = _time_first_store(movie, tmp_path / "m.zarr", 8)
    else:
        path = tmp_path / "m.zarr"
        zarr.create_array(path, data=movie, chunks=(H, W, 8), dimension_names=("y", "x", "t"))
    out = tmp_path / "out"
    lags = ["--n-exclude", str(N_EXCLUDE), "--max-lag", str(MAX_LAG)]
    only = [
        "--only",
        "local_correlation,half_sample_mode,ljung_box_q_statistic,mean,delta_f_over_f",
    ]
    args = [str(path), "--out", str(out), "--chunked", "--chunk-mb", chunk_mb, *lags, *only]
    assert main(args + ["--window", "9"]) == 0
    said = capsys.readouterr().out
    assert "copied once, time first, to an unnamed scratch file" in said, said
    for name, image in in_memory(movie).items():
        assert_same_bits(np.load(out / f"{name}.npy"), image)
    assert_same_bits(np.load(out / "mean.npy"), vn.summary_images(movie, ["mean"])["mean"])
    dff = np.load(out / "delta_f_over_f.npy", mmap_mode="r")
    expected = vn.delta_f_over_f(movie, 9)
    if layout == "first":
        expected = np.ascontiguousarray(expected.transpose(2, 0, 1))
    assert_same_bits(np.asarray(dff), expected)
    assert sorted(p.name for p in out.iterdir() if "scratch" in p.name) == []


def test_main_job_refuses_bands_that_do_not_fit_naming_memory_and_disk(
    movie, tmp_path, capsys, monkeypatch
):
    import shutil

    from velto_native import _bands
    from velto_native.__main__ import main

    path = _time_first_store(movie, tmp_path / "m.zarr", 8)
    usage = shutil.disk_usage(tmp_path)
    monkeypatch.setattr(_bands.shutil, "disk_usage", lambda _: usage._replace(free=10))
    out = tmp_path / "out"
    assert main([str(path), "--out", str(out), "--chunked", "--chunk-mb", "0.006"]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1, err
    assert "GB of memory (--chunk-mb 0.006) and" in err and "GB of scratch disk in" in err, err


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("missing.npy", None, "error: no such file: "),
        ("missing.zarr", None, "error: no such file: "),
        ("bad.npy", b"not numpy", "is not a readable .npy file"),
        ("bad.tif", b"not a tiff", "is not a readable TIFF movie"),
        ("empty.zarr", "dir", "is not a readable Zarr movie"),
        ("flat.npy", "2d", "holds an array of shape (3, 4), expected a 3-D movie"),
    ],
    ids=["missing npy", "missing zarr", "malformed npy", "malformed tiff", "empty zarr", "2-D"],
)
def test_main_job_reports_bad_files_in_one_line(tmp_path, name, content, message):
    path = tmp_path / name
    if content == "dir":
        path.mkdir()
    elif content == "2d":
        np.save(path, np.zeros((3, 4)))
    elif content is not None:
        path.write_bytes(content)
    proc = subprocess.run(
        [sys.executable, "-m", "velto_native", str(path), "--out", str(tmp_path / "out")],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert message in proc.stderr
    assert proc.stderr.count("\n") == 1, proc.stderr


def test_large_data_example_runs(tmp_path):
    """examples/large_data.py, which docs/large-data.md shows, checks its own results."""
    from pathlib import Path

    example = Path(__file__).parent.parent / "examples" / "large_data.py"
    proc = subprocess.run(
        [sys.executable, str(example)], capture_output=True, text=True, cwd=tmp_path, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    assert "identical to the in-memory results" in proc.stdout


def test_a_wrong_lag_type_names_the_parameter_not_the_movie(movie):
    with pytest.raises(TypeError) as info:
        vd.ljung_box_q_statistic(da.from_array(movie), 0, 2.5)
    assert str(info.value) == "max_lag must be an int, got float"


def test_time_first_integer_blocks_reach_the_kernels_as_stored(movie, tmp_path, monkeypatch):
    """No per-block transposing or converting copy: each block of a time-first
    uint16 file is passed time first, in its own dtype, as a C-contiguous view."""
    from velto_native import projections

    stored = (np.nan_to_num(movie, posinf=0) * 100 + 3000).astype(np.uint16)
    np.save(tmp_path / "m.npy", np.ascontiguousarray(stored.transpose(2, 0, 1)))
    opened = vd.open_movie(tmp_path / "m.npy", chunk_mb=0.005)
    expected = in_memory(stored)
    seen = []
    for name in ("local_correlation", "half_sample_mode", "ljung_box_q_statistic"):
        original = getattr(projections, name)

        def spy(block, *args, original=original, **kwargs):
            seen.append((block.dtype, kwargs["time_axis"], block.flags.c_contiguous))
            return original(block, *args, **kwargs)

        monkeypatch.setattr(projections, name, spy)
    images = dask.compute(lazy(opened), scheduler="sync")[0]
    assert_all_same_bits(images, expected)
    blocks = seen[1:]  # after the lag check on an empty movie
    assert len(blocks) > 3 and set(blocks) == {(np.dtype(np.uint16), 0, True)}
