"""Which reader opens a path: one table, one row per file kind.

A row says which suffixes name the kind, the function that opens a path of it,
the optional module it needs (and the extra that installs it), and the options
only that kind takes. Adding a file format is adding a row (and its reader
module); `open_path` does the rest: it checks the path, the extra and the
options the same way for every kind, before anything is read.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .files import check_file_type
from .rules import BadArgument, MovieError, natural_key
from .stored import StoredMovie

__all__ = [
    "READERS",
    "RAW_SUFFIXES",
    "TIFF_SUFFIXES",
    "MissingExtraError",
    "Reader",
    "file_kind",
    "open_path",
]

TIFF_SUFFIXES = (".tif", ".tiff", ".btf", ".tf8")
HDF5_SUFFIXES = (".h5", ".hdf5", ".hdf", ".nwb")
RAW_SUFFIXES = (".bin", ".raw", ".dat")
_TIFF_OPTIONS = ("channel", "plane", "channels", "planes")

Options = dict[str, Any]


class MissingExtraError(ImportError):
    """An optional package a file kind needs is not installed."""


@dataclass(frozen=True)
class Reader:
    """How one kind of file is opened."""

    suffixes: tuple[str, ...]  # lower case, with the dot
    open: Callable[[Path, Options], StoredMovie]
    needs: str | None = None  # the optional module it imports
    extra: str = "dask"  # the extra of velto-native that installs it
    options: tuple[str, ...] = ()  # the options only this kind (of those here) takes


def _open_npy(path: Path, options: Options) -> StoredMovie:
    from .mapped import open_npy

    return open_npy(path, options.get("time_axis"), options.get("allow_short", False))


def _open_raw(path: Path, options: Options) -> StoredMovie:
    from .mapped import open_raw

    shape, dtype = options.get("shape"), options.get("dtype")
    short = options.get("allow_short", False)
    return open_raw(path, shape, dtype, short, options.get("time_axis"))


def _open_tiff(path: Path, options: Options) -> StoredMovie:
    from .tiff import TiffMovie

    return TiffMovie(
        path,
        options.get("channel"),
        options.get("plane"),
        options.get("allow_short", False),
        channels=options.get("channels"),
        planes=options.get("planes"),
        time_axis=options.get("time_axis"),
    )


def _open_hdf5(path: Path, options: Options) -> StoredMovie:
    from .chunked_stores import Hdf5Movie

    return Hdf5Movie(
        path, options.get("dataset"), options.get("time_axis"), options.get("fill_missing", False)
    )


def _open_zarr(path: Path, options: Options) -> StoredMovie:
    from .chunked_stores import ZarrMovie

    return ZarrMovie(path, options.get("time_axis"), options.get("fill_missing", False))


def _folder_files(folder: Path) -> list[Path]:
    """The folder's TIFF files in natural order (f_2 before f_10), names that tie
    in it (f_2, f_02) by their full names: never in the order of the listing."""
    files = [p for p in folder.iterdir() if p.suffix.lower() in (".tif", ".tiff")]
    if not files:
        raise MovieError(f"{folder}: the folder holds no .tif or .tiff file")
    return sorted(files, key=natural_key)


def _open_folder(path: Path, options: Options) -> StoredMovie:
    return join([open_path(p, options) for p in _folder_files(path)])


# File kind -> reader. A path is of the first kind one of whose suffixes it has
# (a raw `shape` makes any path raw); a folder without Zarr metadata is a folder
# of TIFFs, any other path without a known suffix a Zarr store.
READERS: dict[str, Reader] = {
    "npy": Reader((".npy",), _open_npy),
    "tiff": Reader(TIFF_SUFFIXES, _open_tiff, "tifffile", options=_TIFF_OPTIONS),
    "hdf5": Reader(HDF5_SUFFIXES, _open_hdf5, "h5py", options=("dataset",)),
    "raw": Reader(RAW_SUFFIXES, _open_raw),
    "zarr": Reader((".zarr",), _open_zarr, "zarr"),
    "folder": Reader((), _open_folder, "tifffile", options=_TIFF_OPTIONS),
}

# Every option that only some kinds take, in the order they are checked.
_KIND_OPTIONS = tuple(dict.fromkeys(o for reader in READERS.values() for o in reader.options))


def file_kind(path: Path, *, raw: bool = False) -> str:
    """The kind of `path`: a key of READERS ('npy', 'tiff', 'hdf5', 'raw', 'zarr'
    or 'folder', a folder of TIFFs)."""
    if raw:
        return "raw"
    suffix = path.suffix.lower()
    for kind, reader in READERS.items():
        if suffix in reader.suffixes:
            return kind
    if path.is_dir() and not _is_zarr(path):
        return "folder"
    return "zarr"


def _is_zarr(path: Path) -> bool:
    return any((path / name).exists() for name in (".zarray", "zarr.json", ".zgroup"))


def _require(reader: Reader, path: Path) -> None:
    if reader.needs is None:
        return
    try:
        __import__(reader.needs)
    except ImportError:
        raise MissingExtraError(
            f"reading {path} needs {reader.needs}: pip install 'velto-native[{reader.extra}]'"
        ) from None


def _check_options_apply(kind: str, path: Path, options: Options) -> None:
    for option in _KIND_OPTIONS:
        if options.get(option) is not None and option not in READERS[kind].options:
            raise BadArgument(f"{path}: --{option} does not apply to a {kind} file")


def open_path(path: Path, options: Options) -> StoredMovie:
    """The movie at `path`, opened by the reader of its kind once the path, the
    extra the kind needs and the options are checked."""
    kind = file_kind(path, raw=options.get("shape") is not None)
    try:
        exists = path.exists()
    except OSError as exc:  # a symbolic link loop, a name too long
        raise MovieError(f"{path}: {exc.strerror or exc}") from None
    if not exists and path.is_symlink():
        raise MovieError(f"{path}: a symbolic link to nothing, or a loop of links")
    if not exists:
        raise FileNotFoundError(f"no such file: {path}")
    check_file_type(path)
    reader = READERS[kind]
    _require(reader, path)
    _check_options_apply(kind, path, options)
    return reader.open(path, options)


def join(parts: list[StoredMovie]) -> StoredMovie:
    """The parts joined along time in the order given (one part is itself)."""
    if len(parts) == 1:
        return parts[0]
    from .joined import JoinedMovie

    return JoinedMovie(parts)
