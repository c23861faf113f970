"""Bit-for-bit comparison of float arrays: NaN payloads and the sign of zero count."""

import numpy as np

_UNSIGNED = {2: np.uint16, 4: np.uint32, 8: np.uint64}


def bits(values, dtype=None) -> np.ndarray:
    """The raw bit patterns of `values` (converted to `dtype` first, if given)."""
    array = np.ascontiguousarray(values, dtype=dtype)
    return array.view(_UNSIGNED[array.dtype.itemsize])


def assert_same_bits(actual, expected, what: str = "") -> None:
    """Same dtype, shape and bits. An `expected` that is not an array yet (a list
    from a pure-Python oracle) is converted to the dtype of `actual` first."""
    actual = np.asarray(actual)
    if not isinstance(expected, np.ndarray):
        expected = np.asarray(expected, dtype=actual.dtype)
    assert actual.dtype == expected.dtype, (what, actual.dtype, expected.dtype)
    assert actual.shape == expected.shape, (what, actual.shape, expected.shape)
    a = bits(actual).ravel()
    e = bits(expected).ravel()
    differ = np.flatnonzero(a != e)
    assert differ.size == 0, (
        f"{what}: {differ.size} of {a.size} elements differ; first at flat index {differ[0]}: "
        f"{actual.ravel()[differ[0]]!r} != {expected.ravel()[differ[0]]!r}"
    )
