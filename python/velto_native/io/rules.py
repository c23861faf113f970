"""The rules every reader follows: where time is, how large a block is, and
whether the result images fit in memory. Which reader a path gets is the table
in `readers`."""

from __future__ import annotations

import math
import os
import re
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import NamedTuple

from .._checks import normalize_time_axis

__all__ = [
    "DEFAULT_CHUNK_MB",
    "IN_MEMORY_LIMIT_BYTES",
    "BadArgument",
    "Layout",
    "MovieError",
    "band_chunks",
    "check_fits_memory",
    "layout_from_names",
    "natural_key",
    "settle_layout",
    "settle_time_axis",
]

# Size of the blocks a chunked movie is cut into, in MB (10**6 bytes).
DEFAULT_CHUNK_MB = 128.0
# Movies whose samples take more than this are computed block by block.
IN_MEMORY_LIMIT_BYTES = 1 << 30


class MovieError(ValueError):
    """A movie that cannot be read as asked; the message is one line."""


class BadArgument(MovieError):
    """An option that does not fit the movie (a channel it does not have, a shape
    that is not T,H,W): the caller's mistake, not the file's."""


def natural_key(path: Path) -> tuple[list[tuple[int, int, str]], str]:
    """Sort key putting f_2.tif before f_10.tif (and run_2/f.tif before run_10/f.tif).

    Names that tie in natural order (f_2 and f_02, F.tif and f.tif) are ordered by
    their full names, so the order never depends on how a folder was listed.
    """
    parts = re.split(r"(\d+)", str(path))
    natural = [(0, int(part), "") if part.isdigit() else (1, 0, part.lower()) for part in parts]
    return natural, str(path)


# An end axis decides the layout from the shape alone when it is at least this many
# times as long as each of the other two.
SHAPE_RATIO = 4

# Dimension names that mean time, compared in lower case.
TIME_NAMES = frozenset({"t", "time", "times", "frame", "frames", "timepoint", "timepoints"})


class Layout(NamedTuple):
    """Where time is in a stored movie (0: first, 2: last) and what says so."""

    axis: int
    source: str


def layout_from_names(names: Iterable[object] | None, what: str) -> Layout | None:
    """The layout that a file's names of its three dimensions give: the one that
    means time (see TIME_NAMES) at either end decides it. None when no name, or
    more than one, means time; BadArgument when time is the middle axis, which no
    reader here takes."""
    if names is None:
        return None
    texts = [str(name) for name in names]
    if len(texts) != 3:
        return None
    timed = [k for k, name in enumerate(texts) if name.strip().lower() in TIME_NAMES]
    if len(timed) != 1:
        return None
    listed = ", ".join(repr(name) for name in texts)
    if timed[0] == 1:
        raise BadArgument(f"{what} ({listed}) put time in the middle axis: not a movie layout")
    return Layout(timed[0], f"{what} ({listed})")


def _as_axis(time_axis: object) -> int:
    """0 or 2 for a time_axis the readers take ('first', 'last' or an int that
    `normalize_time_axis` takes); BadArgument for any other."""
    if time_axis in ("first", "last"):
        return 0 if time_axis == "first" else 2
    try:
        if isinstance(time_axis, str):
            raise ValueError
        return normalize_time_axis(time_axis)
    except (TypeError, ValueError):
        raise BadArgument(f"time_axis must be 'first' or 'last', got {time_axis!r}") from None


def _layout_words(axis: int) -> str:
    return "first" if axis == 0 else "last"


def settle_layout(
    shape: Sequence[int], time_axis: object, where: str, evidence: Layout | None = None
) -> Layout:
    """Where time is in a movie of `shape`, and what decided it.

    In order: `evidence`, what the file itself says (its metadata or its format);
    then `time_axis`, the caller's word; then the shape, only when one end axis is
    at least SHAPE_RATIO times each of the other two. A `time_axis` that
    contradicts the evidence, or no decision at all, is a BadArgument naming
    --time-axis.
    """
    if time_axis is not None:
        asked = _as_axis(time_axis)
        if evidence is not None and asked != evidence.axis:
            raise BadArgument(
                f"{where}: time is {_layout_words(evidence.axis)} here ({evidence.source}), "
                f"but --time-axis {_layout_words(asked)} was given: drop --time-axis"
            )
    if evidence is not None:
        return evidence
    if time_axis is not None:
        words = _layout_words(asked)
        return Layout(asked, f"--time-axis {words} (time_axis='{words}')")
    first, middle, last = (int(n) for n in shape)
    by_first = first >= SHAPE_RATIO * middle and first >= SHAPE_RATIO * last
    by_last = last >= SHAPE_RATIO * first and last >= SHAPE_RATIO * middle
    if by_first != by_last:
        axis = 0 if by_first else 2
        return Layout(
            axis,
            f"the shape {tuple(shape)}: its {_layout_words(axis)} axis is at least "
            f"{SHAPE_RATIO} times each other one",
        )
    raise BadArgument(
        f"{where}: cannot tell which axis of shape {tuple(shape)} is time (no metadata says, "
        f"and neither end axis is at least {SHAPE_RATIO} times each other one): pass "
        "--time-axis first or last (time_axis='first' or 'last')"
    )


