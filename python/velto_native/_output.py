"""The main job's output folder: one complete set of images at a time.

    with OutputSet(folder, keep=inputs) as out:   # created, checked writable, locked
        out.add_image("local_correlation", image, "Local correlation", "magma")
        out.add_figure("oasis_ar1", fig)
        out.commit({"input": ..., "shape": ..., "dtype": ..., "parameters": ...})

Every file is first written under a temporary name in the folder and flushed to
disk. `commit` then writes a commit record listing the renames, makes it
durable, and renames the files into place; a job killed during the renames is
completed by the next `OutputSet` on the folder, so the folder never keeps a mix
of two runs. Leaving the `with` block without `commit` (an exception, Ctrl-C)
removes the temporary files and leaves the earlier set as it was. Files listed
in the previous manifest that the new run did not write are removed with the
commit, so the manifest always describes the folder's images; no other file is
touched. A lock file held with `flock` keeps a second job out of the folder
while one runs; the kernel drops the lock when its process dies, so a killed
job never blocks the folder.

The folder may be shared with people who should not be trusted. It is opened
once and every name is looked up in it (a link planted on the way to it later
changes nothing); no name in it is followed when it is a symbolic link: the
lock file is opened with O_NOFOLLOW, temporary files are created exclusively,
renames replace a link rather than what it points to, and the clean-up unlinks
names. Only a manifest and a commit record that this user's job wrote (a
regular file of this user) are acted on, and the clean-up removes an earlier
image only while it is still the file that job wrote (the manifest records
each file's inode, size and time of change). The run's own inputs (`keep`) are
never replaced or removed.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import importlib.util
import json
import os
import secrets
import signal
import stat
import threading
import time
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any, BinaryIO

from ._checks import package_version, shown

MANIFEST = "velto-manifest.json"
LOCK = ".velto-lock"
COMMIT_RECORD = ".velto-commit.json"
TEMP_PREFIX = ".velto-tmp."
IMAGE_SUFFIXES = (".npy", ".png")

_NO_FOLLOW = os.O_NOFOLLOW | os.O_CLOEXEC


class OutputError(Exception):
    """The output folder cannot be used or written; the message is one line."""


class InputAtRisk(OutputError):
    """Writing the run's files would replace or remove one of its inputs."""


def _reason(exc: OSError) -> str:
    return exc.strerror or type(exc).__name__


def _holder_pid(fd: int) -> str:
    """The pid the lock's holder wrote into the lock file. It writes it just after
    taking the lock, so a job that comes in between waits a moment for it."""
    for _ in range(50):
        holder = os.pread(fd, 32, 0).decode(errors="replace").strip()
        if holder.isdigit():
            break
        time.sleep(0.01)
    return holder


class _WriteOnly:
    """A file seen through its write method only. NumPy writes a real file with
    ndarray.tofile, whose failures carry no errno ("n requested and m written");
    through write() a full disk is reported as the OSError it is."""

    def __init__(self, file: BinaryIO) -> None:
        self.write = file.write


def _open_temp(name: str, folder: int) -> BinaryIO:
    """A new file `name` in the open folder, for writing: created exclusively, so
    never through a link (replaced by the tests to inject faults)."""
    return open(
        os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NO_FOLLOW, 0o644, dir_fd=folder), "wb"
    )


def _plain_name(name: object) -> bool:
    """A file name directly inside the folder (guards names read back from disk)."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name


def _image_name(name: object) -> bool:
    """A name the clean-up may remove: an image file, never a user's file or ours."""
    return _plain_name(name) and not name.startswith(".") and name.endswith(IMAGE_SUFFIXES)


def _check_name(name: object) -> None:
    if not _plain_name(name) or str(name).startswith("."):
        raise ValueError(f"name: expected a plain file name, got {name!r}")


def _lookup(name: str, folder: int, follow: bool = False) -> os.stat_result | None:
    try:
        return os.stat(name, dir_fd=folder, follow_symlinks=follow)
    except OSError:
        return None


def _stamp(status: os.stat_result) -> list[int]:
    """What makes a file the one a job wrote: its inode, size and time of change."""
    return [status.st_ino, status.st_size, status.st_mtime_ns]


