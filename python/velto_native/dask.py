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
- ``open_movie`` (from ``velto_native.io``) opens a movie as users store it,
  without loading it; a time-first (T, H, W) source is a lazy transposed view, and
  each task reads its block time first as it is, integer samples included: no
  transposing or converting copy.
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

import functools
import math
import os
import shutil
import tempfile
import warnings

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _checks, _workers
from . import projections as _projections
from . import traces as _traces
from ._checks import positive_size
from .io import open_movie, stored_layout
from .io.rules import band_chunks

__all__ = [
    "TimeRechunkWarning",
    "delta_f_over_f",
    "half_sample_mode",
    "ljung_box_q_statistic",
    "local_correlation",
    "oasis_ar1_many",
    "open_movie",
    "prepare_movie",
    "running_half_sample_mode",
    "summary_images",
]

_RECHUNK_CHOICES = ("warn", "allow", "raise")


class TimeRechunkWarning(UserWarning):
    """A movie's time axis was split into chunks and had to be joined into one."""


# ---------------------------------------------------------------------------
# The movie functions.


def prepare_movie(
    movie,
    *,
    rechunk_time: str = "warn",
    chunk_mb: float | None = None,
    scratch_dir=None,
    name: str = "prepare_movie",
    _stacklevel: int = 2,
) -> da.Array:
    """The movie as the projections take it: an (H, W, T) Dask array with its time
    axis in one chunk and no empty spatial chunks.

    The projections call this themselves; call it once yourself to share one
    prepared movie between several projections.

    A movie split in time is joined into blocks of full rows of about `chunk_mb`
    MB. Where the movie's chunks fit inside such blocks, each block gathers its
    chunks in memory. Where they span more rows (a store chunked in time, whole
    frames per chunk), gathering in memory would hold most of the movie, so the
    movie is written once, time first, into a scratch file in `scratch_dir` and
    each block is read back from it: a task then holds one source chunk or one
    block. The file is deleted when the graphs using it are dropped or Python
    exits; it needs as much free disk as the movie's samples.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie. Anything but a Dask array goes through `open_movie`
        first (a path, a list of paths, a NumPy or Zarr array, a `StoredMovie`),
        with `chunk_mb`.
    rechunk_time : {"warn", "allow", "raise"}, default "warn"
        What to do with a movie split in time: join it with a
        `TimeRechunkWarning` that gives the cost, join it silently, or raise.
    chunk_mb : float or None, default None
        Size of the blocks a movie split in time is joined into, in MB (10**6
        bytes); also the block size `open_movie` cuts files into. None: 128, or,
        with a distributed client whose workers have a memory limit, the
        largest size that fits the smallest worker, at most 128. A worker of
        limit L has about 0.6 L - 200 MB for data (it spills beyond 60 % of its
        limit; its interpreter takes about 200 MB) and holds about four blocks
        at a time plus, while joining, one source chunk; the size chosen leaves
        room for two blocks more,
        ``min(128, (0.6 L - 200 MB - source chunk) / 6)`` (at least 1 MB), given
        in the warning and logged (logger ``velto_native.dask``, INFO): 57.9 MB
        for 1 GB workers and (100, 512, 512) uint16 chunks. A `chunk_mb` given
        that does not fit is refused, with the figures.
    scratch_dir : path or None, default None
        Folder of the scratch file; None: Dask's ``temporary-directory``, else
        the system's temporary folder. Cluster workers must see it.
    name : str, default "prepare_movie"
        The function named at the start of the messages.

    Returns
    -------
    dask.array.Array
        The (H, W, T) movie with the time axis in one chunk.

    Raises
    ------
    ValueError
        `rechunk_time` not one of the three choices, `chunk_mb` not a finite
        number > 0, a movie that is not 3-D or whose shape is not known, a movie
        split in time with ``rechunk_time="raise"``, too little free disk for the
        scratch file, or a worker of the current distributed client whose memory
        limit is below what one task needs (the message gives both figures).
    FileNotFoundError, MovieError, MissingExtraError, TypeError
        As `open_movie`, for a movie that is not a Dask array.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native.dask as vd
    >>> movie = da.zeros((8, 8, 40), dtype=np.float32, chunks=(4, 8, 10))
    >>> vd.prepare_movie(movie, rechunk_time="allow").chunks
    ((8,), (8,), (40,))
    """
    if rechunk_time not in _RECHUNK_CHOICES:
        raise ValueError(f"rechunk_time must be one of {_RECHUNK_CHOICES}, got {rechunk_time!r}")
    chosen = chunk_mb is None
    if not chosen:
        chunk_mb = positive_size("chunk_mb", chunk_mb)
    if not isinstance(movie, da.Array):
        movie = open_movie(movie, chunk_mb=chunk_mb)
    if movie.ndim != 3:
        raise ValueError(f"expected a (H, W, T) array, got shape {movie.shape}")
    if any(math.isnan(extent) for extent in movie.shape):
        raise ValueError(f"{name}: the movie's shape must be known, got {movie.shape}")
    layout = stored_layout(movie)

    # Zero-sized chunks hold no pixels but would stop the halo exchange.
    spatial = {}
    for axis in (0, 1):
        sizes = tuple(c for c in movie.chunks[axis] if c > 0)
        if sizes != movie.chunks[axis]:
            spatial[axis] = sizes or (0,)
    if spatial:
        movie = movie.rechunk(spatial)

    itemsize = movie.dtype.itemsize
    pieces = movie.numblocks[2]
    if pieces <= 1:
        block = max(movie.chunks[0]) * max(movie.chunks[1]) * movie.shape[2] * itemsize
        _check_workers(
            name,
            block,
            0,
            "the movie's own chunks",
            "chunk the movie smaller (open_movie's chunk_mb for a file) or give the workers "
            "more memory",
        )
        return movie
    h, w, frames = movie.shape
    chunk_rows, chunk_cols = max(movie.chunks[0]), max(movie.chunks[1])
    source_bytes = chunk_rows * chunk_cols * max(movie.chunks[2]) * itemsize
    chunk_mb, limit = _workers.resolve_chunk_mb(chunk_mb, name, source_bytes)
    rows, cols = band_chunks((h, w), frames, itemsize, chunk_mb)
    through_disk = cols == w and chunk_rows > rows
    if not through_disk and cols == w and chunk_rows > 1 and rows < h:
        rows = max(chunk_rows, rows // chunk_rows * chunk_rows)
    if not through_disk and cols < w:
        cols = max(chunk_cols, cols // chunk_cols * chunk_cols) if chunk_cols <= cols else cols
    block = min(rows, h) * min(cols, w) * frames * itemsize
    folder = _scratch_folder(scratch_dir) if through_disk else None
    if chosen:
        sizing = f"chunk_mb={chunk_mb:.3g} chosen from the workers' memory limit"
        advice = "give the workers more memory"
    else:
        sizing = f"chunk_mb={chunk_mb:.3g} as given"
        advice = (
            "pass a smaller chunk_mb (or none, to have it chosen from the workers' memory), "
            "or give the workers more memory"
        )
    _check_workers(name, block, source_bytes, sizing, advice)
    message = _rechunk_message(
        name, movie, pieces, rows, cols, block, source_bytes, folder, layout, chunk_mb, limit
    )
    if rechunk_time == "raise":
        raise ValueError(message)
    if through_disk:
        needed = h * w * frames * itemsize
        free = shutil.disk_usage(folder).free
        if needed > free:
            raise ValueError(
                f"{name}: joining the time chunks needs {needed / 1e9:.3g} GB of scratch disk in "
                f"{folder} ({free / 1e9:.3g} GB free) and {(block + source_bytes) / 1e6:.3g} MB "
                "of memory per task: pass scratch_dir= a folder with room"
            )
    if rechunk_time == "warn":
        warnings.warn(message, TimeRechunkWarning, stacklevel=_stacklevel)
    if through_disk:
        from ._dask_scratch import through_scratch

        sizes = tuple(min(rows, h - r) for r in range(0, h, rows))
        joined, _ = through_scratch(movie, sizes, folder)
        return joined
    return movie.rechunk({0: _sizes(h, rows), 1: _sizes(w, cols), 2: -1})


def _sizes(n: int, step: int) -> tuple[int, ...]:
    return tuple(min(step, n - k) for k in range(0, n, step)) or (0,)


def _scratch_folder(scratch_dir) -> str:
    if scratch_dir is not None:
        return os.fspath(scratch_dir)
    return dask.config.get("temporary-directory", None) or tempfile.gettempdir()


def _check_workers(name: str, block: int, source: int, sizing: str, advice: str) -> None:
    """ValueError when a worker of the current distributed client may use less
    memory than its tasks need (see `velto_native._workers`): refused now rather
    than stalling later. `sizing` says where the block size came from, `advice`
    what to do."""
    limit = _workers.worker_memory_limit()
    if limit is None:
        return
    need = _workers.task_need(block, source)
    usable = _workers.data_budget(limit)
    if need > usable:
        raise ValueError(
            f"{name}: a worker needs about {need / 1e6:.0f} MB "
            f"({_workers.BLOCKS_PER_TASK} blocks of {block / 1e6:.3g} MB, {sizing}"
            + (f", and a source chunk of {source / 1e6:.3g} MB" if source else "")
            + f") but the smallest worker may use {limit / 1e6:.0f} MB, of which about "
            f"{max(0, usable) / 1e6:.0f} MB for data: {advice}"
        )


def _advice(layout: int | None, rows: int, w: int) -> str:
    if layout == 0:
        return f"chunks (T, {rows}, {w}) (time first, as it is stored)"
    if layout == 2:
        return f"chunks ({rows}, {w}, T) (time last, as it is stored)"
    return f"chunks (T, {rows}, {w}) for a time-first store, ({rows}, {w}, T) for a time-last one"


def _rechunk_message(
    name, movie, pieces, rows, cols, block, source, folder, layout, chunk_mb, limit
):
    h, w, frames = movie.shape
    nbytes = h * w * frames * movie.dtype.itemsize
    chosen = (
        ""
        if limit is None
        else (f" chosen from the smallest worker's memory limit of {limit / 1e6:.0f} MB")
    )
    head = (
        f"{name}: the movie's time axis is split into {pieces} chunks, but each task needs "
        f"whole traces; it is joined into blocks of {min(rows, h)} x {min(cols, w)} pixels x "
        f"{frames} samples ({block / 1e6:.3g} MB, chunk_mb={chunk_mb:.3g}{chosen}). "
    )
    if folder is not None:
        cost = (
            f"Its chunks span {max(movie.chunks[0])} rows, more than a block, so it is first "
            f"written once, time first, to a scratch file of {nbytes / 1e9:.3g} GB in {folder} "
            f"and read back: {nbytes / 1e9:.3g} GB more written and read, and per task one "
            f"source chunk ({source / 1e6:.3g} MB) or one block in memory. "
        )
    else:
        cost = (
            f"Each task gathers its block from the {pieces} chunks in memory: the block and "
            f"its pieces ({source / 1e6:.3g} MB each) in memory per task, each chunk read once. "
        )
    advice = (
        f"To avoid this, store the movie with time in one chunk: {_advice(layout, rows, w)}; "
        "rechunk_time='allow' accepts it silently."
    )
    return head + cost + advice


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


def _time_first_view(block: np.ndarray) -> np.ndarray | None:
    """The (T, h, w) view of an (h, w, T) block that came from a time-first store
    (a transposed view whose frames are contiguous), else None."""
    view = np.moveaxis(block, -1, 0)
    if view.flags.c_contiguous and not block.flags.c_contiguous:
        return view
    return None


def _call(block: np.ndarray, function, *args) -> np.ndarray:
    """`function` of the package on the block as its memory holds it: a block of a
    time-first store is read time first, with no transposing copy, and integer
    blocks keep their dtype."""
    view = _time_first_view(block)
    if view is not None:
        return function(view, *args, time_axis=0)
    return function(block, *args, time_axis=2)


def _only_block(blocks: list, function, *args) -> np.ndarray:
    """`_call` on the one time chunk of a pixel block, as Dask gives it: not
    concatenated, which would copy it."""
    (block,) = blocks
    return _call(block, function, *args)


def per_block_image(x: da.Array, function, dtype, *args) -> da.Array:
    """The (H, W) image whose block (i, j) is ``function(block, *args, time_axis=..)``
    of the movie's block (i, j): for images whose pixels depend on their own trace
    only. Each block reaches `function` as read (a time-first block stays time
    first), with no copy."""
    return da.blockwise(
        _only_block,
        "ij",
        x,
        "ijt",
        function,
        None,
        *[item for arg in args for item in (arg, None)],
        concatenate=False,
        dtype=dtype,
        meta=np.empty((0, 0), dtype=dtype),
    )


def _local_correlation_with_halo(block, neighbours, i, j, grid, function):
    """The block's image, computed on the block grown by the one-pixel halo its
    neighbours give it (nothing beyond the image border), then trimmed back. The
    grown block keeps the block's layout (time first or last)."""
    top, left = int(i > 0), int(j > 0)
    bottom, right = int(i < grid[0] - 1), int(j < grid[1] - 1)
    h, w, t = block.shape
    size = (top + h + bottom, left + w + right)
    time_first = _time_first_view(block) is not None
    if time_first:
        grown = np.moveaxis(np.empty((t, *size), dtype=block.dtype), 0, -1)
    else:
        grown = np.empty((*size, t), dtype=block.dtype)
    rows = {-1: slice(0, top), 0: slice(top, top + h), 1: slice(top + h, top + h + bottom)}
    cols = {-1: slice(0, left), 0: slice(left, left + w), 1: slice(left + w, left + w + right)}
    grown[rows[0], cols[0]] = block
    for (dr, dc), pieces in zip(_NEIGHBOURS, neighbours, strict=True):
        if pieces is not None:
            # The neighbour at (dr, dc) keyed its piece by where this block lies from it.
            grown[rows[dr], cols[dc]] = pieces[(-dr, -dc)]
    del block
    image = _call(grown, function)
    return np.ascontiguousarray(image[top : top + h, left : left + w])


def local_correlation(
    movie,
    *,
    rechunk_time: str = "warn",
    chunk_mb=None,
    scratch_dir=None,
    detrend=None,
) -> da.Array:
    """Lazy local-correlation image of an (H, W, T) Dask movie, bit-identical to
    ``velto_native.local_correlation`` on the whole movie.

    Each block is computed on itself grown by a one-pixel halo: the adjacent row
    and column (and corner traces) of each neighbouring block, nothing beyond the
    image border. The halo travels as small copies, so a block is freed once its
    own task and its halo copies are done. Each task's call starts up to one
    worker thread per CPU this process may use.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    rechunk_time : {"warn", "allow", "raise"}, default "warn"
        What to do with a movie split in time, as in `prepare_movie`.
    chunk_mb : float or None, default None
        Block size in MB, as in `prepare_movie`.
    scratch_dir : path or None, default None
        Folder of the scratch file a movie split in time may need, as in
        `prepare_movie`.
    detrend : int or None, default None
        If given, a running-baseline window in samples: each pixel's running
        half-sample mode over that many frames is taken off first, as in
        ``velto_native.local_correlation``.

    Returns
    -------
    dask.array.Array
        Lazy float32 (H, W) image, chunked as the movie's pixels; 0 where a pixel
        has no neighbour, zero spread, or a non-finite sample in its
        neighbourhood.

    Raises
    ------
    TypeError
        `detrend` neither None nor an int, or a movie `open_movie` cannot open.
    ValueError
        `detrend` below 1, or as `prepare_movie`.
    FileNotFoundError, MovieError, MissingExtraError
        As `open_movie`, for a movie that is not a Dask array.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native as vn, velto_native.dask as vd
    >>> movie = np.random.default_rng(0).normal(size=(16, 16, 50)).astype(np.float32)
    >>> image = vd.local_correlation(da.from_array(movie, chunks=(8, 5, 50)))
    >>> np.array_equal(image.compute(), vn.local_correlation(movie))
    True
    """
    x = prepare_movie(
        movie,
        rechunk_time=rechunk_time,
        chunk_mb=chunk_mb,
        scratch_dir=scratch_dir,
        name="local_correlation",
        _stacklevel=3,
    )
    image_chunks = (x.chunks[0], x.chunks[1])
    meta = np.empty((0, 0), dtype=np.float32)
    function = _projections.local_correlation
    if _checks.detrend_window(detrend) is not None:  # raises now, not in every task
        function = functools.partial(_projections.local_correlation, detrend=detrend)
    if x.numblocks[0] == 1 and x.numblocks[1] == 1:
        return per_block_image(x, function, np.float32)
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
                function,
            )
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[x])
    return da.Array(graph, name, chunks=image_chunks, dtype=np.float32, meta=meta)