def settle_time_axis(
    shape: Sequence[int], time_axis: object, where: str, evidence: Layout | None = None
) -> int:
    """The axis of `shape` that holds time: 0 or 2.

    Parameters
    ----------
    shape : tuple of three ints
        The shape of the stored movie.
    time_axis : {'first', 'last', 0, -3, 2, -1, None}
        Where the caller says time is; None leaves it to the evidence or the shape.
    where : str
        What the movie is (a path), named in the error message.
    evidence : Layout, optional
        What the file itself says (its metadata or format). It decides before
        `time_axis`, which must then agree with it. Without either, the shape
        decides only when one end axis is at least 4 times each of the other two.

    Returns
    -------
    int
        0 for a time-first (T, H, W) movie, 2 for a time-last (H, W, T) one.

    Raises
    ------
    BadArgument
        A `time_axis` not among those above or contradicting `evidence`, or
        nothing that decides.

    Examples
    --------
    >>> from velto_native.io import settle_time_axis
    >>> settle_time_axis((1000, 64, 64), None, "movie.npy")
    0
    >>> settle_time_axis((64, 64, 64), "last", "movie.npy")
    2
    >>> settle_time_axis((100, 128, 160), None, "movie.npy")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    velto_native.io.rules.BadArgument: movie.npy: cannot tell which axis ... is time ...
    """
    return settle_layout(shape, time_axis, where, evidence).axis


def band_chunks(
    spatial: tuple[int, int], frames: int, itemsize: int, chunk_mb: float
) -> tuple[int, int]:
    """Row bands of full width, each within `chunk_mb` MB when a row fits; otherwise
    single rows split into column pieces."""
    h, w = spatial
    budget = max(1, int(chunk_mb * 1e6))
    pixel_bytes = max(1, frames * itemsize)
    row_bytes = max(1, w * pixel_bytes)
    if row_bytes <= budget:
        return max(1, min(h, budget // row_bytes)), w
    return 1, max(1, min(w, budget // pixel_bytes))


def available_memory() -> int:
    """Bytes this process may still allocate: MemAvailable, capped by a cgroup limit."""
    available = math.inf
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    except OSError:
        pass
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        used = int(Path("/sys/fs/cgroup/memory.current").read_text())
        if limit != "max":
            available = min(available, int(limit) - used)
    except (OSError, ValueError):
        pass
    if available is math.inf:
        available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_AVPHYS_PAGES")
    return int(available)


def _gib(n: int) -> str:
    return f"{n / 2**30:.3g} GiB"


def check_fits_memory(needed: int, what: str, where: str) -> None:
    """Raises MovieError when `needed` bytes exceed the memory available now.

    The memory available is MemAvailable of /proc/meminfo (the free physical
    pages without it), capped by this process's cgroup memory limit less what
    the cgroup already uses.

    Parameters
    ----------
    needed : int
        Bytes about to be allocated.
    what : str
        What needs them, plural ("the result images"), named in the message.
    where : str
        What the movie is (a path), at the start of the message.

    Returns
    -------
    None

    Raises
    ------
    MovieError
        `needed` is more than the memory available.

    Examples
    --------
    >>> from velto_native.io import check_fits_memory
    >>> check_fits_memory(2**20, "the result images", "movie.npy")
    >>> check_fits_memory(2**60, "the result images", "movie.npy")  # doctest: +ELLIPSIS
    Traceback (most recent call last):
    ...
    velto_native.io.rules.MovieError: movie.npy: the result images need 1.07e+09 GiB, more than ...
    """
    available = available_memory()
    if needed > available:
        raise MovieError(
            f"{where}: {what} need {_gib(needed)}, more than the {_gib(available)} "
            "of memory available"
        )
