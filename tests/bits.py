"""Bit-for-bit comparison of float arrays: NaN payloads and the sign of zero count."""

import numpy as np


def assert_same_bits(actual: np.ndarray, expected: np.ndarray) -> None:
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.dtype == expected.dtype, (actual.dtype, expected.dtype)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    int_type = {2: np.uint16, 4: np.uint32, 8: np.uint64}[actual.dtype.itemsize]
    a = np.ascontiguousarray(actual).view(int_type)
    e = np.ascontiguousarray(expected).view(int_type)
    differ = np.flatnonzero(a.ravel() != e.ravel())
    assert differ.size == 0, (
        f"{differ.size} of {a.size} elements differ; first at flat index {differ[0]}: "
        f"{actual.ravel()[differ[0]]!r} != {expected.ravel()[differ[0]]!r}"
    )
