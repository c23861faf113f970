"""The robust spline baseline against its pure-Python twin, and the detrended
images against the plain images of the detrended movie."""

from __future__ import annotations

import numpy as np
import oracle_spline_baseline as oracle
import pytest
import support
import velto_native as vn
from bits import assert_same_bits
from velto_native import _kernels, _velto_native, baseline


def _traces(rng, kind: str, frames: int) -> np.ndarray:
    x = rng.normal(50, 3, (3, frames)) + np.linspace(0, 12, frames)
    if kind == "special" and frames > 6:
        x[0, [1, 4]] = np.nan
        x[1, 2] = np.inf
        x[1, 5] = -np.inf
        x[2, :3] = [0.0, -0.0, 0.0]
    elif kind == "constant":
        x[:] = 7.0
        x[1, :] = -0.0
    elif kind == "integers":
        x = np.round(x / 6)  # mostly zero differences: the mean-difference scale
    elif kind == "transients" and frames > 20:
        x[:, frames // 3 : frames // 3 + 10] += 40
    elif kind == "all-nan":
        x[:] = np.nan
        x[1, frames // 2] = 3.0  # one finite sample
    return x


CASES = [
    pytest.param(kind, frames, window, id=f"{kind}-T{frames}-W{window}")
    for kind, frames, window in [
        ("random", 0, 5),
        ("random", 1, 5),
        ("random", 2, 1),
        ("random", 3, 2),
        ("random", 5, 301),
        ("special", 40, 7),
        ("constant", 25, 4),
        ("integers", 90, 13),
        ("integers", 91, 13),
        ("transients", 120, 31),
        ("all-nan", 17, 5),
        ("random", 257, 1),
    ]
]


@pytest.mark.parametrize(("kind", "frames", "window"), CASES)
def test_bits_of_the_twin(rng, kind, frames, window):
    x = _traces(rng, kind, frames)
    got = _kernels.spline_baseline(x, window)
    expected = np.array([oracle.spline_baseline(row, window) for row in x]).reshape(x.shape)
    assert_same_bits(got, expected, f"{kind} T={frames} W={window}")


def _mixed_traces(rng, frames: int) -> np.ndarray:
    """Traces whose refits stop after different rounds, side by side in the
    vector lanes: noise, a transient, special values, a constant, a ramp."""
    kinds = ["random", "transients", "special", "constant", "integers", "all-nan"]
    rows = [_traces(rng, kind, frames) for kind in kinds]
    x = np.concatenate(rows)[rng.permutation(3 * len(kinds))]
    x[4] += 60 * (np.arange(frames) > frames // 2)  # a step the baseline chases
    return x[:17]  # not a whole number of lane groups


def test_every_lane_variant_gives_the_twin_bits(testing, rng):
    x = _mixed_traces(rng, 150)
    expected = np.array([oracle.spline_baseline(row, 23) for row in x])
    for variant in support.usable_isas():
        for lanes in (4, 8):
            what = f"{variant}, {lanes} lanes"
            assert_same_bits(testing.spline_baseline(x, 23, variant, lanes), expected, what)
            for row in (0, 5, 16):  # a trace alone in its group gets the same bits
                alone = testing.spline_baseline(x[row : row + 1], 23, variant, lanes)
                assert_same_bits(alone[0], expected[row], f"{what}, trace {row} alone")


@pytest.mark.parametrize("window", [16, 301, 100_000])
@pytest.mark.parametrize("by_frame", [pytest.param(True, id="time-first"), False])
@pytest.mark.parametrize("output_size", [pytest.param(8, id="Q"), pytest.param(4, id="lc")])
def test_detrend_scratch_per_worker_is_bounded_at_long_recordings(
    testing, window, by_frame, output_size
):
    lanes, group, scratch = testing.detrend_plan(100_000, window, by_frame, output_size)
    assert scratch <= 16 << 20, f"{scratch / 2**20:.1f} MiB"
    assert group >= lanes >= 4
    # Short recordings keep the large blocks a time-first read wants.
    assert testing.detrend_plan(2_000, window, by_frame, output_size)[1] == 64


def test_any_time_axis_and_shape(rng):
    x = rng.normal(0, 1, (4, 30, 5))
    expected = np.moveaxis(
        _kernels.spline_baseline(np.moveaxis(x, 1, -1).reshape(-1, 30), 9), -1, 0
    )
    got = vn.spline_baseline(x, 9, time_axis=1)
    assert got.shape == x.shape
    assert_same_bits(np.moveaxis(got, 1, 0), expected.reshape(30, 4, 5), "time axis 1")
    with pytest.raises(ValueError, match="window"):
        vn.spline_baseline(x, 0)


def test_white_noise_stays_white_and_transients_do_not_lift_it(rng):
    frames = 1500
    t = np.arange(frames)
    noise = rng.standard_normal((300, frames))
    drift = 40 * np.exp(-t / 500.0)
    q = vn.ljung_box_q_statistic((noise + drift)[None], 0, 20, detrend=301)
    assert 18.0 < np.median(q) < 22.5
    # A busy cell: AR(1) transients of 10 to 30 sigma (g = 0.9, rate 0.01; their
    # mean, which a least-squares fit would add, is 2 sigma) on the same drift.
    events = (rng.random((50, frames)) < 0.01) * rng.uniform(10, 30, (50, frames))
    calcium = np.zeros_like(events)
    for k in range(frames):
        calcium[:, k] = events[:, k] + (0.9 * calcium[:, k - 1] if k else 0.0)
    fitted = vn.spline_baseline(calcium + rng.standard_normal((50, frames)) + drift, 301)
    error = fitted - drift
    assert abs(np.median(error)) < 0.4 and np.percentile(np.abs(error), 95) < 1.0


@pytest.mark.filterwarnings("ignore::velto_native.TimeAxisWarning")  # tiny shapes
@pytest.mark.parametrize("time_axis", [-1, 0])
@pytest.mark.parametrize(
    ("dtype", "shape"),
    [
        pytest.param(np.float32, (19, 70, 50), id="blocks"),
        pytest.param(np.float64, (5, 11, 60), id="float64"),
        pytest.param(np.uint16, (1, 1, 9), id="one-pixel"),
        pytest.param(np.float32, (2, 3, 1), id="one-frame"),
        pytest.param(np.uint16, (3, 2, 0), id="no-frames"),
        # 8 MiB of detrended rows per worker: 3 output rows per block here, and
        # column tiles of 15 output pixels in the next case.
        pytest.param(np.float32, (7, 9, 40_000), id="short-blocks"),
        pytest.param(np.float32, (4, 20, 40_000), id="column-tiles"),
    ],
)
def test_detrended_images_are_the_plain_images_of_the_detrended_movie(rng, time_axis, dtype, shape):
    x = (rng.normal(100, 4, shape) + np.linspace(0, 30, shape[2])).astype(dtype)
    x.reshape(-1)[::7] = 0
    x64 = x.astype(np.float64)
    fitted = _kernels.spline_baseline(x64.reshape(shape[0] * shape[1], shape[2]), 15).reshape(shape)
    lc = _velto_native.local_correlation((x64 - fitted).astype(np.float32))
    lb = _velto_native.ljung_box_q_statistic(x64 - fitted, 1, 12)
    if time_axis == 0:
        x = np.ascontiguousarray(np.moveaxis(x, 2, 0))
    for threads in (1, 3):
        got_lc = baseline.detrended_local_correlation(x, time_axis, threads, 15)
        got_lb = baseline.detrended_ljung_box_q_statistic(x, time_axis, threads, 15, 1, 12)
        assert_same_bits(got_lc, lc, f"local correlation, {threads} threads")
        assert_same_bits(got_lb, lb, f"Ljung-Box Q, {threads} threads")


@pytest.mark.parametrize(
    "tile_bytes",
    [
        pytest.param(32 << 20, id="whole"),
        pytest.param(9000, id="one-row-three-columns"),
        pytest.param(40000, id="rolling-rows-and-columns"),
    ],
)
def test_summary_images_detrend_one_baseline_for_every_correlation_image(
    rng, monkeypatch, tile_bytes
):
    from velto_native import images as images_module

    monkeypatch.setattr(images_module, "_DETREND_BUDGET_BYTES", tile_bytes)
    movie = (rng.normal(100, 4, (9, 13, 80)) + np.linspace(0, 40, 80)).astype(np.float32)
    names = ["mean", "local_correlation", "neighbour_correlation", "ljung_box_q_statistic"]
    got = [vn.summary_images(movie, names, detrend=21, threads=t) for t in (1, 3)]
    x64 = movie.astype(np.float64)
    detrended = x64 - vn.spline_baseline(x64, 21)
    plain = vn.summary_images(detrended, ["neighbour_correlation"])
    for images in got:
        assert_same_bits(
            images["mean"], vn.summary_images(movie, ["mean"])["mean"], "mean stays plain"
        )
        assert_same_bits(images["local_correlation"], vn.local_correlation(movie, detrend=21), "lc")
        assert_same_bits(
            images["ljung_box_q_statistic"], vn.ljung_box_q_statistic(movie, detrend=21), "Q"
        )
        assert_same_bits(
            images["neighbour_correlation"], plain["neighbour_correlation"], "neighbours"
        )


@pytest.mark.parametrize("halo", [pytest.param(0, id="Q-only"), pytest.param(1, id="neighbours")])
@pytest.mark.parametrize("frames", [1000, 10_000, 100_000])
def test_summary_images_detrend_holds_at_most_16_mib_per_worker(halo, frames):
    from velto_native.images import _detrend_plan

    cols, rows = _detrend_plan(512, frames, halo)
    held = cols * (rows + 2 * halo + 1) * 8 * frames  # its rows, their halo, one being fitted
    assert held <= 16 << 20
    assert cols - 2 * halo >= 1 and rows >= 1
