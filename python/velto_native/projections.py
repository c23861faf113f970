"""The three movie projections with the caller's layout, dtype and thread count.

Each result is bit-identical to the compiled module's function applied to
``np.ascontiguousarray(np.moveaxis(movie, time_axis, -1), dtype=ELEMENT)``
(ELEMENT float32, or float64 for the Ljung-Box Q), for every thread count.
"""

from __future__ import annotations

import operator

import numpy as np

from . import _velto_native
from ._layout import normalize_time_axis, warn_if_time_first
from ._threads import resolve_threads

__all__ = ["local_correlation", "half_sample_mode", "ljung_box_q_statistic"]


def _as_movie(movie, time_axis) -> tuple[np.ndarray, int]:
    axis = normalize_time_axis(time_axis)
    array = np.asanyarray(movie)
    if array.ndim != 3:
        raise ValueError(f"expected a 3-D movie, got an array of shape {array.shape}")
    warn_if_time_first(array.shape, time_axis, stacklevel=4)
    return array, axis


def _lag(name: str, value) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from None


def _time_last(array: np.ndarray, axis: int, dtype) -> np.ndarray:
    return np.ascontiguousarray(np.moveaxis(array, axis, -1), dtype=dtype)


def local_correlation(movie, /, *, time_axis=-1, threads=None) -> np.ndarray:
    """Local-correlation image (placeholder: converted copy, then the compiled module)."""
    array, axis = _as_movie(movie, time_axis)
    resolve_threads(threads)
    return _velto_native.local_correlation(_time_last(array, axis, np.float32))


def half_sample_mode(movie, /, *, time_axis=-1, threads=None) -> np.ndarray:
    """Half-sample-mode image (placeholder: converted copy, then the compiled module)."""
    array, axis = _as_movie(movie, time_axis)
    resolve_threads(threads)
    return _velto_native.half_sample_mode(_time_last(array, axis, np.float32))


def ljung_box_q_statistic(
    movie, n_exclude=0, max_lag=20, *, time_axis=-1, threads=None
) -> np.ndarray:
    """Ljung-Box Q image (placeholder: converted copy, then the compiled module)."""
    n_exclude = _lag("n_exclude", n_exclude)
    max_lag = _lag("max_lag", max_lag)
    array, axis = _as_movie(movie, time_axis)
    resolve_threads(threads)
    return _velto_native.ljung_box_q_statistic(
        _time_last(array, axis, np.float64), n_exclude, max_lag
    )
