"""Input files as the readers may meet them on a shared machine.

- Only regular files and folders are read: a named pipe, a socket or a device
  given as a movie (or found among the files a folder or Zarr store is read
  from) is refused at once, never opened, since reading it could block forever.
- Samples are read with plain reads, never through a memory map: a file that
  shrinks while it is read then gives a one-line error, not a SIGBUS that kills
  the process.
- `input_files` records what each input file was (device, inode, size, time of
  change) so that a run can tell, at its end, whether any of them changed.
"""

from __future__ import annotations

import math
import mmap
import os
import stat
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._checks import shown
from .rules import BadArgument, MovieError

__all__ = [
    "InputFile",
    "changed_files",
    "check_file_type",
    "input_files",
    "read_block",
    "reading_buffer",
]

# Largest single read: a Ctrl-C between two reads is seen at once.
_READ_BYTES = 64 << 20
# Blocks from this size on are read into memory of their own (reading_buffer).
_OWN_MAPPING_BYTES = 64 << 20


def _special_kind(mode: int) -> str | None:
    """What a file that is neither a regular file nor a folder is, else None."""
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return None
    if stat.S_ISFIFO(mode):
        return "a named pipe (FIFO)"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    return "not a regular file"


def _refuse(path, kind: str) -> BadArgument:
    return BadArgument(f"{shown(path)} is {kind}, not a file: refused (reading it could block)")


def check_file_type(path) -> None:
    """BadArgument when `path` (links followed) exists and is neither a regular
    file nor a folder. A path that cannot be looked at is left to the reader."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    kind = _special_kind(mode)
    if kind is not None:
        raise _refuse(path, kind)


@dataclass(frozen=True)
class InputFile:
    """One file a run reads: its path and what it was when the run began."""

    path: str
    device: int
    inode: int
    size: int
    changed_ns: int
    # The link itself when the path is a symbolic link: (device, inode).
    link: tuple[int, int] | None = None

    @property
    def identities(self) -> set[tuple[int, int]]:
        """(device, inode) of the file and of the link naming it, if any."""
        return {(self.device, self.inode)} | ({self.link} if self.link else set())


def _input_file(path: str, status: os.stat_result) -> InputFile:
    link = os.lstat(path)
    return InputFile(
        path,
        status.st_dev,
        status.st_ino,
        status.st_size,
        status.st_mtime_ns,
        (link.st_dev, link.st_ino) if stat.S_ISLNK(link.st_mode) else None,
    )


def _zarr_special_files(folder: str) -> None:
    """Refuses a store holding anything but files and folders (links followed)."""
    for root, folders, files in os.walk(folder):
        for name in files + folders:
            path = os.path.join(root, name)
            try:
                kind = _special_kind(os.stat(path).st_mode)
            except OSError:
                continue  # a dangling link: the reader says what is missing
            if kind is not None:
                raise _refuse(path, kind)


def input_files(paths) -> list[InputFile]:
    """The files the readers will open for these movie paths, checked and recorded.

    A regular file is itself; a folder of TIFFs its TIFF files; a Zarr store is
    only searched for special files (its chunks are many and never harmed).
    Paths that do not exist are left to the reader, which names them.

    Raises
    ------
    BadArgument
        A path, or a file of a folder or store, that is a named pipe, a socket
        or a device.
    """
    from .readers import TIFF_SUFFIXES, file_kind  # the readers open files through this module

    found: list[InputFile] = []
    for path in map(os.fspath, paths):
        try:
            status = os.stat(path)
        except OSError:
            continue
        kind = _special_kind(status.st_mode)
        if kind is not None:
            raise _refuse(path, kind)
        if stat.S_ISREG(status.st_mode):
            found.append(_input_file(path, status))
        elif file_kind(Path(path)) != "folder":
            _zarr_special_files(path)
        else:
            for entry in sorted(os.scandir(path), key=lambda e: e.name):
                if not entry.name.lower().endswith(TIFF_SUFFIXES):
                    continue
                try:
                    member = os.stat(entry.path)
                except OSError:
                    continue
                kind = _special_kind(member.st_mode)
                if kind is not None:
                    raise _refuse(entry.path, kind)
                if stat.S_ISREG(member.st_mode):
                    found.append(_input_file(entry.path, member))
    return found


def changed_files(files: list[InputFile]) -> list[str]:
    """The paths among `files` that are gone or are no longer what they were (another
    file, another size, written since)."""
    gone = []
    for file in files:
        try:
            now = os.stat(file.path)
        except OSError:
            gone.append(file.path)
            continue
        if (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns) != (
            file.device,
            file.inode,
            file.size,
            file.changed_ns,
        ):
            gone.append(file.path)
    return gone


def _read_exactly(fd: int, buffer: memoryview, position: int, path) -> None:
    """Fills `buffer` from byte `position` of the file, in reads of at most
    _READ_BYTES; MovieError if the file ends first."""
    done = 0
    while done < len(buffer):
        count = os.preadv(fd, [buffer[done : done + _READ_BYTES]], position + done)
        if count == 0:
            size = os.fstat(fd).st_size
            raise MovieError(
                f"{shown(path)} ended at byte {position + done} while being read (it holds "
                f"{size} bytes now): the file changed during the run"
            )
        done += count


def reading_buffer(shape: tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    """An array to read into. A large one gets a private anonymous mapping of
    ordinary pages: NumPy asks the kernel for huge pages, which on a machine short
    of free memory makes it compact memory first, at several times the cost of
    the read itself (0.6 to 2.4 s of processor time for 786 MB, against 0.3)."""
    count = math.prod(shape)
    if count * dtype.itemsize < _OWN_MAPPING_BYTES:
        return np.empty(shape, dtype)
    memory = mmap.mmap(-1, count * dtype.itemsize, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    return np.frombuffer(memory, dtype, count).reshape(shape)


def _indices(key, shape) -> tuple[list[np.ndarray], list[bool]]:
    """Each axis's selected indices, and whether an integer key drops the axis."""
    key = key if isinstance(key, tuple) else (key,)
    key = key + (slice(None),) * (len(shape) - len(key))
    selected, dropped = [], []
    for k, n in zip(key, shape, strict=True):
        chosen = np.arange(n)[k]
        dropped.append(np.ndim(chosen) == 0)
        selected.append(np.atleast_1d(chosen))
    return selected, dropped


