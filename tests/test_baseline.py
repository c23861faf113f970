"""running_half_sample_mode, the middle tie rule, dF/F and the detrended images:
bit-identical to window-by-window oracles, in either layout and for any dtype
read in place."""

from __future__ import annotations

import numpy as np
import oracle_baseline as oracle
import pytest
from bits import assert_same_bits
from velto_native import _kernels, _velto_native, baseline, delta_f_over_f, running_half_sample_mode

NAN, INF = np.nan, np.inf


def ragged(rng, shape) -> np.ndarray:
    """float32 samples with ties, signed zeros, NaN gaps and infinities."""
    coarse = rng.integers(-3, 4, shape) * 0.5
    movie = np.where(rng.random(shape) < 0.5, coarse, rng.standard_normal(shape))
    special = rng.choice(np.array([NAN, INF, -INF, 0.0, -0.0]), shape)
    movie = np.where(rng.random(shape) < 0.1, special, movie).astype(np.float32)
    if movie.shape[-1] > 8:
        movie[..., 3:9] = NAN  # a gap longer than a small window
    return movie


# (shape (..., T), window, step): ends, even windows, windows longer than T.
CASES = [
    pytest.param((3, 4, 40), 7, 1, id="odd-window"),
    pytest.param((3, 4, 40), 6, 1, id="even-window"),
    pytest.param((3, 4, 40), 5, 4, id="step-4"),
    pytest.param((2, 3, 41), 9, 7, id="step-not-dividing-T"),
    pytest.param((2, 3, 60), 5, 2, id="step-2-several-spans"),
    pytest.param((2, 3, 50), 3, 5, id="windows-apart"),
    pytest.param((2, 3, 25), 100, 1, id="window-longer-than-T"),
    pytest.param((2, 3, 25), 40, 3, id="window-longer-than-T-step-3"),
    pytest.param((2, 3, 25), 3, 100, id="step-longer-than-T"),
    pytest.param((2, 3, 25), 10**30, 10**30, id="beyond-64-bits"),
    pytest.param((1, 3, 1), 5, 1, id="one-frame"),
    pytest.param((3, 0), 5, 1, id="no-frames"),
    pytest.param((5, 30), 11, 3, id="traces"),
    pytest.param((30,), 4, 2, id="one-trace"),
]


@pytest.mark.parametrize("ties", ["lowest", "middle"])
@pytest.mark.parametrize(("shape", "window", "step"), CASES)
def test_matches_window_oracle(rng, shape, window, step, ties):
    x = ragged(rng, shape)
    expected = oracle.running_movie(x, window, step, ties)
    got = running_half_sample_mode(x, window, step=step, ties=ties, threads=2)
    assert_same_bits(got, expected, "time last")
    if x.ndim > 1:  # the same values, time first
        first = np.ascontiguousarray(np.moveaxis(x, -1, 0))
        got = running_half_sample_mode(first, window, step=step, ties=ties, time_axis=0)
        assert_same_bits(got, np.moveaxis(expected, -1, 0), "time first")


def _camera(rng, shape):
    """Counts around 400: the keys share their high digits, which the sort skips."""
    return np.rint(rng.normal(400, 20, shape)).astype(np.float32)


def _one_value(rng, shape):
    """One value and NaN: every key of a span is the same."""
    x = np.full(shape, 7.5, np.float32)
    x[rng.random(shape) < 0.2] = NAN
    return x


# Spans of several windows sorted at once, by the radix sort of 8-bit digits
# (from 128 frames) and of 11-bit digits (from 2048), and trace by trace.
@pytest.mark.parametrize(
    ("make", "shape", "window", "step"),
    [
        pytest.param(ragged, (2, 2, 400), 60, 5, id="8-bit-digits-ragged"),
        pytest.param(_camera, (2, 2, 400), 60, 5, id="8-bit-digits-shared-digits"),
        pytest.param(_one_value, (1, 2, 400), 60, 5, id="8-bit-digits-one-key"),
        pytest.param(ragged, (1, 2, 3000), 600, 40, id="11-bit-digits-ragged"),
        pytest.param(_one_value, (1, 1, 3000), 600, 40, id="11-bit-digits-one-key"),
    ],
)
def test_long_spans_match_window_oracle(rng, make, shape, window, step):
    x = make(rng, shape)
    expected = oracle.running_movie(x, window, step, "lowest")
    assert_same_bits(
        running_half_sample_mode(x, window, step=step, ties="lowest", threads=2), expected
    )