def half_sample_mode(
    movie, *, rechunk_time: str = "warn", chunk_mb=None, scratch_dir=None
) -> da.Array:
    """Lazy half-sample-mode image of an (H, W, T) Dask movie, bit-identical to
    ``velto_native.half_sample_mode`` on the whole movie (lowest window among
    ties).

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    rechunk_time : {"warn", "allow", "raise"}, default "warn"
        What to do with a movie split in time, as in `prepare_movie`.
    chunk_mb : float or None, default None
        Block size in MB, as in `prepare_movie`.
    scratch_dir : path or None, default None
        Folder of the scratch file a movie split in time may need, as in
        `prepare_movie`.

    Returns
    -------
    dask.array.Array
        Lazy float32 (H, W) image, chunked as the movie's pixels; NaN where a
        pixel has no finite sample.

    Raises
    ------
    ValueError
        As `prepare_movie`.
    FileNotFoundError, MovieError, MissingExtraError, TypeError
        As `open_movie`, for a movie that is not a Dask array.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native.dask as vd
    >>> movie = da.from_array(np.float32([1, 2, 2.1, 9]).reshape(1, 1, 4))
    >>> float(vd.half_sample_mode(movie).compute()[0, 0])
    2.049999952316284
    """
    x = prepare_movie(
        movie,
        rechunk_time=rechunk_time,
        chunk_mb=chunk_mb,
        scratch_dir=scratch_dir,
        name="half_sample_mode",
        _stacklevel=3,
    )
    return per_block_image(x, _projections.half_sample_mode, np.float32)


