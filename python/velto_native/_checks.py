"""The rules every entry point applies to its arguments, each in one place: the
package's functions, their Dask versions and the main job all call these, so one
rule gives one answer and one message everywhere.

Counts and windows, thread counts, where time is in a movie, the Ljung-Box lags,
tie rules, detrend windows, real numbers, complex samples, sizes, and which
arrays the kernels read in place. Each raises a short TypeError or ValueError
naming the parameter, before any work is done. Also how a name (a path) is shown
in a message, so that the message stays one line, and the package's version.
"""

from __future__ import annotations

import math
import operator
import os
import warnings
from collections.abc import Callable
from functools import lru_cache
from typing import Any

import numpy as np

__all__ = [
    "IN_PLACE_DTYPES",
    "INT32_MAX",
    "TIME_LAST",
    "ComplexSamplesError",
    "TimeAxisWarning",
    "available_cpus",
    "detrend_window",
    "integer",
    "lags",
    "movie_in_place",
    "normalize_time_axis",
    "one_line",
    "package_version",
    "positive_int",
    "positive_size",
    "real_number",
    "real_samples",
    "reads_in_place",
    "resolve_threads",
    "shown",
    "tie_rule",
    "traces_time_axis",
    "warn_if_time_first",
]

# The kernels count lags and workers in 32-bit integers.
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)
# Windows and steps beyond this act alike: one that long already covers every
# trace, so larger values are capped here (within the kernels' 64-bit counts).
LONGEST_WINDOW = 2**62
TIE_RULES = ("lowest", "middle")


class ComplexSamplesError(ValueError):
    """Complex samples whose imaginary part is not zero everywhere: which real
    movie is meant (the real part, the magnitude) is the caller's to say."""


def integer(name: str, value: Any, expected: str = "an int") -> int:
    """`value` as a Python int; TypeError for a bool or a non-integer."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be {expected}, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {expected}, got {type(value).__name__}") from None


def positive_int(name: str, value: object, expected: str = "an int >= 1") -> int:
    """`value` as an int >= 1, capped at LONGEST_WINDOW."""
    number = integer(name, value, expected)
    if number < 1:
        raise ValueError(f"{name} must be {expected}, got {number}")
    return min(number, LONGEST_WINDOW)


def lags(
    n_exclude: object, max_lag: object, names: tuple[str, str] = ("n_exclude", "max_lag")
) -> tuple[int, int]:
    """The Ljung-Box lags as the kernels take them: the compiled module's rule.

    Both are ints (a bool or a float is a TypeError). `n_exclude` is from -1 (lag 0
    included) to 2**31 - 1, `max_lag` any 32-bit int; anything else is a ValueError
    with the compiled module's wording. The first lag, ``n_exclude + 1``, may pass
    2**31 - 1: the range is then empty and the statistic 0. `names` are the
    parameters as the caller knows them (the job's ``--n-exclude``).
    """
    first = integer(names[0], n_exclude)
    last = integer(names[1], max_lag)
    if not -1 <= first <= INT32_MAX:
        raise ValueError(f"{names[0]} must be in [-1, {INT32_MAX}], got {first}")
    if not INT32_MIN <= last <= INT32_MAX:
        raise ValueError(f"{names[1]} must be in [{INT32_MIN}, {INT32_MAX}], got {last}")
    return first, last


def detrend_window(detrend: object, name: str = "detrend") -> int | None:
    """The running-baseline window of `detrend=`, or None for no detrending."""
    if detrend is None:
        return None
    return positive_int(name, detrend, "None or an int >= 1")


def tie_rule(ties: object) -> str:
    """`ties` as one of TIE_RULES; ValueError for anything else."""
    if not isinstance(ties, str) or ties not in TIE_RULES:
        raise ValueError(f"ties must be 'lowest' or 'middle', got {ties!r:.60}")
    return ties


def real_number(name: str, value: Any) -> float:
    """`value` as a float, taken as the compiled module takes a float argument
    (anything with __float__ or __index__), never from a string."""
    if value is None or isinstance(value, str | bytes | bytearray | complex | np.complexfloating):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} is too large for a float, got {value!r:.60}") from None
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from None


def positive_size(name: str, value: object) -> float:
    """A finite size > 0 (a block size in MB)."""
    size = real_number(name, value)
    if not 0.0 < size < math.inf:
        raise ValueError(f"{name} must be a finite number > 0, got {size}")
    return size


def real_samples(array: np.ndarray, name: str = "movie") -> np.ndarray:
    """`array` itself unless it is complex. A complex array whose imaginary part
    is zero everywhere gives one copy of its real part, in the same layout;
    otherwise ComplexSamplesError."""
    if array.dtype.kind != "c":
        return array
    if np.any(array.imag):  # NaN counts as non-zero
        raise ComplexSamplesError(
            f"{name}: complex samples with a non-zero imaginary part are not supported; "
            "take the real part or the magnitude first"
        )
    return np.array(array.real, order="K")


def shown(name: object) -> str:
    """A path or name for a one-line message: as it is when every character is
    printable, else written as Python's repr writes it (quotes and escapes, such
    as a newline as \\n), so no name can split a message or fake another line."""
    text = str(name)
    return text if text.isprintable() else repr(text)


def one_line(text: str) -> str:
    """`text` with every character that is not printable escaped as repr would
    escape it: the last guard on a message printed as one line."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