def test_step_one_equals_the_image_of_each_window(rng):
    x = ragged(rng, (4, 5, 30))
    f0 = running_half_sample_mode(x, 9, ties="lowest")
    for t in (0, 4, 17, 29):
        lo, hi = max(t - 4, 0), min(t + 5, 30)
        window = np.ascontiguousarray(x[..., lo:hi])
        assert_same_bits(f0[..., t], _velto_native.half_sample_mode(window), f"frame {t}")


@pytest.mark.parametrize("dtype", [np.uint16, np.int8, np.float64, np.int32])
def test_any_dtype_equals_its_float32_conversion(rng, dtype):
    x = rng.integers(0, 100, (3, 70, 50)).astype(dtype)
    expected = running_half_sample_mode(x.astype(np.float32), 15, step=4)
    assert_same_bits(running_half_sample_mode(x, 15, step=4, threads=3), expected)
    strided = np.moveaxis(np.asfortranarray(x), 2, 0)[:, ::2]  # time first, not contiguous
    got = running_half_sample_mode(strided, 15, step=4, time_axis=0)
    assert_same_bits(got, np.moveaxis(expected[::2], 2, 0))


def test_out_writes_into_a_memory_map(rng, tmp_path):
    x = ragged(rng, (3, 66, 20))
    out = np.lib.format.open_memmap(tmp_path / "f0.npy", "w+", np.float32, x.shape)
    assert running_half_sample_mode(x, 5, out=out) is out
    out.flush()
    assert_same_bits(np.load(tmp_path / "f0.npy"), running_half_sample_mode(x, 5))


@pytest.mark.parametrize("step", [1, 5])
def test_out_with_gaps_between_samples(rng, step):
    x = ragged(rng, (3, 5, 40))
    out = np.full((3, 5, 40, 2), 7.0, np.float32)
    running_half_sample_mode(x, 9, step=step, out=out[..., 0])
    assert_same_bits(out[..., 0], running_half_sample_mode(x, 9, step=step))
    assert (out[..., 1] == 7.0).all()


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        pytest.param({"window": 0}, ValueError, "window must be", id="window-0"),
        pytest.param({"window": 3.0}, TypeError, "window must be", id="window-float"),
        pytest.param({"window": 3, "step": 0}, ValueError, "step must be", id="step-0"),
        pytest.param({"window": 3, "ties": "upper"}, ValueError, "ties must", id="ties"),
        pytest.param({"window": 3, "time_axis": 2}, ValueError, "time_axis", id="axis"),
        pytest.param({"window": 3, "out": np.empty((2, 3), np.float64)}, TypeError, "float32"),
        pytest.param({"window": 3, "out": np.empty((3, 2), np.float32)}, ValueError, "shape"),
    ],
)
def test_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        running_half_sample_mode(np.ones((2, 3), np.float32), **kwargs)


def test_out_overlapping_x_is_refused():
    x = np.ones((2, 3), np.float32)
    with pytest.raises(ValueError, match="overlap"):
        running_half_sample_mode(x, 3, out=x)


# Tied windows: the middle rule keeps the middle of equally narrow windows.
TIED = [
    pytest.param([0, 1, 2, 3], 0.5, 1.5, id="three-pairs"),
    pytest.param([0, 1, 2, 3, 4, 5], 1.0, 2.0, id="four-triples-lower-middle"),
    pytest.param([5, 5, 7, 7, 9, 9], 5.0, 7.0, id="plateaus"),
    pytest.param([1, 2, 4], 1.5, 1.5, id="no-tie"),
]


@pytest.mark.parametrize(("samples", "lowest", "middle"), TIED)
def test_tie_rules_on_worked_values(samples, lowest, middle):
    movie = np.array(samples, np.float32)[None, None, :]
    assert baseline.half_sample_mode_middle(movie)[0, 0] == middle
    assert running_half_sample_mode(movie, 99, ties="lowest")[0, 0, 0] == lowest


