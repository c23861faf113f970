"""The main job's output folder: one complete set of images at a time.

    with OutputSet(folder) as out:        # folder created, checked writable, locked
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
"""

from __future__ import annotations

import errno
import fcntl
import importlib.util
import json
import os
import secrets
import time
from pathlib import Path
from typing import Any, BinaryIO

# Pictures of larger images are drawn from every s-th row and column, with the
# smallest s that brings them under this count; the .npy file is always whole.
MAX_PICTURE_PIXELS = 1 << 18  # 512 x 512: more than the figure shows

MANIFEST = "velto-manifest.json"
LOCK = ".velto-lock"
COMMIT_RECORD = ".velto-commit.json"
TEMP_PREFIX = ".velto-tmp."


class OutputError(Exception):
    """The output folder cannot be used or written; the message is one line."""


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


def _open_temp(path: Path) -> BinaryIO:
    """A new file open for writing (replaced by the tests to inject faults)."""
    return open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644), "wb")


def _fsync_folder(folder: Path) -> None:
    """Makes the folder's renames durable (where the file system can sync a folder)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
    finally:
        os.close(fd)


def _plain_name(name: object) -> bool:
    """A file name directly inside the folder (guards names read back from disk)."""
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name


def _check_name(name: object) -> None:
    if not _plain_name(name) or str(name).startswith("."):
        raise ValueError(f"name: expected a plain file name, got {name!r}")


def _picture_step(height: int, width: int) -> int:
    """The smallest stride that keeps a picture within MAX_PICTURE_PIXELS."""

    def pixels(step: int) -> int:
        return -(-height // step) * -(-width // step)

    low, high = 1, max(height, width, 1)
    while low < high:
        mid = (low + high) // 2
        if pixels(mid) <= MAX_PICTURE_PIXELS:
            high = mid
        else:
            low = mid + 1
    return low


class OutputSet:
    """The set of files one run writes into `folder`, replaced only as a whole.

    Parameters
    ----------
    folder : path
        The output folder; created (with its parents) if missing.

    Raises
    ------
    OutputError
        On entering: the folder cannot be created or written, or another job
        holds it. On adding or committing: a write fails (full disk, I/O error).
    """

    def __init__(self, folder: str | os.PathLike[str]):
        self.folder = Path(folder)
        self._token = secrets.token_hex(4)
        self._temps: dict[str, Path] = {}  # final name -> temporary path
        self._created: list[Path] = []  # folders this run made, deepest last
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
            self._lock()
            self._recover()
            probe = self._temp_path("probe")
            try:
                _open_temp(probe).close()
                probe.unlink()
            except OSError as exc:
                raise OutputError(f"cannot write in {self.folder}: {_reason(exc)}") from None
        except BaseException:
            self._release()
            raise
        return self

    def __exit__(self, *exc_info) -> None:
        if not self._committed:
            for temp in self._temps.values():
                temp.unlink(missing_ok=True)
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
            raise OutputError(f"{self.folder} exists and is not a folder") from None
        except OSError as exc:
            raise OutputError(f"cannot create the folder {self.folder}: {_reason(exc)}") from None
        self._created = missing[::-1]

    def _lock(self) -> None:
        path = self.folder / LOCK
        for _ in range(100):
            try:
                fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
            except OSError as exc:
                raise OutputError(f"cannot write in {self.folder}: {_reason(exc)}") from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                holder = _holder_pid(fd)
                os.close(fd)
                who = f" (pid {holder})" if holder.isdigit() else ""
                raise OutputError(
                    f"{self.folder} is in use by another velto_native job{who}; "
                    "wait for it to finish or choose another output folder"
                ) from None
            except OSError as exc:
                os.close(fd)
                raise OutputError(f"cannot lock {self.folder}: {_reason(exc)}") from None
            # The holder before us removes the file while still holding it, so a
            # lock on a file no longer at the path guards nothing: start again.
            try:
                same = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                same = False
            if same:
                self._lock_fd = fd
                try:  # the pid only serves the message of a job that finds the folder busy
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, str(os.getpid()).encode(), 0)
                except OSError:
                    pass
                return
            os.close(fd)
        raise OutputError(f"could not lock {self.folder}: its lock file keeps changing")

    def _release(self) -> None:
        # The lock file goes while still locked (see _lock), then the folders a
        # failed run created, so that it leaves nothing behind.
        if self._lock_fd is not None:
            (self.folder / LOCK).unlink(missing_ok=True)
        if not self._committed:
            for folder in reversed(self._created):
                try:
                    folder.rmdir()
                except OSError:
                    break
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def _recover(self) -> None:
        """Finish a commit that a killed job left half done; drop stray temporaries."""
        record = self.folder / COMMIT_RECORD
        if record.exists():
            try:
                plan = json.loads(record.read_text())
                renames = [(t, f) for t, f in plan["renames"] if _plain_name(t) and _plain_name(f)]
                removals = [name for name in plan["remove"] if _plain_name(name)]
            except (OSError, ValueError, TypeError, KeyError) as exc:
                raise OutputError(
                    f"{record} cannot be read ({type(exc).__name__}); remove it by hand"
                ) from None
            self._apply(renames, removals)
        for stray in self.folder.glob(TEMP_PREFIX + "*"):
            stray.unlink(missing_ok=True)

    # -- writing --------------------------------------------------------------

    def _temp_path(self, name: str) -> Path:
        return self.folder / f"{TEMP_PREFIX}{self._token}.{name}"

    def _write(self, name: str, write) -> None:
        """Writes `name` to a temporary file through `write(file)` and syncs it."""
        if self._lock_fd is None or self._committed:
            raise RuntimeError("OutputSet is not open for writing")
        temp = self._temp_path(name)
        self._temps.pop(name, None)
        temp.unlink(missing_ok=True)
        try:
            with _open_temp(temp) as file:
                write(file)
                file.flush()
                os.fsync(file.fileno())
        except OSError as exc:
            temp.unlink(missing_ok=True)
            raise OutputError(f"cannot write {name} in {self.folder}: {_reason(exc)}") from None
        except BaseException:
            temp.unlink(missing_ok=True)
            raise
        self._temps[name] = temp

    def add_image(self, name: str, image, title: str, cmap: str = "viridis") -> None:
        """Writes NAME.npy (the image, whole) and NAME.png (a picture with a colour bar).

        Images over MAX_PICTURE_PIXELS are drawn from every s-th row and column,
        and the title says so.
        """
        import numpy as np

        _check_name(name)
        self._write(
            f"{name}.npy", lambda file: np.save(_WriteOnly(file), image, allow_pickle=False)
        )
        self.add_figure(name, _picture(np.asarray(image), title, cmap))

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
        completed with the package version and the files written. Returns the
        names of the files now in the folder from this run.
        """
        previous = self._previous_files()
        names = sorted(self._temps)
        record = dict(manifest, version=_package_version(), files=names)
        self._write(MANIFEST, lambda file: file.write(_json(record)))
        for name in names:
            final = self.folder / name
            if final.is_dir() and not final.is_symlink():
                raise OutputError(f"cannot write {final}: a folder has that name")
        renames = [(self._temps[name].name, name) for name in [*names, MANIFEST]]
        removals = sorted(set(previous) - set(names) - {MANIFEST})
        plan = {"renames": renames, "remove": removals}
        staged = self._temp_path(COMMIT_RECORD)
        try:
            with _open_temp(staged) as file:
                file.write(_json(plan))
                file.flush()
                os.fsync(file.fileno())
            os.replace(staged, self.folder / COMMIT_RECORD)
            _fsync_folder(self.folder)
        except OSError as exc:
            # Without a durable record the run fails whole: no record may point
            # at temporaries that leaving the `with` is about to remove.
            staged.unlink(missing_ok=True)
            (self.folder / COMMIT_RECORD).unlink(missing_ok=True)
            raise OutputError(f"cannot write in {self.folder}: {_reason(exc)}") from None
        # From here on the new set is decided: a job killed now is completed by
        # the next one that opens the folder.
        self._committed = True
        self._apply(renames, removals)
        self._temps.clear()
        return names

    def _apply(self, renames, removals) -> None:
        try:
            for temp, final in renames:
                if (self.folder / temp).exists():
                    os.replace(self.folder / temp, self.folder / final)
            for name in removals:
                path = self.folder / name
                if path.is_file() or path.is_symlink():
                    path.unlink()
            _fsync_folder(self.folder)
            (self.folder / COMMIT_RECORD).unlink(missing_ok=True)
        except OSError as exc:
            raise OutputError(
                f"could not put the new files in place in {self.folder} ({_reason(exc)}); "
                "the next run on this folder completes it"
            ) from None

    def _previous_files(self) -> list[str]:
        try:
            files = json.loads((self.folder / MANIFEST).read_text())["files"]
        except (OSError, ValueError, TypeError, KeyError):
            return []  # no manifest or not ours: remove nothing
        if not isinstance(files, list):
            return []
        # Only images, whatever a damaged manifest says: never a user's file or ours.
        return [
            name
            for name in files
            if _plain_name(name) and not name.startswith(".") and name.endswith((".npy", ".png"))
        ]