def ljung_box_q_statistic(
    movie,
    n_exclude,
    max_lag,
    *,
    rechunk_time: str = "warn",
    chunk_mb=None,
    scratch_dir=None,
) -> da.Array:
    """Lazy Ljung-Box Q image of an (H, W, T) Dask movie over the lags
    ``n_exclude + 1`` through ``max_lag``, bit-identical to
    ``velto_native.ljung_box_q_statistic`` on the whole movie.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    n_exclude : int
        Leading lags left out; -1 includes lag 0.
    max_lag : int
        The last lag.
    rechunk_time : {"warn", "allow", "raise"}, default "warn"
        What to do with a movie split in time, as in `prepare_movie`.
    chunk_mb : float or None, default None
        Block size in MB, as in `prepare_movie`.
    scratch_dir : path or None, default None
        Folder of the scratch file a movie split in time may need, as in
        `prepare_movie`.

    Returns
    -------
    dask.array.Array
        Lazy float64 (H, W) image, chunked as the movie's pixels; 0 for a trace
        without spread or with a non-finite sample, and for an empty lag range.

    Raises
    ------
    TypeError
        `n_exclude` or `max_lag` not an int, or a movie `open_movie` cannot open.
    ValueError
        `n_exclude` below -1, a lag beyond 32 bits, or as `prepare_movie`.
    FileNotFoundError, MovieError, MissingExtraError
        As `open_movie`, for a movie that is not a Dask array.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native.dask as vd
    >>> movie = da.from_array(np.float64([1, -1, 1, -1]).reshape(1, 1, 4))
    >>> float(vd.ljung_box_q_statistic(movie, 0, 2).compute()[0, 0])
    7.5
    """
    # A bad lag raises here, when the graph is built, not in every task.
    lags = _checks.lags(n_exclude, max_lag)
    x = prepare_movie(
        movie,
        rechunk_time=rechunk_time,
        chunk_mb=chunk_mb,
        scratch_dir=scratch_dir,
        name="ljung_box_q_statistic",
        _stacklevel=3,
    )
    return per_block_image(x, _projections.ljung_box_q_statistic, np.float64, *lags)