def _read_own_json(name: str, folder: int):
    """The JSON in `name` if it is a regular file of this user (not a link), else
    None; OSError or ValueError if it cannot be read."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | _NO_FOLLOW, dir_fd=folder)
    except FileNotFoundError:
        return None
    except OSError as exc:
        if exc.errno == errno.ELOOP:  # a symbolic link: never followed
            return None
        raise
    with open(fd, "rb") as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_uid != os.geteuid():
            return None
        return json.loads(file.read())


@contextlib.contextmanager
def _interrupt_deferred():
    """Holds Ctrl-C back until the block is done (renames and clean-up are never
    cut short), then delivers it. Signal handlers belong to the main thread;
    elsewhere this does nothing."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if caught:
            signal.raise_signal(signal.SIGINT)


def _previous_images(folder: int) -> tuple[list[str], dict]:
    """The images the folder's manifest lists, and the stamps it records of them;
    nothing when the manifest is missing, damaged, a link or another user's."""
    try:
        record = _read_own_json(MANIFEST, folder)
        files = record["files"]
    except (OSError, ValueError, TypeError, KeyError):
        return [], {}
    if not isinstance(files, list):
        return [], {}
    stamps = record.get("stamps")
    # Only images, whatever a damaged manifest says: never a user's file or ours.
    return [name for name in files if _image_name(name)], stamps if isinstance(stamps, dict) else {}


def _removals(folder: int, names: Iterable[str]) -> list[str]:
    """The earlier images a commit writing `names` removes: those the manifest
    lists that the run does not write and that are still what the earlier job
    wrote (a link is only unlinked; a file the user put in an image's place
    since, another inode, size or time, is left alone)."""
    previous, stamps = _previous_images(folder)
    removals = []
    for name in sorted(set(previous) - set(names) - {MANIFEST}):
        status = _lookup(name, folder)
        if status is None:
            continue
        if stat.S_ISLNK(status.st_mode) or (
            stat.S_ISREG(status.st_mode) and stamps.get(name, _stamp(status)) == _stamp(status)
        ):
            removals.append(name)
    return removals


def _inputs_at_risk(folder: int, names: Iterable[str], inputs: Mapping) -> InputAtRisk | None:
    """The refusal to give when writing `names` (and the clean-up that comes with
    it) would replace or remove a file of `inputs` ((device, inode) -> path),
    compared through links on either side; None when it would not."""
    written = [*names, MANIFEST]
    for what, group in (("replace", written), ("remove", _removals(folder, written))):
        for name in group:
            for follow in (False, True):
                status = _lookup(name, folder, follow)
                path = status and inputs.get((status.st_dev, status.st_ino))
                if path:
                    return InputAtRisk(
                        f"writing the images would {what} the input {shown(path)} "
                        f"({shown(name)} in the output folder); choose another output folder"
                    )
    return None


def check_inputs_kept(folder, names: Iterable[str], inputs: Mapping) -> None:
    """Raises InputAtRisk when a run writing the files `names` into `folder` would
    replace or remove one of `inputs` ((device, inode) -> path); before any lock,
    so a job can refuse before it starts. A folder that cannot be opened holds
    nothing at risk (entering the OutputSet says what is wrong with it)."""
    if not inputs:
        return
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        refusal = _inputs_at_risk(fd, names, inputs)
    finally:
        os.close(fd)
    if refusal is not None:
        raise refusal