def _json(value) -> bytes:
    return (json.dumps(value, indent=2, default=str) + "\n").encode()


def _package_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velto-native")
    except PackageNotFoundError:
        return "unknown"


def _picture(image, title: str, cmap: str):
    """A figure of the image with a colour bar, drawn at most MAX_PICTURE_PIXELS."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    fig, ax = plt.subplots(figsize=(5.5, 4.5), dpi=120)
    ax.set_axis_off()
    if image.ndim != 2 or image.size == 0:
        ax.text(0.5, 0.5, f"nothing to draw: shape {image.shape}", ha="center", va="center")
        ax.set_title(title)
        return fig
    step = _picture_step(*image.shape)
    # A copy, not a view: Matplotlib would otherwise reach the whole image again.
    shown = np.ascontiguousarray(image[::step, ::step])
    if step > 1:
        title = f"{title} (1 in {step} rows and columns)"
    finite = shown[np.isfinite(shown)] if shown.dtype.kind in "fc" else shown
    limits = (finite.min(), finite.max()) if finite.size else (None, None)
    drawn = ax.imshow(shown, cmap=cmap, interpolation="nearest", vmin=limits[0], vmax=limits[1])
    fig.colorbar(drawn, ax=ax)
    ax.set_title(title)
    fig.tight_layout()
    return fig