def _runs_whole(indices: np.ndarray, n: int) -> bool:
    return len(indices) == n and bool(np.all(indices == np.arange(n)))


def _consecutive(indices: np.ndarray) -> bool:
    return len(indices) > 0 and bool(np.all(np.diff(indices) == 1))


def read_block(path, offset: int, shape, dtype, order: str = "C", key=()) -> np.ndarray:
    """A new array holding ``stored[key]``, where `stored` is the 3-D array of
    `shape` and `dtype` at byte `offset` of the file, in C or Fortran `order`.

    Read with plain reads, never a memory map: a file that shrinks while it is
    read gives a MovieError rather than a crash. Each plane of the first stored
    axis is read once, from its first selected row to its last. The block comes
    back in native byte order, whatever `dtype`'s.
    """
    dtype = np.dtype(dtype)
    shape = tuple(int(n) for n in shape)
    selected, dropped = _indices(key, shape)
    if order == "F":  # the same bytes as the C-order array of the reversed shape
        block = read_block(path, offset, shape[::-1], dtype, "C", tuple(selected[::-1]))
        return block.T[tuple(0 if d else slice(None) for d in dropped)]
    out = reading_buffer(tuple(len(s) for s in selected), dtype)
    if out.size:
        planes, rows, columns = selected
        row_bytes = shape[2] * dtype.itemsize
        plane_bytes = shape[1] * row_bytes
        whole_columns = _runs_whole(columns, shape[2])
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        except FileNotFoundError:  # its header was read: it went away since
            raise MovieError(f"{shown(path)} went away while it was read") from None
        try:
            kind = _special_kind(os.fstat(fd).st_mode)
            if kind is not None:
                raise _refuse(path, kind)
            if whole_columns and _runs_whole(rows, shape[1]) and _consecutive(planes):
                start = offset + int(planes[0]) * plane_bytes
                _read_exactly(fd, memoryview(out.reshape(-1).view(np.uint8)), start, path)
            else:
                first, last = int(rows.min()), int(rows.max()) + 1
                direct = whole_columns and _consecutive(rows)
                span = None if direct else np.empty((last - first, shape[2]), dtype)
                for k, plane in enumerate(planes):
                    target = out[k] if direct else span
                    start = offset + int(plane) * plane_bytes + first * row_bytes
                    _read_exactly(fd, memoryview(target.reshape(-1).view(np.uint8)), start, path)
                    if not direct:
                        out[k] = span[np.ix_(rows - first, columns)]
        finally:
            os.close(fd)
    if not dtype.isnative:
        out = out.byteswap(inplace=True).view(dtype.newbyteorder("="))
    return out[tuple(0 if d else slice(None) for d in dropped)]