class OutputSet:
    """The set of files one run writes into `folder`, replaced only as a whole.

    Parameters
    ----------
    folder : path
        The output folder; created (with its parents) if missing.
    keep : mapping, optional
        The run's inputs, (device, inode) -> path: files the commit must never
        replace or remove.

    Raises
    ------
    OutputError
        On entering: the folder cannot be created or written, or another job
        holds it. On adding or committing: a write fails (full disk, I/O error).
        InputAtRisk (an OutputError) on committing over a file of `keep`.
    """

    def __init__(self, folder: str | os.PathLike[str], keep: Mapping | None = None):
        self.folder = Path(folder)
        self._keep = dict(keep or {})
        self._token = secrets.token_hex(4)
        self._temps: dict[str, str] = {}  # final name -> temporary name
        self._created: list[Path] = []  # folders this run made, deepest last
        self._dir: int | None = None  # the folder, open: every name is looked up in it
        self._lock_fd: int | None = None
        self._committed = False

    # -- entering and leaving -------------------------------------------------

    def __enter__(self) -> OutputSet:
        if importlib.util.find_spec("matplotlib") is None:
            raise OutputError(
                "drawing the pictures needs Matplotlib: pip install 'velto-native[demo]'"
            )
        self._make_folder()
        try:
            self._open_folder()
            self._lock()
            self._recover()
            probe = self._temp_name("probe")
            try:
                _open_temp(probe, self._dir).close()
                os.unlink(probe, dir_fd=self._dir)
            except OSError as exc:
                raise OutputError(f"cannot write in {shown(self.folder)}: {_reason(exc)}") from None
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        with _interrupt_deferred():
            if not self._committed:
                for temp in self._temps.values():
                    self._unlink(temp)
                self._temps.clear()
            self._release()

    def _make_folder(self) -> None:
        missing = []
        parent = self.folder
        while not parent.exists() and not parent.is_symlink() and parent != parent.parent:
            missing.append(parent)
            parent = parent.parent
        try:
            self.folder.mkdir(parents=True, exist_ok=True)
        except FileExistsError:
            raise OutputError(f"{shown(self.folder)} exists and is not a folder") from None
        except OSError as exc:
            raise OutputError(
                f"cannot create the folder {shown(self.folder)}: {_reason(exc)}"
            ) from None
        self._created = missing[::-1]

    def _open_folder(self) -> None:
        try:
            self._dir = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError as exc:
            raise OutputError(
                f"cannot open the folder {shown(self.folder)}: {_reason(exc)}"
            ) from None

    def _unlink(self, name: str) -> None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(name, dir_fd=self._dir)

    def _holds_name(self, fd: int, name: str) -> bool:
        """Whether `name` in the folder is the file open as `fd` (never a link)."""
        status, open_file = _lookup(name, self._dir), os.fstat(fd)
        return status is not None and (status.st_dev, status.st_ino) == (
            open_file.st_dev,
            open_file.st_ino,
        )

    def _lock(self) -> None:
        where = shown(self.folder)
        for _ in range(100):
            created = True
            try:
                fd = os.open(
                    LOCK, os.O_RDWR | os.O_CREAT | os.O_EXCL | _NO_FOLLOW, 0o644, dir_fd=self._dir
                )
            except FileExistsError:
                # Left by a job that died, held by a running one, or planted: opened
                # to read only, never through a link, and never written.
                created = False
                try:
                    fd = os.open(LOCK, os.O_RDONLY | os.O_NONBLOCK | _NO_FOLLOW, dir_fd=self._dir)
                except FileNotFoundError:
                    continue  # its holder removed it meanwhile
                except OSError as exc:
                    if exc.errno != errno.ELOOP:
                        raise OutputError(f"cannot lock {where}: {_reason(exc)}") from None
                    try:  # a symbolic link, never followed: it goes, what it names stays
                        os.unlink(LOCK, dir_fd=self._dir)
                    except OSError:
                        raise OutputError(
                            f"{shown(self.folder / LOCK)} is a symbolic link, which a job never "
                            "follows: remove it"
                        ) from None
                    continue
            except OSError as exc:
                raise OutputError(f"cannot write in {where}: {_reason(exc)}") from None
            try:
                if not stat.S_ISREG(os.fstat(fd).st_mode):
                    raise OutputError(
                        f"{shown(self.folder / LOCK)} is not a regular file: remove it"
                    )
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = _holder_pid(fd)
                os.close(fd)
                who = f" (pid {holder})" if holder.isdigit() else ""
                raise OutputError(
                    f"{where} is in use by another velto_native job{who}; "
                    "wait for it to finish or choose another output folder"
                ) from None
            except OutputError:
                os.close(fd)
                raise
            except OSError as exc:
                os.close(fd)
                raise OutputError(f"cannot lock {where}: {_reason(exc)}") from None
            # The holder before us removes the file while still holding it, so a
            # lock on a file no longer at the name guards nothing: start again. A
            # file not created here (left by a killed job, or planted) is removed
            # while locked and replaced by one of ours, where this job's pid goes.
            if not self._holds_name(fd, LOCK):
                os.close(fd)
                continue
            if not created:
                try:
                    os.unlink(LOCK, dir_fd=self._dir)
                except OSError:  # another user's, in a folder that keeps it: use it as it is
                    self._lock_fd = fd
                    return
                os.close(fd)
                continue
            self._lock_fd = fd
            with contextlib.suppress(OSError):  # the pid only serves a busy folder's message
                os.pwrite(fd, str(os.getpid()).encode(), 0)
            return
        raise OutputError(f"could not lock {where}: its lock file keeps changing")

    def _release(self) -> None:
        # The lock file goes while still locked (see _lock), then the folders a
        # failed run created, so that it leaves nothing behind.
        if self._lock_fd is not None and self._holds_name(self._lock_fd, LOCK):
            with contextlib.suppress(OSError):
                os.unlink(LOCK, dir_fd=self._dir)
        if not self._committed:
            for folder in reversed(self._created):
                try:
                    folder.rmdir()
                except OSError:
                    break
        for fd in (self._lock_fd, self._dir):
            if fd is not None:
                os.close(fd)
        self._lock_fd = self._dir = None

    def _recover(self) -> None:
        """Finish a commit that a killed job left half done; drop stray temporaries."""
        record = shown(self.folder / COMMIT_RECORD)
        try:
            plan = _read_own_json(COMMIT_RECORD, self._dir)
            if plan is None and _lookup(COMMIT_RECORD, self._dir) is not None:
                raise OutputError(
                    f"{record} is not a file this user's job wrote (a link, or another "
                    "user's file): remove it by hand"
                )
            if plan is not None:
                renames = [
                    (t, f)
                    for t, f in plan["renames"]
                    if _plain_name(t) and t.startswith(TEMP_PREFIX) and _plain_name(f)
                ]
                removals = [name for name in plan["remove"] if _image_name(name)]
        except (OSError, ValueError, TypeError, KeyError) as exc:
            raise OutputError(
                f"{record} cannot be read ({type(exc).__name__}); remove it by hand"
            ) from None
        if plan is not None:
            self._apply(renames, removals)
        for stray in os.listdir(self._dir):
            if stray.startswith(TEMP_PREFIX):
                with contextlib.suppress(OSError):  # another user's, in a folder that keeps it
                    os.unlink(stray, dir_fd=self._dir)

    # -- writing --------------------------------------------------------------

    def _temp_name(self, name: str) -> str:
        return f"{TEMP_PREFIX}{self._token}.{name}"

    def _write(self, name: str, write) -> None:
        """Writes `name` to a temporary file through `write(file)` and syncs it."""
        if self._lock_fd is None or self._committed:
            raise RuntimeError("OutputSet is not open for writing")
        temp = self._temp_name(name)
        self._temps.pop(name, None)
        self._unlink(temp)
        try:
            with _open_temp(temp, self._dir) as file:
                write(file)
                file.flush()
                os.fsync(file.fileno())
        except OSError as exc:
            self._unlink(temp)
            raise OutputError(
                f"cannot write {shown(name)} in {shown(self.folder)}: {_reason(exc)}"
            ) from None
        except BaseException:
            self._unlink(temp)
            raise
        self._temps[name] = temp

    def add_image(
        self, name: str, image, title: str, cmap: str = "viridis", *, unit: str = "", cap=None
    ) -> None:
        """Writes NAME.npy (the image, whole) and NAME.png, the picture
        `image_figure.image_picture` draws of it (with a colour bar labelled
        `unit`, its scale capped at `cap`; the .npy keeps every value).
        """
        import numpy as np

        from .image_figure import image_picture

        _check_name(name)
        self._write(
            f"{name}.npy", lambda file: np.save(_WriteOnly(file), image, allow_pickle=False)
        )
        self.add_figure(name, image_picture(np.asarray(image), title, cmap, unit, cap))

    def add_movie(self, name: str, shape, dtype, fill) -> None:
        """Writes NAME.npy, an array of `shape` and `dtype` too large to hold:
        after its header, ``fill(fd, offset)`` writes the samples with
        ``os.pwrite`` at byte `offset` on of the open file `fd`, in any order.
        The file reads back with ``np.load(path, mmap_mode="r")``."""
        import numpy as np

        _check_name(name)
        header = {"descr": np.dtype(dtype).str, "fortran_order": False, "shape": tuple(shape)}

        def write(file):
            np.lib.format.write_array_header_2_0(file, header)
            file.flush()
            offset = file.tell()
            size = offset + int(np.prod(shape, dtype=object)) * np.dtype(dtype).itemsize
            os.ftruncate(file.fileno(), size)
            fill(file.fileno(), offset)

        self._write(f"{name}.npy", write)

    def add_figure(self, name: str, fig) -> None:
        """Writes the Matplotlib figure as NAME.png, then closes it."""
        import matplotlib.pyplot as plt

        try:
            _check_name(name)
            self._write(f"{name}.png", lambda file: fig.savefig(file, format="png"))
        finally:
            plt.close(fig)

    def commit(self, manifest: dict[str, Any]) -> list[str]:
        """Puts this run's files in place together, with the manifest.

        `manifest` (JSON-serialisable; other values are written as strings) is
        completed with the package version, the files written and their stamps.
        Returns the names of the files now in the folder from this run. A Ctrl-C
        once the commit record is written is held back until the renames are done.
        """
        names = sorted(self._temps)
        stamps = {
            name: _stamp(os.stat(self._temps[name], dir_fd=self._dir, follow_symlinks=False))
            for name in names
        }
        record = dict(manifest, version=package_version(), files=names, stamps=stamps)
        self._write(MANIFEST, lambda file: file.write(_json(record)))
        for name in names:
            status = _lookup(name, self._dir)
            if status is not None and stat.S_ISDIR(status.st_mode):
                raise OutputError(
                    f"cannot write {shown(self.folder / name)}: a folder has that name"
                )
        refusal = _inputs_at_risk(self._dir, names, self._keep)
        if refusal is not None:
            raise refusal
        renames = [(self._temps[name], name) for name in [*names, MANIFEST]]
        plan = {"renames": renames, "remove": _removals(self._dir, [*names, MANIFEST])}
        staged = self._temp_name(COMMIT_RECORD)
        with _interrupt_deferred():
            try:
                with _open_temp(staged, self._dir) as file:
                    file.write(_json(plan))
                    file.flush()
                    os.fsync(file.fileno())
                os.replace(staged, COMMIT_RECORD, src_dir_fd=self._dir, dst_dir_fd=self._dir)
                _fsync_folder(self._dir)
            except OSError as exc:
                # Without a durable record the run fails whole: no record may point
                # at temporaries that leaving the `with` is about to remove.
                self._unlink(staged)
                self._unlink(COMMIT_RECORD)
                raise OutputError(f"cannot write in {shown(self.folder)}: {_reason(exc)}") from None
            # From here on the new set is decided: a job killed now is completed by
            # the next one that opens the folder.
            self._committed = True
            self._apply(renames, plan["remove"])
            self._temps.clear()
        return names

    def _apply(self, renames, removals) -> None:
        try:
            for temp, final in renames:
                if _lookup(temp, self._dir) is not None:
                    os.replace(temp, final, src_dir_fd=self._dir, dst_dir_fd=self._dir)
            for name in removals:  # unlinked by name: a link goes, not what it points to
                self._unlink(name)
            _fsync_folder(self._dir)
            self._unlink(COMMIT_RECORD)
        except OSError as exc:
            raise OutputError(
                f"could not put the new files in place in {shown(self.folder)} ({_reason(exc)}); "
                "the next run on this folder completes it"
            ) from None


def _fsync_folder(folder: int) -> None:
    """Makes the folder's renames durable (where the file system can sync a folder)."""
    try:
        os.fsync(folder)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
            raise


def _json(value) -> bytes:
    return (json.dumps(value, indent=2, default=str) + "\n").encode()
