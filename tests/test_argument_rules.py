"""One rule, one answer, one message: the same bad argument given to every entry
point that takes it (the function, summary_images, their Dask versions, the main
job) is refused with the same words, and the compiled module's own Ljung-Box
calls, whose rule this is, agree."""

from __future__ import annotations

import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
import velto_native as vn
import velto_native.dask as vd
from bits import assert_same_bits
from velto_native import _velto_native

MOVIE = np.random.default_rng(8).standard_normal((4, 5, 30))


def _lazy(movie):
    return da.from_array(movie, chunks=(2, 5, movie.shape[2]))


def _ljung_box_entry_points(n_exclude, max_lag):
    """Every way to ask for the Ljung-Box image with these lags."""
    name = "ljung_box_q_statistic"
    return {
        "compiled module": lambda: _velto_native.ljung_box_q_statistic(MOVIE, n_exclude, max_lag),
        "function": lambda: vn.ljung_box_q_statistic(MOVIE, n_exclude, max_lag),
        "detrended": lambda: vn.ljung_box_q_statistic(MOVIE, n_exclude, max_lag, detrend=9),
        "summary_images": lambda: vn.summary_images(
            MOVIE, [name], n_exclude=n_exclude, max_lag=max_lag
        )[name],
        "dask function": lambda: vd.ljung_box_q_statistic(_lazy(MOVIE), n_exclude, max_lag),
        "dask summary_images": lambda: vd.summary_images(
            _lazy(MOVIE), [name], n_exclude=n_exclude, max_lag=max_lag
        )[name],
    }


# rule -> (the message, {entry point: the call}). The main job names its options
# as they are typed (--n-exclude) in the same sentence.
RULES = {
    "n_exclude -2": (
        "n_exclude must be in [-1, 2147483647], got -2",
        _ljung_box_entry_points(-2, 20),
    ),
    "n_exclude -2**31": (
        "n_exclude must be in [-1, 2147483647], got -2147483648",
        _ljung_box_entry_points(-(2**31), 20),
    ),
    "n_exclude 2**31": (
        "n_exclude must be in [-1, 2147483647], got 2147483648",
        _ljung_box_entry_points(2**31, 20),
    ),
    "max_lag 2**31": (
        "max_lag must be in [-2147483648, 2147483647], got 2147483648",
        _ljung_box_entry_points(0, 2**31),
    ),
    "threads 0": (
        "threads must be None or an int >= 1, got 0",
        {
            "function": lambda: vn.local_correlation(MOVIE, threads=0),
            "summary_images": lambda: vn.summary_images(MOVIE, ["mean"], threads=0),
            "dask summary_images": lambda: vd.summary_images(_lazy(MOVIE), ["mean"], threads=0),
            "traces": lambda: vn.deconvolve(MOVIE[0], threads=0),
        },
    ),
    "time_axis 1 of a movie": (
        "time_axis must be -1 (H, W, T) or 0 (T, H, W) (aliases 2 and -3), got 1",
        {
            "function": lambda: vn.local_correlation(MOVIE, time_axis=1),
            "summary_images": lambda: vn.summary_images(MOVIE, ["mean"], time_axis=1),
            "running baseline": lambda: vn.running_half_sample_mode(MOVIE, 5, time_axis=1),
        },
    ),
    "time_axis 2 of traces": (
        "time_axis of (N, T) traces must be -1 or 0 (aliases 1 and -2), got 2",
        {
            "half_sample_mode": lambda: vn.half_sample_mode(MOVIE[0], time_axis=2),
            "running baseline": lambda: vn.running_half_sample_mode(MOVIE[0], 5, time_axis=2),
        },
    ),
    "ties 'max'": (
        "ties must be 'lowest' or 'middle', got 'max'",
        {
            "half_sample_mode": lambda: vn.half_sample_mode(MOVIE, ties="max"),
            "running baseline": lambda: vn.running_half_sample_mode(MOVIE, 5, ties="max"),
            "dF/F": lambda: vn.delta_f_over_f(MOVIE, 5, ties="max"),
            "dask running baseline": lambda: vd.running_half_sample_mode(
                _lazy(MOVIE), 5, ties="max"
            ),
        },
    ),
    "detrend 0": (
        "detrend must be None or an int >= 1, got 0",
        {
            "function": lambda: vn.local_correlation(MOVIE, detrend=0),
            "ljung_box": lambda: vn.ljung_box_q_statistic(MOVIE, detrend=0),
            "summary_images": lambda: vn.summary_images(MOVIE, ["mean"], detrend=0),
            "dask function": lambda: vd.local_correlation(_lazy(MOVIE), detrend=0),
        },
    ),
}

# The compiled module's own call takes 32-bit ints only: a value beyond them is
# no int it takes at all (pybind11's TypeError, which has no message of ours).
BEYOND_ITS_INTS = ("n_exclude 2**31", "max_lag 2**31")

CASES = [
    pytest.param(message, call, id=f"{rule}: {entry}")
    for rule, (message, calls) in RULES.items()
    for entry, call in calls.items()
    if not (entry == "compiled module" and rule in BEYOND_ITS_INTS)
]


@pytest.mark.parametrize("message, call", CASES)
def test_every_entry_point_refuses_with_the_same_message(message, call):
    with pytest.raises((TypeError, ValueError)) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("rule", BEYOND_ITS_INTS)
def test_the_compiled_module_refuses_lags_beyond_32_bits_too(rule):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        RULES[rule][1]["compiled module"]()


JOB = [sys.executable, "-m", "velto_native"]


@pytest.mark.parametrize(
    "flags, message",
    [
        pytest.param(["--n-exclude", "-2"], RULES["n_exclude -2"][0], id="n_exclude -2"),
        pytest.param(
            ["--n-exclude", str(2**31)], RULES["n_exclude 2**31"][0], id="n_exclude 2**31"
        ),
        pytest.param(["--max-lag", str(2**31)], RULES["max_lag 2**31"][0], id="max_lag 2**31"),
    ],
)
def test_the_job_refuses_with_the_same_message(tmp_path, flags, message):
    done = subprocess.run(
        [*JOB, tmp_path / "missing.npy", "--out", tmp_path / "out", *flags],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.strip() == f"error: --{message.replace('_', '-', 1)}"


@pytest.mark.parametrize(
    "n_exclude, max_lag",
    [
        pytest.param(2**31 - 1, 20, id="first lag beyond 32 bits: the empty range"),
        pytest.param(-1, 2**31 - 1, id="lag 0 to the largest max_lag"),
        pytest.param(5, -(2**31), id="the smallest max_lag: the empty range"),
    ],
)
def test_the_extreme_lags_the_compiled_module_takes_give_its_image_everywhere(n_exclude, max_lag):
    expected = _velto_native.ljung_box_q_statistic(MOVIE, n_exclude, max_lag)
    calls = _ljung_box_entry_points(n_exclude, max_lag)
    del calls["detrended"]  # another movie
    for call in calls.values():
        got = call()
        assert_same_bits(np.asarray(got), expected)
