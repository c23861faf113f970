"""Property-based tests: every function against its oracle, bit for bit, on
random shapes (zero-size axes anywhere), element types (big-endian included),
memory layouts and special values.

The profile is chosen with HYPOTHESIS_PROFILE (see conftest.py): "default" is
lean enough for every run, "thorough" tries far more inputs.
"""

from __future__ import annotations

import numpy as np
import pytest
import velto_native as vn
from bits import assert_same_bits
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from oracle_half_sample_mode import half_sample_mode_image
from oracle_ljung_box import q_image
from oracle_local_correlation import local_correlation_numpy
from oracle_oasis import oasis_ar1 as oasis_ar1_oracle

# Random shapes with a short last axis look time-first to the package; here the
# time axis is last, as passed, and the warning is expected.
pytestmark = pytest.mark.filterwarnings("ignore::velto_native.TimeAxisWarning")

DTYPES = [
    "float16", "float32", "float64", ">f4", ">f8", "<f8",
    "int8", "uint8", "int16", ">i2", "int32", "int64", ">i8", "uint64", "bool",
]  # fmt: skip

LAYOUTS = ["C", "F", "reversed", "strided", "broadcast"]


def _elements(dtype: np.dtype):
    if dtype.kind != "f":
        return None  # the whole range of the integer type, or both booleans
    width = dtype.itemsize * 8
    # Mostly ordinary values so that results are not all degenerate, but every
    # special value (NaN, +-inf, +-0, subnormals, the type's extremes) shows up.
    return st.one_of(
        st.floats(-1e3, 1e3, width=width),
        st.floats(width=width),
        st.sampled_from([np.nan, np.inf, -np.inf, -0.0]),
    )


@st.composite
def arrays(draw, shape: tuple[int, ...]) -> np.ndarray:
    """An array of `shape` in a random element type and memory layout."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    layout = draw(st.sampled_from(LAYOUTS))
    base_shape = list(shape)
    if layout == "strided":
        base_shape[-1] *= 2
    elif layout == "broadcast":
        base_shape[0] = min(base_shape[0], 1)
    base = draw(hnp.arrays(dtype, tuple(base_shape), elements=_elements(dtype)))
    if layout == "F":
        return np.asfortranarray(base)
    if layout == "reversed":
        return base[tuple(slice(None, None, -1) for _ in shape)]
    if layout == "strided":
        return base[..., ::2]
    if layout == "broadcast":
        return np.broadcast_to(base, shape)
    return base


def movies(max_side: int = 5, max_frames: int = 12):
    shapes = st.tuples(
        st.integers(0, max_side), st.integers(0, max_side), st.integers(0, max_frames)
    )
    return shapes.flatmap(arrays)


def _as(movie: np.ndarray, dtype) -> np.ndarray:
    """The C-contiguous copy the binding layer makes (NumPy's own cast)."""
    with np.errstate(all="ignore"):
        return np.array(movie, dtype=dtype, order="C")


@given(movie=movies())
def test_local_correlation_matches_oracle(movie):
    # NaN and infinities warn in NumPy (the oracle, the cast of values beyond
    # float32); they are part of the inputs here.
    with np.errstate(all="ignore"):
        expected = local_correlation_numpy(_as(movie, np.float32))
        assert_same_bits(vn.local_correlation(movie), expected)


@given(movie=movies(max_frames=9))
def test_half_sample_mode_matches_oracle(movie):
    expected = half_sample_mode_image(_as(movie, np.float32))
    with np.errstate(all="ignore"):
        assert_same_bits(vn.half_sample_mode(movie), expected)


@given(movie=movies(max_frames=10), n_exclude=st.integers(-1, 12), max_lag=st.integers(-2, 14))
def test_ljung_box_matches_oracle(movie, n_exclude, max_lag):
    expected = q_image(_as(movie, np.float64), n_exclude, max_lag)
    assert_same_bits(vn.ljung_box_q_statistic(movie, n_exclude, max_lag), expected)


SCALARS = st.one_of(
    st.floats(-2.0, 2.0),
    st.floats(),  # NaN, infinities, huge and tiny values
    st.sampled_from([0.0, 1.0, -0.0, np.nan, np.inf, -np.inf, 1e308, -1e308]),
)


@given(
    trace=st.integers(0, 40).flatmap(lambda n: arrays((n,))),
    g=SCALARS,
    lam=SCALARS,
    s_min=SCALARS,
)
def test_oasis_ar1_matches_oracle(trace, g, lam, s_min):
    y = _as(trace, np.float64)
    c_ref, s_ref = oasis_ar1_oracle(y.tolist(), g, lam, s_min)
    c, s = vn.oasis_ar1(trace, g, lam, s_min)
    _assert_same_bits_but_nan_payloads(c, np.array(c_ref, dtype=np.float64))
    _assert_same_bits_but_nan_payloads(s, np.array(s_ref, dtype=np.float64))


def _assert_same_bits_but_nan_payloads(actual, expected):
    """Bit for bit, except which NaN a NaN result carries. With two NaN operands
    (a NaN sample and a NaN lam, say) IEEE 754 leaves open whose payload and sign
    the result keeps, and compilers swap the operands of a product freely."""
    nan = np.isnan(expected)
    assert np.array_equal(np.isnan(actual), nan)
    assert_same_bits(np.where(nan, 0.0, actual), np.where(nan, 0.0, expected))