# ---------------------------------------------------------------------------
# Running baseline and dF/F: one movie out, chunked as the prepared movie.


def _per_block_movie(block, function, window, step, ties):
    """`function` of one block of whole traces, time last like the block; a block
    of a time-first store is read time first and its result laid out so."""
    view = _time_first_view(block)
    if view is not None:
        out = function(view, window, step=step, time_axis=0, ties=ties)
        return np.moveaxis(out, 0, -1)
    return function(block, window, step=step, time_axis=2, ties=ties)


def _lazy_movie(function, movie, window, step, ties, options, name):
    # Bad arguments raise now, when the graph is built, not in every task.
    _checks.positive_int("window", window)
    if step is not None:
        _checks.positive_int("step", step)
    _checks.tie_rule(ties)
    x = prepare_movie(movie, name=name, _stacklevel=4, **options)
    return x.map_blocks(
        _per_block_movie,
        function,
        window,
        step,
        ties,
        dtype=np.float32,
        meta=np.empty((0, 0, 0), dtype=np.float32),
    )


def running_half_sample_mode(
    movie,
    window,
    *,
    step=1,
    ties="lowest",
    rechunk_time: str = "warn",
    chunk_mb=None,
    scratch_dir=None,
) -> da.Array:
    """Lazy running half-sample mode (F0) of an (H, W, T) Dask movie,
    bit-identical to ``velto_native.running_half_sample_mode`` on the whole movie.

    Every task computes whole traces of its block (the time axis is one chunk,
    as `prepare_movie` makes it), so each pixel's windows are those of the
    in-memory call, edges included.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    window, step, ties
        As in ``velto_native.running_half_sample_mode``.
    rechunk_time, chunk_mb, scratch_dir
        As in `prepare_movie`.

    Returns
    -------
    dask.array.Array
        Lazy float32 (H, W, T) movie, chunked as the prepared movie. Store it
        block by block (``da.to_zarr``, ``da.store`` into a ``np.memmap``) to
        keep memory bounded.

    Raises
    ------
    TypeError, ValueError
        As ``velto_native.running_half_sample_mode``, when the graph is built;
        or as `prepare_movie`.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native as vn, velto_native.dask as vd
    >>> movie = np.random.default_rng(0).normal(size=(6, 5, 40)).astype(np.float32)
    >>> f0 = vd.running_half_sample_mode(da.from_array(movie, chunks=(2, 5, 40)), 9)
    >>> np.array_equal(f0.compute(), vn.running_half_sample_mode(movie, 9))
    True
    """
    from .baseline import running_half_sample_mode as function

    options = dict(rechunk_time=rechunk_time, chunk_mb=chunk_mb, scratch_dir=scratch_dir)
    return _lazy_movie(function, movie, window, step, ties, options, "running_half_sample_mode")


