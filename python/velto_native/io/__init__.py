"""Reading movies as labs store them, without loading them.

`open_source` opens a file, a folder of TIFFs, a list of files or an array as a
`StoredMovie` (its own layout, read piecewise); `open_movie` returns it as a lazy
(H, W, T) Dask array. Every reader checks what the file declares against what it
holds before anything is allocated: every frame is accounted for.

Formats: ``.npy`` (read with plain reads, never a memory map), TIFF (tifffile;
pages hold the frames), HDF5 and NWB (h5py), Zarr v2 and v3 (OME-NGFF images
included), raw binary (``.bin``/``.raw``/``.dat`` with `shape` and `dtype`, time
first, C order). A path that is a named pipe, a socket or a device is refused
unopened (`files.check_file_type`).

Where time is comes from evidence only (`rules.settle_layout`): what the file
says (TIFF pages, NWB series, HDF5 dimension labels or scales, Zarr dimension
names, OME-NGFF axes, a raw file's `shape`), then the caller's `time_axis`, then
the shape when one end axis is at least 4 times each other one; otherwise the
reader stops. Samples come back in native byte order whatever the file's.
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np

from .._checks import positive_size
from .readers import MissingExtraError, join, open_path
from .rules import (
    DEFAULT_CHUNK_MB,
    IN_MEMORY_LIMIT_BYTES,
    BadArgument,
    MovieError,
    band_chunks,
    check_fits_memory,
    settle_time_axis,
)
from .stored import StoredMovie

__all__ = [
    "DEFAULT_CHUNK_MB",
    "IN_MEMORY_LIMIT_BYTES",
    "BadArgument",
    "MissingExtraError",
    "MovieError",
    "StoredMovie",
    "check_fits_memory",
    "open_movie",
    "open_source",
    "settle_time_axis",
    "to_dask",
]


def _check_counts(options: dict) -> None:
    """`channel` and `plane` of 0 or more, `channels` and `planes` of 1 or more."""
    for option, least in (("channel", 0), ("plane", 0), ("channels", 1), ("planes", 1)):
        value = options.get(option)
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, int | np.integer):
            raise BadArgument(f"--{option} must be an integer, got {value!r}")
        if value < least:
            raise BadArgument(f"--{option} must be {least} or more, got {value}")
        options[option] = int(value)


def open_source(
    source,
    *,
    time_axis=None,
    channel: int | None = None,
    plane: int | None = None,
    channels: int | None = None,
    planes: int | None = None,
    dataset: str | None = None,
    shape=None,
    dtype=None,
    allow_short: bool = False,
    fill_missing: bool = False,
) -> StoredMovie:
    """Opens `source` as a `StoredMovie`, reading headers only.

    Parameters
    ----------
    source : path, list of paths, NumPy array or Zarr array
        A ``.npy``, TIFF, HDF5/NWB, raw or Zarr path (an OME-NGFF image: its
        full resolution); a folder of TIFFs (joined along time in natural order,
        f_2 before f_10, ties by full name); several paths (joined in the order
        given); or an array.
    time_axis : {'first', 'last', None}
        Where time is, when the file does not say: what the file says decides
        (TIFF pages, NWB series, HDF5 dimension labels or scales, Zarr dimension
        names, OME-NGFF axes, a raw file's shape), and a `time_axis` against it
        is an error. None: the shape decides when one end axis is at least 4
        times each other one, else `BadArgument`.
    channel, plane : int, optional
        The channel and plane of a TIFF file to read: along its 'C' and 'Z' axes,
        or of the pages as `channels` and `planes` interleave them.
    channels, planes : int, optional
        How a TIFF file's pages interleave, whatever its metadata says: page
        ``(t*planes + z)*channels + c`` is channel c of plane z of frame t.
        ``channels=1`` alone means every page is a frame. A page count that is
        not a multiple of ``channels*planes`` is an error unless `allow_short`.
    dataset : str, optional
        The dataset of an HDF5 file; default: its only 3-D dataset.
    shape, dtype : optional
        A raw binary movie's (T, H, W) and sample type.
    allow_short : bool
        Accept a file holding fewer whole frames than it declares (cut short, a
        broken TIFF page chain, pages missing): use the complete frames before
        the first that is not; the movie's `notes` say how many.
    fill_missing : bool
        Accept Zarr/HDF5 chunks absent on disk as the fill value.

    Returns
    -------
    StoredMovie
        The movie in its stored layout (`source` itself if it is one), read
        piecewise by indexing; its `time_axis` (0 or 2) says where time is.

    Raises
    ------
    FileNotFoundError
        A path that does not exist.
    MovieError
        A file that cannot be read as a movie, or whose header and size do not
        agree; an empty list of paths; files that do not join (different frame
        shapes or dtypes); a source that is not 3-D. Its subclass `BadArgument`:
        an option that does not fit the source (a `channel` of a file without
        channels, a `time_axis` against what the file says, a time axis that
        nothing decides, no `dataset` for an HDF5 file with several 3-D
        datasets), or a path that is a named pipe, a socket or a device
        (refused unopened: reading it could block).
    MissingExtraError
        The optional package the file kind needs (tifffile, h5py, zarr) is not
        installed.
    TypeError
        A source of another type.

    Examples
    --------
    >>> import numpy as np
    >>> from velto_native.io import open_source
    >>> stored = open_source(np.zeros((200, 32, 48), np.uint16))  # (T, H, W): 200 >= 4 x 48
    >>> stored.shape, stored.time_axis, stored.frame_shape
    ((200, 32, 48), 0, (32, 48))
    >>> stored.layout_source
    'the shape (200, 32, 48): its first axis is at least 4 times each other one'
    >>> stored = open_source(np.zeros((100, 128, 160), np.uint16))  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    velto_native.io.rules.BadArgument: the array: cannot tell which axis ... is time ...
    >>> stored = open_source(["run_1.tif", "run_2.tif"])  # joined in this order  # doctest: +SKIP
    >>> stored = open_source("two_channels.tif", channels=2, channel=1)  # doctest: +SKIP
    >>> stored = open_source("movie.raw", shape=(1000, 512, 512), dtype="int16")  # doctest: +SKIP
    """
    options = dict(
        time_axis=time_axis,
        channel=channel,
        plane=plane,
        channels=channels,
        planes=planes,
        dataset=dataset,
        shape=shape,
        dtype=dtype,
        allow_short=allow_short,
        fill_missing=fill_missing,
    )
    if isinstance(source, StoredMovie):
        return source
    _check_counts(options)
    if isinstance(source, str | os.PathLike):
        return open_path(Path(source), options)
    if isinstance(source, list | tuple):
        if not source:
            raise MovieError("no movie files given")
        return join([open_path(Path(p), options) for p in source])
    if isinstance(source, np.ndarray):
        from .joined import ArrayMovie

        return ArrayMovie(source, time_axis)
    if hasattr(source, "shape") and hasattr(source, "dtype") and hasattr(source, "chunks"):
        from .chunked_stores import ZarrMovie

        return ZarrMovie(source, time_axis, fill_missing)
    raise TypeError(f"cannot open a movie from {type(source).__name__}")


class _TimeLastView:
    """A time-first stored movie seen as (H, W, T): each read returns the block the
    movie gives, with its axes swapped as a view. Dask's own transpose copies
    every block; this one leaves the frames contiguous for the kernels."""

    ndim = 3

    def __init__(self, movie: StoredMovie) -> None:
        self.movie = movie
        t, h, w = movie.shape
        self.shape = (h, w, t)
        self.dtype = movie.dtype

    def __dask_tokenize__(self):
        return ("time-last", self.movie.__dask_tokenize__())

    def __getitem__(self, key) -> np.ndarray:
        if not isinstance(key, tuple):
            key = (key,)
        rows, cols, frames = key + (slice(None),) * (3 - len(key))
        return np.moveaxis(self.movie[frames, rows, cols], 0, -1)


def to_dask(movie: StoredMovie, chunk_mb: float = DEFAULT_CHUNK_MB):
    """The stored movie as a lazy (H, W, T) Dask array.

    The chunks of a chunked Zarr or HDF5 store are kept (a time axis split in
    them is joined later, by the projections); other movies are cut into
    full-width row bands of about `chunk_mb` MB (whole strips of a TIFF), or
    into pieces of single rows when one row is larger, with time in one chunk.
    Blocks of a time-first movie are views of the frames as read, time last, not
    copies. Nothing is read until the array is computed.

    Parameters
    ----------
    movie : StoredMovie
        A movie from `open_source`.
    chunk_mb : float, default DEFAULT_CHUNK_MB
        Target size of a block in MB (10**6 bytes).

    Returns
    -------
    dask.array.Array
        The (H, W, T) movie, of the stored dtype.

    Raises
    ------
    ValueError
        `chunk_mb` not a finite number > 0.

    Examples
    --------
    >>> import numpy as np
    >>> from velto_native.io import open_source, to_dask
    >>> stored = open_source(np.zeros((100, 32, 48), np.uint16), time_axis="first")
    >>> to_dask(stored, chunk_mb=0.1).chunks  # 10 rows of 48 x 100 samples of 2 bytes
    ((10, 10, 10, 2), (48,), (100,))
    """
    import dask.array as da

    chunk_mb = positive_size("chunk_mb", chunk_mb)
    chunks = getattr(movie, "chunks", None)
    if chunks is None:
        h, w = movie.frame_shape
        rows, cols = band_chunks((h, w), movie.frames, movie.dtype.itemsize, chunk_mb)
        step = movie.band_rows()
        rows = max(step, rows // step * step) if rows < h else rows
        chunks = (movie.frames, rows, cols) if movie.time_axis == 0 else (rows, cols, movie.frames)
    chunks = tuple(max(1, c) for c in chunks)
    source = movie
    if movie.time_axis == 0:
        source = _TimeLastView(movie)
        chunks = (chunks[1], chunks[2], chunks[0])
    meta = np.empty((0, 0, 0), dtype=movie.dtype)
    array = da.from_array(source, chunks=chunks, asarray=False, meta=meta, name=_name(source))
    _LAYOUTS[array.name] = movie.time_axis
    while len(_LAYOUTS) > _LAYOUTS_KEPT:
        del _LAYOUTS[next(iter(_LAYOUTS))]
    return array


# The stored layout of the arrays to_dask made lately, by Dask name: what the
# advice of a warning about their chunks is written in.
_LAYOUTS: dict[str, int] = {}
_LAYOUTS_KEPT = 256


def stored_layout(array) -> int | None:
    """Where time is (0 or 2) in the file a Dask array of `to_dask` was opened
    from, or None for an array from elsewhere."""
    return _LAYOUTS.get(getattr(array, "name", None))


def _name(movie) -> str:
    from dask.base import tokenize

    return "velto-movie-" + tokenize(movie.__dask_tokenize__())


def open_movie(source, *, time_axis=None, chunk_mb: float | None = None, **options):
    """Opens a movie as a lazy (H, W, T) Dask array, without reading its samples.

    A time-first source is a lazy transpose of its blocks: the projections of
    ``velto_native.dask`` read such blocks as they are, with no copy.

    Parameters
    ----------
    source : path, list of paths, NumPy array, Zarr array, StoredMovie or dask.array.Array
        What `open_source` opens, or a 3-D Dask array.
    time_axis : {'first', 'last', None}, default None
        Where time is, as in `open_source`: what the file says decides, then
        `time_axis`, then the shape when one end axis is at least 4 times each
        other one. A Dask array says nothing itself; a time-first one is
        transposed lazily.
    chunk_mb : float or None, default None
        Target block size in MB, as in `to_dask`; a Dask array keeps its chunks.
        None: 128 (``DEFAULT_CHUNK_MB``), or, with a distributed client whose
        workers have a memory limit, the largest size whose blocks fit in the
        smallest worker (0.15 x its limit - 50 MB, at most 128; see
        ``velto_native.dask.prepare_movie``).
    **options
        The other keyword options of `open_source` (`channel`, `plane`,
        `channels`, `planes`, `dataset`, `shape`, `dtype`, `allow_short`,
        `fill_missing`); ignored for a Dask array.

    Returns
    -------
    dask.array.Array
        The (H, W, T) movie, of the stored dtype.

    Raises
    ------
    ValueError
        `chunk_mb` not a finite number > 0, or a Dask array that is not 3-D.
    FileNotFoundError, MovieError, MissingExtraError, TypeError
        As `open_source`, for a Dask array too (`BadArgument`, a `MovieError`, for
        a `time_axis` that is not 'first' or 'last', or none where the shape does
        not decide).

    Examples
    --------
    >>> import numpy as np
    >>> from velto_native.io import open_movie
    >>> movie = open_movie(np.zeros((200, 32, 48), np.uint16))  # (T, H, W): 200 >= 4 x 48
    >>> movie.shape, movie.dtype
    ((32, 48, 200), dtype('uint16'))
    >>> movie = open_movie("session.tif")  # doctest: +SKIP
    >>> movie = open_movie("session.h5", dataset="imaging/frames")  # doctest: +SKIP
    """
    import dask.array as da

    from .._workers import resolve_chunk_mb

    if chunk_mb is not None:
        chunk_mb = positive_size("chunk_mb", chunk_mb)
    if isinstance(source, da.Array):
        if source.ndim != 3:
            raise ValueError(f"expected a (H, W, T) movie, got an array of shape {source.shape}")
        axis = settle_time_axis(source.shape, time_axis, "the Dask array")
        return source.transpose(1, 2, 0) if axis == 0 else source
    stored = open_source(source, time_axis=time_axis, **options)
    if getattr(stored, "chunks", None) is not None:  # a chunked store keeps its chunks
        return to_dask(stored)
    return to_dask(stored, resolve_chunk_mb(chunk_mb, "open_movie")[0])
