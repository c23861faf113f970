"""Movies larger than memory: velto-native's projections on Dask arrays.

Install with ``pip install 'velto-native[dask]'``. Each function here builds a lazy
Dask graph whose every task calls the compiled module on one block of the movie, so
the image Dask computes is bit-identical to the in-memory call on the whole movie,
whatever the chunking and whichever scheduler (threads, processes, a distributed
cluster) runs it.

- A movie is an (H, W, T) Dask array. Every pixel needs its whole trace in one task,
  so the time axis must be one chunk; a movie split in time is rechunked, with a
  `TimeRechunkWarning` saying what that costs (``rechunk_time`` chooses). Spatial
  chunks are free: choose them by memory, a few tens to a few hundred MB per block.
- ``local_correlation`` reads a one-pixel halo of the neighbouring blocks in both
  spatial axes (any block size works, down to one row or column); the image
  border gets no padding. The other two need no halo.
- ``open_movie`` opens a movie as users store it, without loading it: a ``.npy``
  file (memory-mapped piecewise), a Zarr array or store, a TIFF stack, a NumPy or
  Zarr array; a time-first (T, H, W) source is transposed lazily.
- ``oasis_ar1_many`` deconvolves an (N, T) array of traces, NumPy or Dask.

Threads: one call of a movie function already runs one thread per core (per row
of its block, at most), so run one task per machine at a time, or a few where
reading the data is the bottleneck: a distributed cluster with
``LocalCluster(n_workers=1, threads_per_worker=1)`` (or several 1-thread workers
on a many-core machine with small blocks), or the local scheduler with
``dask.config.set(num_workers=1)``. More tasks at once than that only share the
same cores and multiply the memory held.
"""

from __future__ import annotations

import math
import mmap
import os
import warnings
from pathlib import Path

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph
from dask.utils import parse_bytes

from . import _velto_native
from . import traces as _traces

__all__ = [
    "TimeRechunkWarning",
    "half_sample_mode",
    "ljung_box_q_statistic",
    "local_correlation",
    "oasis_ar1_many",
    "open_movie",
    "prepare_movie",
]

DEFAULT_CHUNK_MB = 128.0
_RECHUNK_CHOICES = ("warn", "allow", "raise")
_TIFF_SUFFIXES = (".tif", ".tiff")


class TimeRechunkWarning(UserWarning):
    """A movie's time axis was split into chunks and had to be joined into one."""


# ---------------------------------------------------------------------------
# Opening movies as users store them.


_SLAB_BYTES = 8 << 20