def delta_f_over_f(
    movie,
    window,
    *,
    step=None,
    ties="lowest",
    rechunk_time: str = "warn",
    chunk_mb=None,
    scratch_dir=None,
) -> da.Array:
    """Lazy dF/F of an (H, W, T) Dask movie, bit-identical to
    ``velto_native.delta_f_over_f`` on the whole movie.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    window, step, ties
        As in ``velto_native.delta_f_over_f`` (step None: a tenth of the
        window, at least 1).
    rechunk_time, chunk_mb, scratch_dir
        As in `prepare_movie`.

    Returns
    -------
    dask.array.Array
        Lazy float32 (H, W, T) movie, chunked as the prepared movie; NaN where
        the baseline is not > 0.

    Raises
    ------
    TypeError, ValueError
        As ``velto_native.delta_f_over_f``, when the graph is built; or as
        `prepare_movie`.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask.array as da, numpy as np
    >>> import velto_native as vn, velto_native.dask as vd
    >>> movie = np.random.default_rng(0).uniform(1, 2, size=(6, 5, 40)).astype(np.float32)
    >>> dff = vd.delta_f_over_f(da.from_array(movie, chunks=(3, 2, 40)), 9)
    >>> np.array_equal(dff.compute(), vn.delta_f_over_f(movie, 9), equal_nan=True)
    True
    """
    from .baseline import delta_f_over_f as function

    options = dict(rechunk_time=rechunk_time, chunk_mb=chunk_mb, scratch_dir=scratch_dir)
    return _lazy_movie(function, movie, window, step, ties, options, "delta_f_over_f")


