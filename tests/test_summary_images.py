"""summary_images: the new images against NumPy float64 oracles, the three
existing images bit for bit against the compiled module, one read of the movie,
and the same bits for every thread count, strip width and instruction set."""

from __future__ import annotations

import numpy as np
import pytest
import velto_native as vn
from bits import assert_same_bits
from oracle_peak_to_noise import peak_to_noise_image
from support import usable_isas
from velto_native import _kernels, _velto_native
from velto_native.images import IMAGE_NAMES

NEW = ["neighbour_correlation", "mean", "max", "min", "std"]
OFFSETS8 = [(dr, dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]
OFFSETS4 = [(-1, 0), (0, -1), (0, 1), (1, 0)]


def oracle_images(movie: np.ndarray, neighbours: int) -> dict[str, np.ndarray]:
    """float64 oracles of the new images of an (H, W, T) float64 movie."""
    h, w, t_len = movie.shape
    with np.errstate(all="ignore"):
        centred = movie - (movie.mean(axis=2, keepdims=True) if t_len else 0.0)
        sxx = (centred * centred).sum(axis=2)
        out = {
            "mean": movie.mean(axis=2) if t_len else np.full((h, w), np.nan),
            "max": movie.max(axis=2) if t_len else np.full((h, w), np.nan),
            "min": movie.min(axis=2) if t_len else np.full((h, w), np.nan),
            "std": movie.std(axis=2) if t_len else np.full((h, w), np.nan),
            "neighbour_correlation": np.zeros((h, w)),
        }
        for i in range(h):
            for j in range(w):
                pairs = []
                for dr, dc in OFFSETS8 if neighbours == 8 else OFFSETS4:
                    r, c = i + dr, j + dc
                    if 0 <= r < h and 0 <= c < w:
                        d = np.sqrt(sxx[i, j] * sxx[r, c])
                        sxy = (centred[i, j] * centred[r, c]).sum()
                        pairs.append(sxy / d if d > 0 else 0.0)
                out["neighbour_correlation"][i, j] = np.mean(pairs) if pairs else 0.0
    return out


def awkward(rng, h, w, t_len, dtype=np.float32) -> np.ndarray:
    """Shared signal plus noise, with a constant pixel, a NaN, +inf and -inf and an
    all-NaN pixel where the shape has room (corners and edges included). float64
    movies get values that float32 cannot hold."""
    movie = rng.standard_normal((h, w, t_len)) + np.cumsum(rng.standard_normal(t_len))
    movie = movie.astype(np.float32).astype(dtype)
    if dtype == np.float64:
        movie *= 1 + 1e-9
    specials = [(0, 0, 5.0), (h - 1, w - 1, np.nan), (0, w - 1, np.inf), (h // 2, 0, -np.inf)]
    for k, (i, j, value) in enumerate(specials):
        if t_len > 1 and h * w > 4 + k:
            if k == 0:
                movie[i, j] = value
            else:
                movie[i, j, k % t_len] = value
    if h * w > 8 and t_len:
        movie[h // 2, w // 2] = np.nan
    return movie


SHAPES = {
    "corners-edges-3x4": (3, 4, 40),
    "interior-5x6": (5, 6, 31),
    "one-row": (1, 7, 25),
    "one-column": (6, 1, 25),
    "one-pixel": (1, 1, 9),
    "T=0": (3, 4, 0),
    "T=1": (3, 4, 1),
    "T=2": (3, 4, 2),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("neighbours", [8, 4])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_new_images_match_float64_oracle(rng, shape, neighbours, dtype):
    # float64 samples are used exactly (not rounded to float32 as the
    # local correlation and half-sample mode see them).
    movie = awkward(rng, *shape, dtype)
    images = vn.summary_images(movie, NEW, neighbours=neighbours, threads=2, time_axis=2)
    expected = oracle_images(movie.astype(np.float64), neighbours)
    for name in NEW:
        assert images[name].dtype == np.float32, name
        np.testing.assert_allclose(
            images[name], expected[name].astype(np.float32), rtol=1e-6, atol=1e-30, err_msg=name
        )


def test_neighbour_counts_at_corners_and_edges():
    # Every pixel's trace is t * value: all correlations are exactly 1 between
    # positive pixels and -1 with a negative one, so the image is the share of
    # positive neighbours, which names the neighbours counted.
    h, w, t_len = 4, 5, 6
    sign = np.ones((h, w))
    sign[1, 1] = -1.0
    movie = (sign[:, :, None] * np.arange(t_len)).astype(np.float32)
    for neighbours, offsets in ((8, OFFSETS8), (4, OFFSETS4)):
        image = vn.summary_images(movie, "neighbour_correlation", neighbours=neighbours)
        expected = np.zeros((h, w))
        for i in range(h):
            for j in range(w):
                inside = [(i + a, j + b) for a, b in offsets if 0 <= i + a < h and 0 <= j + b < w]
                expected[i, j] = np.mean([sign[i, j] * sign[p] for p in inside])
        np.testing.assert_allclose(image["neighbour_correlation"], expected, rtol=1e-6)


@pytest.mark.parametrize("isa", usable_isas())
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16])
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_peak_to_noise_has_its_twins_bits(rng, shape, dtype, isa):
    """With and without the half-sample-mode image asked for alongside (whose
    values are its baselines), odd strips, threads and every instruction set."""
    movie = awkward(rng, *shape) * 20
    if dtype == np.int16:
        movie = np.nan_to_num(movie, posinf=7, neginf=-7).astype(np.int16)
    elif dtype == np.float64:
        movie = movie.astype(np.float64) * (1 + 1e-9)
    expected = peak_to_noise_image(movie)
    for names in (["peak_to_noise"], ["half_sample_mode", "peak_to_noise", "mean"]):
        for threads, strip in ((1, 22), (3, 2)):
            images, _ = _kernels.summary_images(movie, 2, names, 8, 0, 20, threads, strip, isa)
            assert_same_bits(images["peak_to_noise"], expected, f"{names} {threads} {strip}")


def _long_traces(rng, kind: str) -> np.ndarray:
    """(3, 7, T) traces long enough that the median step is found from a sample
    of the steps: 21 pixels, so a vector of lanes and a partial one."""
    t_len = {"comb": 1000, "ties": 1400, "uint16": 1000, "nan": 700, "short-lanes": 300}[kind]
    movie = rng.standard_normal((3, 7, t_len)).astype(np.float32)
    if kind == "comb":
        # Every fourth step is large (the sampled ones among them): the first
        # guess of the median's place is far off and more passes narrow it.
        steps = np.where(np.arange(t_len) % 4 == 0, 1000.0, rng.random((3, 7, t_len)))
        movie = np.cumsum(steps, axis=2).astype(np.float32)
        movie[1, 3] *= -1
    elif kind == "ties":
        # Integer samples: long runs of equal steps, the median among them.
        movie = rng.integers(0, 3, (3, 7, t_len)).astype(np.float32)
        movie[0, 0] = 7.0
        movie[2, 6, ::3] = 1e30
    elif kind == "uint16":
        # Camera counts: steps counted by value rather than collected.
        movie = rng.poisson(rng.integers(1, 400, (3, 7, 1)), (3, 7, t_len)).astype(np.uint16)
        movie[1, 1] = 9
        movie[2, 2, ::2] = 65535
    elif kind == "nan":
        # Lanes with different counts of valid steps, one without any.
        movie[rng.random(movie.shape) < 0.2] = np.nan
        movie[0, 1] = np.nan
        movie[1, 2, ::2] = np.inf
        movie[2, 0, 5] = -np.inf
    else:
        movie[:, :, 1::2] = -0.0
    return movie


@pytest.mark.parametrize("isa", usable_isas())
@pytest.mark.parametrize("kind", ["comb", "ties", "uint16", "nan", "short-lanes"])
def test_peak_to_noise_of_long_traces_has_its_twins_bits(rng, kind, isa):
    """Alone or with the half-sample mode (whose image stays that kernel's bits),
    time-last and time-first, one and three threads."""
    movie = _long_traces(rng, kind)
    expected = peak_to_noise_image(movie)
    modes = _velto_native.half_sample_mode(movie)
    for axis, given in ((2, movie), (0, np.ascontiguousarray(np.moveaxis(movie, -1, 0)))):
        for names in (["peak_to_noise"], ["half_sample_mode", "peak_to_noise"]):
            for threads in (1, 3):
                images, _ = _kernels.summary_images(given, axis, names, 8, 0, 20, threads, 22, isa)
                label = f"{names} axis {axis} threads {threads}"
                assert_same_bits(images["peak_to_noise"], expected, label)
                if "half_sample_mode" in names:
                    assert_same_bits(images["half_sample_mode"], modes, label)


def _calcium_cell(rng, t_len: int, rate: float, amplitude: float) -> np.ndarray:
    """A one-pixel cell: spikes of one amplitude at random frames, each decaying
    by g = 0.99 a frame, plus white noise of standard deviation 1."""
    spikes = (rng.random(t_len) < rate) * amplitude
    calcium = np.zeros(t_len)
    level = 0.0
    for t, spike in enumerate(spikes):
        level = 0.99 * level + spike
        calcium[t] = level
    return calcium + rng.standard_normal(t_len)


@pytest.mark.parametrize(
    "rate, amplitude",
    [
        pytest.param(0.0, 0.0, id="noise-only"),
        pytest.param(0.001, 10.0, id="sparse"),
        pytest.param(0.01, 5.0, id="active"),
        pytest.param(0.05, 3.0, id="busy"),
        pytest.param(0.2, 1.0, id="always-firing"),
    ],
)
def test_peak_to_noise_is_not_deflated_by_activity(rng, rate, amplitude):
    # The noise comes from frame-to-frame steps, which slow transients hardly
    # change: however active the cell, the ratio is its peak above the
    # half-sample mode in units of the true noise (1), within 10 %. (Noise taken
    # from the samples under the mode scored the busy cell a third of this.)
    movie = _calcium_cell(rng, 3000, rate, amplitude).reshape(1, 1, -1).astype(np.float32)
    images = vn.summary_images(movie, ["peak_to_noise", "half_sample_mode"])
    peak = float(movie.max()) - float(images["half_sample_mode"][0, 0])
    assert images["peak_to_noise"][0, 0] == pytest.approx(peak, rel=0.1)


def _single(name: str, contiguous: np.ndarray) -> np.ndarray:
    if name == "ljung_box_q_statistic":
        return _velto_native.ljung_box_q_statistic(contiguous.astype(np.float64), 1, 9)
    return getattr(_velto_native, name)(contiguous.astype(np.float32))


LAYOUTS = {
    "f32-HWT": (np.float32, -1, False),
    "f32-THW": (np.float32, 0, False),
    "f64-HWT": (np.float64, -1, False),
    "f64-THW-strided": (np.float64, 0, True),
    "u8-THW": (np.uint8, 0, False),
    "i16-HWT-strided": (np.int16, -1, True),
}


@pytest.mark.parametrize("dtype, time_axis, strided", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_existing_images_have_the_single_functions_bits(rng, dtype, time_axis, strided):
    movie = awkward(rng, 9, 7, 33) * 20
    if np.issubdtype(dtype, np.integer):
        movie = np.nan_to_num(movie, posinf=1, neginf=-1)
        movie = np.clip(movie, np.iinfo(dtype).min, np.iinfo(dtype).max)
    movie = movie.astype(dtype)
    contiguous = movie
    given = np.moveaxis(movie, -1, 0) if time_axis == 0 else movie
    if strided:  # every other element of a larger array, one axis reversed
        big = np.zeros(tuple(2 * s for s in given.shape), dtype)
        big[::2, ::-2, ::2] = given
        given = big[::2, ::-2, ::2]
    names = ["local_correlation", "half_sample_mode", "ljung_box_q_statistic"]
    images = vn.summary_images(
        given, names + ["mean"], time_axis=time_axis, n_exclude=1, max_lag=9, threads=3
    )
    for name in names:
        assert_same_bits(images[name], _single(name, contiguous), name)


def _ties(rng, shape, top: int) -> np.ndarray:
    """Integers near 2**top just above a float32 tie: beyond 2**53, their float64
    value is the tie, and rounding that to float32 goes the other way."""
    step = 2 ** (top - 23)  # the float32 spacing there
    return 2**top + step // 2 + 1 + rng.integers(0, 4, shape) * step


CONVERTED = {
    "int64 beyond 2**53": lambda rng, shape: _ties(rng, shape, 60).astype(np.int64),
    "big-endian int64": lambda rng, shape: _ties(rng, shape, 58).astype(">i8"),
    "uint64 beyond 2**53": lambda rng, shape: _ties(rng, shape, 62).astype(np.uint64),
    "uint32 beyond 2**24": lambda rng, shape: _ties(rng, shape, 30).astype(np.uint32),
    "int32 beyond 2**24": lambda rng, shape: -_ties(rng, shape, 29).astype(np.int32),
    "int64 within 2**53": lambda rng, shape: rng.integers(-(2**40), 2**40, shape),
    "long double": lambda rng, shape: (
        rng.standard_normal(shape).astype(np.float32).astype(np.longdouble)
        * (1 + np.longdouble(2) ** -24 + np.longdouble(2) ** -60)
    ),
}


@pytest.mark.parametrize("make", CONVERTED.values(), ids=CONVERTED.keys())
def test_converted_dtypes_keep_the_single_functions_bits(rng, make):
    """Each sample goes straight to the type of the image's function, in memory and
    on Dask, not through float64 first."""
    import dask.array as da
    import velto_native.dask as vd

    movie = make(rng, (6, 5, 41))
    names = ["local_correlation", "half_sample_mode", "ljung_box_q_statistic", "mean"]
    lazy = vd.summary_images(da.from_array(movie, chunks=(3, 5, 41)), names, n_exclude=1, max_lag=9)
    for images in (vn.summary_images(movie, names, n_exclude=1, max_lag=9), lazy):
        for name in names[:3]:
            expected = _single(name, np.ascontiguousarray(movie))
            assert_same_bits(np.asarray(images[name]), expected, name)


@pytest.fixture(scope="module")
def movie_and_reference():
    rng = np.random.default_rng(7)
    movie = awkward(rng, 11, 13, 37)
    reference, _ = _kernels.summary_images(movie, 2, list(IMAGE_NAMES), 8, 0, 20, 1, 22, "baseline")
    return movie, reference


@pytest.mark.parametrize("isa", usable_isas())
@pytest.mark.parametrize("threads, strip", [(1, 1), (2, 3), (4, 5), (13, 22), (3, 64)])
def test_same_bits_for_threads_strips_and_isas(movie_and_reference, threads, strip, isa):
    movie, reference = movie_and_reference
    images, _ = _kernels.summary_images(movie, 2, list(IMAGE_NAMES), 8, 0, 20, threads, strip, isa)
    for name in IMAGE_NAMES:
        assert_same_bits(images[name], reference[name], name)


@pytest.mark.parametrize("isa", usable_isas())
@pytest.mark.parametrize(
    "frames, n_exclude, max_lag",
    [
        pytest.param(140_000, 1, 30, id="time-tiles"),
        pytest.param(7, -1, 2**31 - 1, id="lags-beyond-T"),
        pytest.param(1, 0, 20, id="one-frame"),
    ],
)
def test_ljung_box_from_strip_rows_has_the_single_functions_bits(
    rng, isa, frames, n_exclude, max_lag
):
    """The Ljung-Box kernel run over each strip row: its long-trace time tiles,
    lags past T and T = 1, on every instruction set, with odd strip widths."""
    movie = rng.standard_normal((3, 7, frames)).astype(np.float32)
    movie[1, 2, frames // 2] = np.nan
    movie[2, 4] = 7.0
    expected = _velto_native.ljung_box_q_statistic(movie.astype(np.float64), n_exclude, max_lag)
    for strip in (3, 22):
        images, _ = _kernels.summary_images(
            movie, 2, ["ljung_box_q_statistic", "mean"], 8, n_exclude, max_lag, 2, strip, isa
        )
        assert_same_bits(images["ljung_box_q_statistic"], expected, f"strip {strip}")


@pytest.mark.parametrize("time_axis", [2, 0])
def test_each_sample_read_once_for_all_images(rng, time_axis):
    h, w, t_len = 6, 9, 20
    movie = rng.standard_normal((h, w, t_len)).astype(np.float32)
    if time_axis == 0:
        movie = np.ascontiguousarray(np.moveaxis(movie, -1, 0))

    def read(names, threads=1, strip=64):
        return _kernels.summary_images(movie, time_axis, names, 8, 0, 20, threads, strip)[1]

    # One band and one strip: every sample exactly once, whatever is asked for.
    assert read(["mean"]) == h * w * t_len
    assert read(list(IMAGE_NAMES)) == h * w * t_len
    # Bands and strips add only their one-pixel halo, the same for one image or all.
    assert read(list(IMAGE_NAMES), threads=3, strip=4) == read(["max"], threads=3, strip=4)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"names": ["mean", "median"]}, ValueError, "unknown summary image 'median'"),
        ({"names": ["mean"], "neighbours": 6}, ValueError, "neighbours must be 4 or 8, got 6"),
        ({"names": ["mean"], "neighbours": True}, TypeError, "neighbours must be an int"),
        (
            {"names": ["mean"], "n_exclude": -2},
            ValueError,
            r"n_exclude must be in \[-1, 2147483647\]",
        ),
        ({"names": ["mean"], "max_lag": 2.0}, TypeError, "max_lag must be an int"),
        ({"names": ["mean"], "threads": 0}, ValueError, "threads"),
        ({"names": 3}, TypeError, "names must be a str"),
    ],
    ids=[
        "unknown-name",
        "neighbours-6",
        "neighbours-bool",
        "n_exclude",
        "max_lag",
        "threads",
        "names",
    ],
)
def test_bad_arguments_raise_one_line(kwargs, error, match):
    movie = np.zeros((2, 2, 3), np.float32)
    with pytest.raises(error, match=match):
        vn.summary_images(movie, **kwargs)


def test_movie_shapes_and_dtypes():
    with pytest.raises(ValueError, match="expected a 3-D movie"):
        vn.summary_images(np.zeros((4, 4)), "mean")
    with pytest.raises(ValueError, match="non-zero imaginary part"):
        vn.summary_images(np.full((2, 2, 3), 1j), "mean")
    # Other real dtypes are converted once; repeated names give one image.
    movie = np.arange(24, dtype=np.int64).reshape(2, 3, 4)
    images = vn.summary_images(movie, ["max", "max", "mean"])
    assert list(images) == ["max", "mean"]
    np.testing.assert_array_equal(images["max"], movie.max(axis=2))
    assert vn.summary_images(movie, []) == {}
    empty = vn.summary_images(np.zeros((0, 3, 5), np.float32), IMAGE_NAMES)
    assert all(image.shape == (0, 3) for image in empty.values())


def test_figure_of_the_images(tmp_path):
    pytest.importorskip("matplotlib")
    from velto_native.image_figure import draw_summary_images

    movie = np.random.default_rng(0).standard_normal((8, 9, 30)).astype(np.float32)
    movie[0, 0] = np.nan
    path = draw_summary_images(vn.summary_images(movie, IMAGE_NAMES), tmp_path / "all.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