def test_tie_rules_on_tied_integer_data(rng):
    movie = np.round(rng.normal(400, 5, (6, 7, 300))).astype(np.uint16)
    movie[0, 0, :100] = 0  # a pixel with a plateau of zeros
    expected = np.array([[oracle.window_mode(p, "middle") for p in row] for row in movie])
    assert_same_bits(baseline.half_sample_mode_middle(movie, threads=2), expected)
    traces = movie.reshape(-1, 300)
    assert_same_bits(baseline.half_sample_mode_middle(traces), expected.ravel())
    # "lowest" through the same kernel has the compiled module's bits.
    lowest = running_half_sample_mode(movie, 1000, step=300, ties="lowest")[..., 0]
    assert_same_bits(lowest, _velto_native.half_sample_mode(movie.astype(np.float32)))


def test_middle_rule_removes_the_low_bias_on_integer_data(rng):
    truth = 400.0
    movie = np.round(rng.normal(truth, 5, (40, 50, 1000))).astype(np.float32)
    low = _velto_native.half_sample_mode(movie).mean() - truth
    middle = baseline.half_sample_mode_middle(movie).mean() - truth
    assert low < -2.0
    assert abs(middle) < 0.5


@pytest.mark.parametrize("offset", [0.0, 12.0])
def test_delta_f_over_f_and_its_undefined_baseline(rng, offset):
    x = (rng.random((3, 4, 60)) * 10 + 20).astype(np.float32)
    x[0, 0] = -5.0  # baseline < 0
    x[0, 1] = 0.0  # baseline 0
    x[0, 2, :40] = NAN  # no finite sample in the first windows
    x[1, 0] = offset  # baseline at the dark level
    f0 = running_half_sample_mode(x, 21, step=5)  # ties "middle", as dF/F's default
    with np.errstate(all="ignore"):
        light = f0 - np.float32(offset)
        expected = ((x - f0) / light).astype(np.float32)
        got = delta_f_over_f(x, 21, step=5, threads=2, offset=offset)
    expected[~(light > 0)] = NAN
    assert_same_bits(got, expected)
    assert np.isnan(got[0, :2]).all() and not np.isinf(got).any()
    traces = np.nan_to_num(x.reshape(-1, 60)).astype(np.uint16)
    assert_same_bits(
        delta_f_over_f(traces, 21), delta_f_over_f(traces.astype(np.float32), 21, step=2)
    )


def test_detrend_takes_the_drift_out_of_the_ljung_box_image(rng):
    frames = 1000
    bleach = 100.0 * (1.0 - 0.24 * np.arange(frames) / frames)  # 24 % over the recording
    x = (rng.normal(0, 5, (8, 8, frames)) + bleach).astype(np.float32)
    raw = _velto_native.ljung_box_q_statistic(x.astype(np.float64), 0, 20)
    flat = baseline.detrended_ljung_box_q_statistic(x, -1, None, 101)
    assert np.median(flat) < np.median(raw) / 20


# Step 1 shifts a sorted window; steps 3 and 7 rank spans of frames (two spans
# of the trace here) and keep the window as bits.
@pytest.mark.parametrize("step", [1, 3, 7])
@pytest.mark.parametrize("ties", ["lowest", "middle"])
def test_every_search_variant_has_the_bits_of_the_twin(rng, ties, step):
    x = ragged(rng, (5, 7, 300))
    x[:2] = np.round(x[:2] * 4)  # long runs of equal widths
    usable = ["baseline"] + [isa for isa in ("avx2", "avx512") if _isa_usable(isa)]
    results = {}
    for variant in ["twin", *usable]:
        out = np.empty_like(x)
        _kernels.running_half_sample_mode(x, out, 2, 61, step, ties, 2, variant)
        results[variant] = out
    for variant in usable:
        assert_same_bits(results[variant], results["twin"], variant)


def _isa_usable(isa: str) -> bool:
    try:
        _kernels.running_half_sample_mode(
            np.zeros((1, 1, 1), np.float32),
            np.zeros((1, 1, 1), np.float32),
            2,
            1,
            1,
            "lowest",
            1,
            isa,
        )
    except ValueError:
        return False
    return True