# ---------------------------------------------------------------------------
# Where time is in a movie or a batch of traces.


class TimeAxisWarning(UserWarning):
    """A movie passed without a `time_axis` looks time-first: its first axis is
    longer than its last. Pass ``time_axis=0`` for a (T, H, W) movie, or
    ``time_axis=-1`` to say that an (H, W, T) movie is one."""


class _TimeLast(int):
    """The default `time_axis` of the movie functions: -1, time last, as the
    caller's silence. It reads as -1 everywhere; only the movie functions tell it
    from an explicit -1, and only to warn about a movie that looks time-first."""

    def __repr__(self) -> str:
        return "-1"

    def __reduce__(self) -> tuple[Callable[[], _TimeLast], tuple[()]]:
        return (_time_last, ())


def _time_last() -> _TimeLast:
    return TIME_LAST


TIME_LAST = _TimeLast(-1)


def normalize_time_axis(time_axis: Any, ndim: int = 3) -> int:
    """Where time is in a movie (`ndim` 3), a batch of traces (2) or one trace (1):
    2 for the last axis, 0 for the first (a trace's one axis is both: 2).

    A movie takes -1 or 2 for (H, W, T) and 0 or -3 for (T, H, W); traces take -1
    or 1 for (N, T) and 0 or -2 for (T, N); a trace -1 or 0. Anything else raises
    (TypeError for a non-integer, ValueError otherwise).
    """
    axis = integer("time_axis", time_axis, "an int (-1 or 0)")
    if axis in (-1, ndim - 1):
        return 2
    if axis in (0, -ndim):
        return 0
    if ndim == 1:
        raise ValueError(f"time_axis of a (T,) trace must be -1 or 0, got {axis}")
    if ndim == 2:
        raise ValueError(
            f"time_axis of (N, T) traces must be -1 or 0 (aliases 1 and -2), got {axis}"
        )
    raise ValueError(
        f"time_axis must be -1 (H, W, T) or 0 (T, H, W) (aliases 2 and -3), got {axis}"
    )


def traces_time_axis(time_axis: Any) -> int:
    """`normalize_time_axis` for (N, T) or (T, N) traces."""
    return normalize_time_axis(time_axis, 2)