def _copy_out(mapped: np.memmap, key) -> np.ndarray:
    """A plain copy of ``mapped[key]``, made in slabs of a few MB along the first
    axis. After each slab the mapping's pages are dropped from this process's
    resident set (they stay in the page cache), so reading a block costs the block
    and one slab, not the block twice."""
    view = mapped[key]
    out = np.empty(view.shape, dtype=view.dtype)
    raw = getattr(mapped, "_mmap", None)
    drop = getattr(mmap, "MADV_DONTNEED", None)
    if view.ndim == 0 or view.size == 0 or raw is None or drop is None:
        out[...] = view
        return out
    step = max(1, _SLAB_BYTES // max(1, view[0].nbytes))
    for first in range(0, view.shape[0], step):
        out[first : first + step] = view[first : first + step]
        raw.madvise(drop)
    return out


class _NpyFile:
    """A .npy file read piecewise through a short-lived memory map.

    Each read maps the file, copies the requested block out and unmaps it, so the
    process holds only the blocks it works on, never the file's pages it has read.
    It pickles as its path, so workers of a distributed cluster open the file
    themselves (the file must be reachable at the same path there).
    """

    def __init__(self, path: Path) -> None:
        self.path = os.fspath(path)
        mapped = np.load(self.path, mmap_mode="r", allow_pickle=False)
        self.shape = mapped.shape
        self.dtype = mapped.dtype
        self.ndim = mapped.ndim
        del mapped

    def __dask_tokenize__(self):
        stat = os.stat(self.path)
        return ("velto-npy", self.path, stat.st_size, stat.st_mtime_ns)

    def __getitem__(self, key) -> np.ndarray:
        mapped = np.load(self.path, mmap_mode="r", allow_pickle=False)
        try:
            return _copy_out(mapped, key)  # the map closes with `mapped`
        finally:
            del mapped


class _TiffStack:
    """A multi-page TIFF stack (pages, rows, columns) read piecewise with tifffile.

    Uncompressed contiguous files are memory-mapped for each read; others are read
    page by page, keeping the requested rows and columns of each page only.
    """

    def __init__(self, path: Path) -> None:
        import tifffile

        self.path = os.fspath(path)
        with tifffile.TiffFile(self.path) as tif:
            series = tif.series[0]
            shape = tuple(series.shape)
            self.dtype = np.dtype(series.dtype)
        if len(shape) == 2:  # a single page: one frame
            shape = (1, *shape)
        self.shape = shape
        self.ndim = len(shape)

    def __dask_tokenize__(self):
        stat = os.stat(self.path)
        return ("velto-tiff", self.path, stat.st_size, stat.st_mtime_ns)

    def __getitem__(self, key) -> np.ndarray:
        import tifffile

        if not isinstance(key, tuple):
            key = (key,)
        key = key + (slice(None),) * (self.ndim - len(key))
        try:
            mapped = tifffile.memmap(self.path, mode="r")
        except (ValueError, OSError):
            mapped = None
        if mapped is not None:
            try:
                return _copy_out(mapped.reshape(self.shape), key)
            finally:
                del mapped
        pages = range(*key[0].indices(self.shape[0]))
        rows, cols = key[1], key[2]
        with tifffile.TiffFile(self.path) as tif:
            first = np.empty((0, self.shape[1], self.shape[2]), self.dtype)[0:0, rows, cols]
            out = np.empty((len(pages), *first.shape[1:]), dtype=self.dtype)
            for k, page in enumerate(pages):
                out[k] = tif.asarray(key=page, series=0)[rows, cols]
        return out


def _band_chunks(spatial: tuple[int, int], frames: int, itemsize: int, chunk_mb: float):
    """Row bands of full width, each within `chunk_mb` MB when a row fits; otherwise
    single rows split into column pieces."""
    h, w = spatial
    budget = max(1, int(chunk_mb * 1e6))
    pixel_bytes = max(1, frames * itemsize)
    row_bytes = max(1, w * pixel_bytes)
    if row_bytes <= budget:
        return max(1, min(h, budget // row_bytes)), w
    return 1, max(1, min(w, budget // pixel_bytes))


def _check_time_axis(time_axis: str) -> None:
    if time_axis not in ("first", "last"):
        raise ValueError(f"time_axis must be 'first' or 'last', got {time_axis!r}")


def open_movie(
    source,
    *,
    time_axis: str | None = None,
    chunk_mb: float = DEFAULT_CHUNK_MB,
) -> da.Array:
    """Opens a movie as a lazy (H, W, T) Dask array, without reading its samples.

    `source` is a path to a ``.npy`` file, a Zarr array (a ``.zarr`` folder or any
    Zarr store path) or a TIFF stack (``.tif``/``.tiff``); or a NumPy array (a
    ``np.memmap`` included), a Zarr array or a Dask array.

    `time_axis` says where time is in the source: ``"last"`` for (H, W, T),
    ``"first"`` for (T, H, W). The default is ``"first"`` for TIFF stacks (one page
    per frame) and ``"last"`` for everything else. A time-first source is transposed
    lazily; the cost is one copy of each block, made by the task that reads it, into
    pixel-major order (h·w·T samples), and reads that gather T strided pieces, one
    per frame.

    Files, NumPy arrays and TIFF stacks are cut into full-width row bands of about
    `chunk_mb` MB each (one chunk in time); Zarr and Dask arrays keep their chunks.
    File sources are read by each task on its own, so the graph is small and works
    on a distributed cluster whose workers see the same path. A NumPy array (or
    memory map) is instead embedded in the graph: keep those for local schedulers.
    """
    if chunk_mb <= 0:
        raise ValueError(f"chunk_mb must be positive, got {chunk_mb}")
    if time_axis is not None:
        _check_time_axis(time_axis)

    if isinstance(source, da.Array):
        array = source
    elif isinstance(source, np.ndarray):
        array = _from_piecewise(source, time_axis or "last", chunk_mb)
    elif isinstance(source, str | os.PathLike):
        path = Path(source)
        suffix = path.suffix.lower()
        if not path.exists():
            raise FileNotFoundError(f"no such file: {path}")
        if suffix == ".npy":
            array = _from_piecewise(_NpyFile(path), time_axis or "last", chunk_mb)
        elif suffix in _TIFF_SUFFIXES:
            time_axis = time_axis or "first"
            array = _from_piecewise(_TiffStack(path), time_axis, chunk_mb)
        else:
            import zarr

            array = da.from_zarr(zarr.open_array(os.fspath(path), mode="r"))
    elif hasattr(source, "shape") and hasattr(source, "dtype") and hasattr(source, "chunks"):
        array = da.from_zarr(source)  # a Zarr array object
    else:
        raise TypeError(f"cannot open a movie from {type(source).__name__}")

    if array.ndim != 3:
        raise ValueError(f"expected a (H, W, T) movie, got an array of shape {array.shape}")
    if (time_axis or "last") == "first":
        array = array.transpose(1, 2, 0)
    return array


def _from_piecewise(source, time_axis: str, chunk_mb: float) -> da.Array:
    if source.ndim != 3:
        raise ValueError(f"expected a (H, W, T) movie, got an array of shape {source.shape}")
    if time_axis == "first":
        frames, h, w = source.shape
    else:
        h, w, frames = source.shape
    rows, cols = _band_chunks((h, w), frames, source.dtype.itemsize, chunk_mb)
    chunks = (frames, rows, cols) if time_axis == "first" else (rows, cols, frames)
    meta = np.empty((0, 0, 0), dtype=source.dtype)
    return da.from_array(source, chunks=chunks, asarray=False, meta=meta)


# ---------------------------------------------------------------------------
# The movie functions.


def prepare_movie(
    movie, *, rechunk_time: str = "warn", name: str = "prepare_movie", _stacklevel: int = 2
) -> da.Array:
    """The movie as the projections take it: an (H, W, T) Dask array with its time
    axis in one chunk and no empty spatial chunks.

    The projections call this themselves; call it once yourself to share one
    rechunked movie between several projections. Anything but a Dask array goes
    through `open_movie` first. `rechunk_time` says what to do with a movie split
    in time: ``"warn"`` (rechunk with a `TimeRechunkWarning` that gives the
    cost), ``"allow"`` (rechunk silently) or ``"raise"`` (ValueError).
    """
    if rechunk_time not in _RECHUNK_CHOICES:
        raise ValueError(f"rechunk_time must be one of {_RECHUNK_CHOICES}, got {rechunk_time!r}")
    if not isinstance(movie, da.Array):
        movie = open_movie(movie)
    if movie.ndim != 3:
        raise ValueError(f"expected a (H, W, T) array, got shape {movie.shape}")
    if any(math.isnan(extent) for extent in movie.shape):
        raise ValueError(f"{name}: the movie's shape must be known, got {movie.shape}")

    # Zero-sized chunks hold no pixels but would stop the halo exchange.
    spatial = {}
    for axis in (0, 1):
        sizes = tuple(c for c in movie.chunks[axis] if c > 0)
        if sizes != movie.chunks[axis]:
            spatial[axis] = sizes or (0,)
    if spatial:
        movie = movie.rechunk(spatial)

    pieces = movie.numblocks[2]
    if pieces > 1:
        h, w, frames = movie.shape
        block_h, block_w = max(movie.chunks[0]), max(movie.chunks[1])
        itemsize = movie.dtype.itemsize
        limit = parse_bytes(dask.config.get("array.chunk-size"))
        target = {2: -1}
        if block_h * block_w * frames * itemsize > limit:
            target |= {0: "auto", 1: "auto"}
        joined = movie.rechunk(target)
        block_mb = max(joined.chunks[0]) * max(joined.chunks[1]) * frames * itemsize / 1e6
        message = (
            f"{name}: the movie's time axis is split into {pieces} chunks, but every pixel "
            f"needs its whole trace in one task, so it is rechunked to one time chunk. Each "
            f"task then gathers its pixels from all {pieces} time chunks into one block of "
            f"up to {block_mb:.1f} MB ({max(joined.chunks[0])} x {max(joined.chunks[1])} "
            f"pixels x {frames} samples): the whole movie is read and copied once more, and "
            f"each source chunk is read once per spatial block it overlaps. Store the movie "
            f"with time in one chunk (Zarr chunks like (64, 64, T)) to avoid this, or pass "
            f"rechunk_time='allow' to accept it silently."
        )
        if rechunk_time == "raise":
            raise ValueError(message)
        if rechunk_time == "warn":
            warnings.warn(message, TimeRechunkWarning, stacklevel=_stacklevel)
        movie = joined
    return movie


# The eight neighbouring blocks, as (row offset, column offset).
_NEIGHBOURS = tuple((dr, dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0))


def _edge(offset: int) -> slice:
    """What a block gives the neighbour at `offset` along one axis: its first row
    (or column) to the block before it, its last to the block after it, all of them
    to the block beside it."""
    return slice(0, 1) if offset < 0 else slice(-1, None) if offset > 0 else slice(None)


def _halo_pieces(block, i, j, grid):
    """Copies of the rows, columns and corner traces of this block that its
    neighbours need, keyed by the offset of each neighbour that exists. Copies, so
    the block itself can be freed as soon as its own task has run."""
    pieces = {}
    for dr, dc in _NEIGHBOURS:
        if 0 <= i + dr < grid[0] and 0 <= j + dc < grid[1]:
            pieces[(dr, dc)] = np.array(block[_edge(dr), _edge(dc)])
    return pieces


def _local_correlation_with_halo(block, neighbours, i, j, grid):
    """The block's image, computed on the block grown by the one-pixel halo its
    neighbours give it (nothing beyond the image border), then trimmed back."""
    top, left = int(i > 0), int(j > 0)
    bottom, right = int(i < grid[0] - 1), int(j < grid[1] - 1)
    h, w, t = block.shape
    grown = np.empty((top + h + bottom, left + w + right, t), dtype=block.dtype)
    rows = {-1: slice(0, top), 0: slice(top, top + h), 1: slice(top + h, top + h + bottom)}
    cols = {-1: slice(0, left), 0: slice(left, left + w), 1: slice(left + w, left + w + right)}
    grown[rows[0], cols[0]] = block
    for (dr, dc), pieces in zip(_NEIGHBOURS, neighbours, strict=True):
        if pieces is not None:
            # The neighbour at (dr, dc) keyed its piece by where this block lies from it.
            grown[rows[dr], cols[dc]] = pieces[(-dr, -dc)]
    del block
    image = _velto_native.local_correlation(grown)
    return np.ascontiguousarray(image[top : top + h, left : left + w])


def local_correlation(movie, *, rechunk_time: str = "warn") -> da.Array:
    """Lazy local-correlation image of an (H, W, T) Dask movie: a float32 (H, W)
    Dask array, bit-identical to ``velto_native.local_correlation`` on the whole
    movie.

    Each block is computed on itself grown by a one-pixel halo: the adjacent row
    and column (and corner traces) of each neighbouring block, nothing beyond the
    image border. The halo travels as small copies, so a block is freed once its
    own task and its halo copies are done.
    """
    x = prepare_movie(movie, rechunk_time=rechunk_time, name="local_correlation", _stacklevel=3)
    image_chunks = (x.chunks[0], x.chunks[1])
    meta = np.empty((0, 0), dtype=np.float32)
    if x.numblocks[0] == 1 and x.numblocks[1] == 1:
        return x.map_blocks(
            _velto_native.local_correlation,
            drop_axis=2,
            chunks=image_chunks,
            dtype=np.float32,
            meta=meta,
        )
    grid = x.numblocks[:2]
    token = tokenize(x)
    pieces_name = "velto-halo-pieces-" + token
    name = "velto-local-correlation-" + token
    layer = {}
    for i in range(grid[0]):
        for j in range(grid[1]):
            layer[(pieces_name, i, j)] = (_halo_pieces, (x.name, i, j, 0), i, j, grid)
    for i in range(grid[0]):
        for j in range(grid[1]):
            neighbours = [
                (pieces_name, i + dr, j + dc)
                if 0 <= i + dr < grid[0] and 0 <= j + dc < grid[1]
                else None
                for dr, dc in _NEIGHBOURS
            ]
            layer[(name, i, j)] = (
                _local_correlation_with_halo,
                (x.name, i, j, 0),
                neighbours,
                i,
                j,
                grid,
            )
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[x])
    return da.Array(graph, name, chunks=image_chunks, dtype=np.float32, meta=meta)


def half_sample_mode(movie, *, rechunk_time: str = "warn") -> da.Array:
    """Lazy half-sample-mode image of an (H, W, T) Dask movie: a float32 (H, W) Dask
    array, bit-identical to ``velto_native.half_sample_mode`` on the whole movie."""
    x = prepare_movie(movie, rechunk_time=rechunk_time, name="half_sample_mode", _stacklevel=3)
    return x.map_blocks(
        _velto_native.half_sample_mode,
        drop_axis=2,
        chunks=(x.chunks[0], x.chunks[1]),
        dtype=np.float32,
        meta=np.empty((0, 0), dtype=np.float32),
    )


def _ljung_box_block(block, n_exclude, max_lag):
    return _velto_native.ljung_box_q_statistic(block, n_exclude, max_lag)


def ljung_box_q_statistic(movie, n_exclude, max_lag, *, rechunk_time: str = "warn") -> da.Array:
    """Lazy Ljung-Box Q image of an (H, W, T) Dask movie over the lags n_exclude + 1
    through max_lag: a float64 (H, W) Dask array, bit-identical to
    ``velto_native.ljung_box_q_statistic`` on the whole movie."""
    # The module checks the lag arguments now, on an empty trace, so that a bad value
    # raises here and not in every task at compute time.
    _velto_native.ljung_box_q_statistic(np.empty((1, 1, 0)), n_exclude, max_lag)
    x = prepare_movie(movie, rechunk_time=rechunk_time, name="ljung_box_q_statistic", _stacklevel=3)
    return x.map_blocks(
        _ljung_box_block,
        drop_axis=2,
        chunks=(x.chunks[0], x.chunks[1]),
        dtype=np.float64,
        meta=np.empty((0, 0), dtype=np.float64),
        n_exclude=int(n_exclude),
        max_lag=int(max_lag),
    )


# ---------------------------------------------------------------------------
# Many traces.


def _oasis_block(block, g, lam, s_min, threads):
    out = np.empty((2, *block.shape), dtype=np.float64)
    traces = np.ascontiguousarray(block, dtype=np.float64)
    n = traces.shape[0]
    params = _traces.per_trace_parameters(g, lam, s_min, n)
    _traces.deconvolve_into(traces, *params, out[0], out[1], threads)
    return out


def oasis_ar1_many(traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None):
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``.

    `g`, `lam` and `s_min` are each a scalar shared by all traces or N values (a
    sequence, NumPy or Dask array), one per trace. Returns ``(c, s)``, the fitted
    traces and event trains as float64 (N, T) arrays whose row i is exactly
    ``oasis_ar1(traces[i], g[i], lam[i], s_min[i])``: NumPy arrays computed now for
    NumPy input (see ``velto_native.traces.oasis_ar1_many``), lazy Dask arrays for
    Dask input, whose tasks (one per block of rows) run their calls on `threads`
    threads (default: one per core). Compute c and s together (``dask.compute(c,
    s)``) so that each block is deconvolved once.
    """
    if not isinstance(traces, da.Array):
        if any(isinstance(p, da.Array) for p in (g, lam, s_min)):
            traces = da.from_array(np.asarray(traces))
        else:
            return _traces.oasis_ar1_many(traces, g, lam, s_min, threads=threads)
    if traces.ndim != 2:
        raise ValueError(f"expected an (N, T) array of traces, got shape {traces.shape}")
    if traces.numblocks[1] > 1:
        traces = traces.rechunk({1: -1})  # each trace whole in one task
    n = traces.shape[0]

    args = []
    for name, value in (("g", g), ("lam", lam), ("s_min", s_min)):
        if isinstance(value, da.Array):
            column = value.reshape(-1, 1) if value.ndim == 1 else value
            if column.shape != (n, 1):
                raise ValueError(
                    f"{name}: expected a scalar or {n} values, got shape {value.shape}"
                )
            args.append(column.rechunk((traces.chunks[0], 1)))
            continue
        array = np.asarray(value, dtype=np.float64)
        if array.ndim == 0:
            args.append(float(array))
            continue
        column = _traces._per_trace(name, array, n).reshape(-1, 1)
        args.append(da.from_array(column, chunks=(traces.chunks[0], 1)))

    both = da.map_blocks(
        _oasis_block,
        traces,
        *args,
        threads=threads,
        new_axis=0,
        chunks=((2,), traces.chunks[0], traces.chunks[1]),
        dtype=np.float64,
        meta=np.empty((0, 0, 0), dtype=np.float64),
    )
    return both[0], both[1]
