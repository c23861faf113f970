"""Hostile input: unusual array objects and extreme values. Nothing a caller
passes may crash the interpreter, hang, or give anything but the right result
or a clear Python exception. Arrays that do not convert at all:
test_movie_functions.py."""

from __future__ import annotations

import numpy as np
import pytest
from bits import assert_same_bits
from movies import MOVIE_FUNCTIONS
from oracle_oasis import oasis_ar1 as oasis_ar1_oracle
from velto_native import _velto_native as vn


@pytest.fixture
def movie(rng):
    return rng.standard_normal((5, 6, 9))


def _check(name, argument, data):
    """`argument` gives the same result as the plain array `data`."""
    function = MOVIE_FUNCTIONS[name]
    result = function.compiled(argument)
    assert type(result) is np.ndarray
    assert_same_bits(result, function.oracle(np.ascontiguousarray(data, dtype=function.element)))


class Tagged(np.ndarray):
    """An ndarray subclass, as other libraries define them."""


ARRAY_KINDS = {
    "read-only": lambda m, tmp: _read_only(m),
    "memory-mapped": lambda m, tmp: _memmap(m, tmp),
    "masked": lambda m, tmp: np.ma.masked_array(m, mask=m > 1.0),
    "subclass": lambda m, tmp: m.view(Tagged),
    "object numbers": lambda m, tmp: _object_numbers(m),
}


def _read_only(m):
    m = m.astype(np.float32)
    m.setflags(write=False)
    return m


def _memmap(m, tmp):
    path = tmp / "movie.f32"
    m.astype(np.float32).tofile(path)
    return np.memmap(path, dtype=np.float32, mode="r", shape=m.shape)


def _object_numbers(m):
    # Python ints and floats mixed, as an object array.
    o = m.astype(object)
    o[0, 0, 0] = 3
    o[1, 1, 1] = True
    return o


@pytest.mark.parametrize("kind", ARRAY_KINDS)
@pytest.mark.parametrize("name", MOVIE_FUNCTIONS)
def test_unusual_array_objects_give_plain_results(movie, tmp_path, name, kind):
    argument = ARRAY_KINDS[kind](movie, tmp_path)
    # A masked array's mask is ignored: the binding sees its data.
    data = np.asarray(argument.data if kind == "masked" else argument).astype(np.float64)
    _check(name, argument, data)
    if kind == "read-only":
        assert not argument.flags.writeable


@pytest.mark.parametrize("shape", [(2**20, 2**20, 0), (1, 2**36, 0)], ids=["4 TiB", "256 GiB"])
@pytest.mark.parametrize("name", MOVIE_FUNCTIONS)
def test_result_too_large_to_allocate_raises_memory_error(name, shape):
    # T = 0 keeps the movie itself empty; only the image cannot be allocated.
    function = MOVIE_FUNCTIONS[name]
    with pytest.raises(MemoryError):
        function.compiled(np.empty(shape, function.element))


F32 = np.finfo(np.float32)
VALUE_CASES = {
    "all NaN": lambda r: np.full((4, 5, 7), np.nan),
    "all +inf": lambda r: np.full((4, 5, 7), np.inf),
    "inf and -inf": lambda r: np.where(r.random((4, 5, 7)) < 0.5, np.inf, -np.inf),
    "NaN in every pixel": lambda r: _every_pixel(r, np.nan),
    "float32 max and min": lambda r: r.choice([F32.max, -F32.max, F32.min, 0.0], (4, 5, 7)),
    "float32 near max": lambda r: F32.max * r.uniform(0.9, 1.0, (4, 5, 7)),
    "float32 subnormals": lambda r: r.integers(-5, 5, (4, 5, 7)) * float(F32.smallest_subnormal),
    "float32 tiny normals": lambda r: r.standard_normal((4, 5, 7)) * float(F32.tiny),
    "beyond float32": lambda r: r.standard_normal((4, 5, 7)) * 1e300,
    "signed zeros": lambda r: r.choice([0.0, -0.0], (4, 5, 7)),
}


def _every_pixel(r, value):
    m = r.standard_normal((4, 5, 7))
    m[:, :, 3] = value
    return m


@pytest.mark.parametrize("case", VALUE_CASES)
@pytest.mark.parametrize("name", MOVIE_FUNCTIONS)
def test_extreme_values_match_the_oracle(rng, name, case):
    data = VALUE_CASES[case](rng)
    with np.errstate(all="ignore"):  # NumPy's cast of values beyond float32
        _check(name, data, data)


@pytest.mark.parametrize(
    "g, lam, s_min",
    [
        (np.inf, 0.0, 0.0),
        (-np.inf, 1.0, 0.5),
        (np.nan, 0.0, 0.0),
        (0.9, np.nan, 0.0),
        (0.9, 0.0, np.nan),
        (0.9, np.inf, 0.0),
        (0.9, 0.0, np.inf),
        (0.9, 0.0, -np.inf),
        (1e308, 1e308, 1e308),
        (-1e308, -1e308, -1e308),
        (1.0000001, 0.0, 0.0),
        (5e-324, 5e-324, 5e-324),
    ],
    ids=str,
)
def test_oasis_extreme_parameters_match_the_oracle(rng, g, lam, s_min):
    for y in (rng.standard_normal(300), np.array([1e308, -1e308, np.nan, np.inf, 0.0, -0.0])):
        c, s = vn.oasis_ar1(y, g, lam, s_min)
        c_ref, s_ref = oasis_ar1_oracle(y.tolist(), g, lam, s_min)
        assert_same_bits(c, np.array(c_ref))
        assert_same_bits(s, np.array(s_ref))


def test_oasis_unusual_trace_objects(rng, tmp_path):
    y = rng.standard_normal(200)
    expected = vn.oasis_ar1(y, 0.9, 0.1, 0.05)
    path = tmp_path / "trace.f64"
    y.tofile(path)
    read_only = y.copy()
    read_only.setflags(write=False)
    for argument in (
        read_only,
        np.memmap(path, dtype=np.float64, mode="r", shape=y.shape),
        np.ma.masked_array(y, mask=y > 1.0),
        y.astype(object),
        y[::-1].copy()[::-1],
    ):
        c, s = vn.oasis_ar1(argument, 0.9, 0.1, 0.05)
        assert_same_bits(c, expected[0])
        assert_same_bits(s, expected[1])
    with pytest.raises(TypeError):
        vn.oasis_ar1(np.array(["abc"] * 3, dtype=object), 0.9)