def warn_if_time_first(shape: tuple[int, ...], time_axis: object, stacklevel: int = 3) -> None:
    """Warns when a movie passed without a `time_axis` (the default, time last)
    looks time-first: its first axis is longer than its last (which includes a
    last axis shorter than both others). An explicit `time_axis`, -1 included,
    never warns."""
    if time_axis is not TIME_LAST or len(shape) != 3:
        return
    if shape[0] > shape[2]:
        warnings.warn(
            f"movie of shape {tuple(shape)} was passed without time_axis, so time is taken "
            f"as its last axis, but its first axis is longer: if time is the first axis, "
            "pass time_axis=0; pass time_axis=-1 to say time is last",
            TimeAxisWarning,
            stacklevel=stacklevel,
        )


# ---------------------------------------------------------------------------
# Which arrays the kernels read where they are.

# Read by the kernels as they are, converted tile by tile; any other dtype costs
# one converted copy. Each converts exactly to the kernels' element types (float64
# input of the float32 functions is rounded to float32 on the way in, the same
# rounding that astype(np.float32) makes).
IN_PLACE_DTYPES = tuple(
    np.dtype(name) for name in ("float32", "float64", "uint8", "int8", "uint16", "int16")
)


def reads_in_place(array: np.ndarray) -> bool:
    """Whether the kernels can read the elements of `array` where they are: an
    in-place dtype in native byte order, every element whole and aligned. (An
    array unpickled from a byte buffer may start off its elements' alignment;
    the kernels load whole elements, so such an array is copied once.)"""
    return (
        array.dtype in IN_PLACE_DTYPES
        and array.dtype.isnative
        and bool(array.flags.aligned)
        and all(s % array.itemsize == 0 for s in array.strides)
    )


def movie_in_place(movie: object, time_axis: int | None = None) -> np.ndarray | None:
    """`movie` itself when the movie kernels can read it where it is (see
    `reads_in_place`, with the innermost axis of unit stride or, given `time_axis`
    (0 or 2), time or image columns of unit stride, as in a transposed view of
    either layout), else None."""
    if not isinstance(movie, np.ndarray) or movie.ndim != 3 or not reads_in_place(movie):
        return None
    unit_axes = [2] if time_axis is None else [time_axis, 1 if time_axis == 2 else 2]
    if not any(movie.strides[a] == movie.itemsize or movie.shape[a] <= 1 for a in unit_axes):
        return None
    return movie


# ---------------------------------------------------------------------------
# How many worker threads a call may start.

_CGROUP_CPU_MAX = "/sys/fs/cgroup/cpu.max"


@lru_cache(maxsize=1)
def _cgroup_quota() -> int | None:
    """The CPU quota of this process's cgroup (v2), rounded up, or None without one."""
    try:
        with open(_CGROUP_CPU_MAX) as handle:
            quota, period = handle.read().split()[:2]
    except (OSError, ValueError):
        return None
    if quota == "max":
        return None
    try:
        return max(1, math.ceil(int(quota) / int(period)))
    except (ValueError, ZeroDivisionError):
        return None


def available_cpus() -> int:
    """The CPUs this process may run on: its affinity mask, capped by a cgroup quota."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    quota = _cgroup_quota()
    if quota is not None:
        count = min(count, quota)
    return max(1, count)


def resolve_threads(threads: object) -> int:
    """`threads` as a worker count >= 1: None means every CPU this process may use.

    Raises TypeError for a non-integer (bool included) and ValueError below 1,
    before any work is done. Counts beyond 2**31 - 1 are capped there, like the
    other large counts (a call starts at most one worker per row, block of
    pixels or trace it has to share out anyway).
    """
    if threads is None:
        return available_cpus()
    count = integer("threads", threads, "None or an int >= 1")
    if count < 1:
        raise ValueError(f"threads must be None or an int >= 1, got {count}")
    return min(count, INT32_MAX)


# ---------------------------------------------------------------------------


def package_version() -> str:
    """The installed distribution's version, or "unknown" when it is not installed
    (run from a source tree)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velto-native")
    except PackageNotFoundError:
        return "unknown"