# ---------------------------------------------------------------------------
# Many traces.


def _oasis_block(block, g, lam, s_min, threads):
    out = np.empty((2, *block.shape), dtype=np.float64)
    traces = _traces.as_traces(block)
    n = traces.shape[0]
    params = _traces.per_trace_parameters(g, lam, s_min, n)
    _traces.deconvolve_into(traces, *params, out[0], out[1], threads)
    return out


def oasis_ar1_many(traces, g, lam=0.0, s_min=0.0, *, threads: int | None = None):
    """Deconvolves every row of an (N, T) array of traces with ``oasis_ar1``,
    lazily for Dask input.

    Parameters
    ----------
    traces : array_like or dask.array.Array, shape (N, T)
        The traces, one per row, taken as float64. NumPy input with no Dask
        parameter is deconvolved now, by ``velto_native.traces.oasis_ar1_many``.
        Dask traces split in time are rechunked so that each row is whole in one
        task.
    g, lam, s_min : float or array_like or dask.array.Array
        Each a scalar shared by all traces, or N values (a sequence, NumPy or
        Dask array, shape (N,) or (N, 1)), one per trace: the AR(1) coefficient,
        the sparsity penalty and the smallest event size of ``oasis_ar1``.
    threads : int or None, default None
        Worker threads of each call; None means the CPUs this process may run
        on. The result does not depend on it.

    Returns
    -------
    c, s : numpy.ndarray or dask.array.Array
        The fitted traces and event trains, float64 (N, T): row i is exactly
        ``oasis_ar1(traces[i], g[i], lam[i], s_min[i])``. NumPy arrays for NumPy
        input; for Dask input lazy arrays whose tasks (one per block of rows)
        compute both, so compute them together (``dask.compute(c, s)``) to
        deconvolve each block once.

    Raises
    ------
    TypeError
        A parameter that is not numbers (NumPy input), or `threads` not an int.
    ValueError
        `traces` not 2-D, per-trace values that are not N long, a non-numeric
        parameter with Dask input, or `threads` below 1.
        With Dask input, `threads` is checked when the result is computed.

    Examples
    --------
    >>> import dask, dask.array as da, numpy as np
    >>> import velto_native.dask as vd
    >>> traces = np.array([[0, 1, 0.9, 0.81], [0, 0, 2, 1]])
    >>> c, s = vd.oasis_ar1_many(da.from_array(traces, chunks=(1, 4)), [0.9, 0.5])
    >>> c, s = dask.compute(c, s)
    >>> s.tolist()
    [[0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 2.0, 0.0]]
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
        if np.ndim(value) == 0:
            args.append(_checks.real_number(name, value))
            continue
        column = _traces.per_trace(name, value, n).reshape(-1, 1)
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


def summary_images(movie, names, **options) -> dict[str, da.Array]:
    """Lazy summary images of an (H, W, T) Dask movie, each block read once for
    all of them, bit-identical to ``velto_native.summary_images`` on the whole
    movie for every chunking.

    Each task runs the fused kernel once on one block (grown by a one-pixel halo
    from its neighbours when a correlation image is asked for) and returns all
    the requested images of that block; the images are slices of that one
    result.

    Parameters
    ----------
    movie : dask.array.Array or anything `open_movie` opens
        The (H, W, T) movie; see `prepare_movie`.
    names : str or iterable of str
        The images to compute, any of ``velto_native.images.IMAGE_NAMES``, as in
        ``velto_native.summary_images``.
    **options
        Keyword options, all optional:

        - ``neighbours`` ({8, 4}, default 8): the neighbourhood of
          ``"neighbour_correlation"``;
        - ``n_exclude``, ``max_lag`` (int, default 0 and 20): the lags of
          ``"ljung_box_q_statistic"``;
        - ``threads`` (int or None, default None): worker threads of each task's
          kernel call, None meaning the CPUs this process may run on;
        - ``rechunk_time`` ({"warn", "allow", "raise"}, default "warn"): what
          to do with a movie split in time, as in `prepare_movie`;
        - ``chunk_mb`` (float or None, default None) and ``scratch_dir`` (path or
          None): the block size and scratch folder, as in `prepare_movie`.

    Returns
    -------
    dict of str to dask.array.Array
        One lazy (H, W) image per distinct name, in the order asked for: float32
        except the float64 Ljung-Box Q. Compute them together with
        ``dask.compute(*images.values())``: computing them one by one reads the
        movie again for each.

    Raises
    ------
    TypeError
        Non-integer `neighbours`, `n_exclude`, `max_lag` or `threads`, `names`
        not a str or an iterable, an unknown option, or a movie `open_movie`
        cannot open.
    ValueError
        An unknown image name, `neighbours` other than 4 or 8, `n_exclude`
        below -1, a lag beyond 32 bits, `threads` below 1, or as `prepare_movie`.
    FileNotFoundError, MovieError, MissingExtraError
        As `open_movie`, for a movie that is not a Dask array.

    Warns
    -----
    TimeRechunkWarning
        With ``rechunk_time="warn"``, when the time axis is in several chunks.

    Examples
    --------
    >>> import dask, dask.array as da, numpy as np
    >>> import velto_native.dask as vd
    >>> movie = da.from_array(np.ones((8, 8, 20), np.float32), chunks=(4, 4, 20))
    >>> images = vd.summary_images(movie, ["mean", "neighbour_correlation"])
    >>> mean, correlation = dask.compute(*images.values())
    >>> float(mean[0, 0]), float(correlation[0, 0])
    (1.0, 0.0)
    """
    from ._dask_images import summary_images as lazy_summary_images

    return lazy_summary_images(movie, names, **options)
