"""ljung_box_q_statistic against its straightforward twin (the test-only module),
one NumPy pass over the movie (the memory floor), a vectorised NumPy version
(per-lag dot products), and statsmodels' acorr_ljungbox called once per pixel on
a smaller movie."""

from __future__ import annotations

import os

import numpy as np
import velto_native as vn
from common import best_time, report

try:
    from velto_native import _velto_testing as testing
except ImportError:  # built without the test-only module
    testing = None


def peak_extra_bytes(fn) -> int:
    """Peak resident memory of this process during fn() above what it held before
    (Linux: the high-water mark is reset through /proc/self/clear_refs)."""

    def status(field: str) -> int:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(field)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    fn()
    return status("VmHWM:") - before


def numpy_ljung_box(movie: np.ndarray, n_exclude: int, max_lag: int) -> np.ndarray:
    """Q over lags n_exclude + 1 .. max_lag (< T), vectorised over the pixels:
    one einsum dot product per lag over the centred movie."""
    t = movie.shape[2]
    c = movie - movie.mean(axis=2, keepdims=True)
    total = np.einsum("ijt,ijt->ij", c, c)
    q = np.zeros(movie.shape[:2])
    for k in range(n_exclude + 1, max_lag + 1):
        p = np.einsum("ijt,ijt->ij", c[:, :, k:], c[:, :, : t - k])
        q += (p * p) / (t - k)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(total > 0, q / (total * total) * (t * (t + 2.0)), 0.0)


def statsmodels_ljung_box(movie: np.ndarray, max_lag: int) -> np.ndarray:
    """Q over lags 1 .. max_lag, one acorr_ljungbox call per pixel."""
    from statsmodels.stats.diagnostic import acorr_ljungbox

    h, w, _ = movie.shape
    image = np.empty((h, w))
    for i in range(h):
        for j in range(w):
            image[i, j] = acorr_ljungbox(movie[i, j], lags=max_lag)["lb_stat"].iloc[-1]
    return image


def run(args) -> None:
    h, w, t = args.lb_shape
    lags = args.lb_max_lag
    movie = np.random.default_rng(2).standard_normal((h, w, t))
    native = vn.ljung_box_q_statistic(movie, 0, lags)
    np.testing.assert_allclose(native, numpy_ljung_box(movie, 0, lags), rtol=1e-10)
    name = "velto_native.ljung_box_q_statistic"
    rows = [
        ("movie.sum() (one NumPy pass)", best_time(lambda: movie.sum(), args.repeat)),
        (name, best_time(lambda: vn.ljung_box_q_statistic(movie, 0, lags), args.repeat)),
    ]
    if testing is not None:
        threads = os.cpu_count() or 1
        twin = testing.ljung_box_q_statistic(movie, 0, lags, "reference", threads)
        assert (twin.view(np.uint64) == native.view(np.uint64)).all()
        best_isa = testing.usable_isas()[-1]
        rows.append(
            (
                f"the same, one worker ({best_isa})",
                best_time(
                    lambda: testing.ljung_box_q_statistic(movie, 0, lags, best_isa, 1),
                    args.repeat,
                ),
            )
        )
        rows.append(
            (
                "straightforward twin (same bits)",
                best_time(
                    lambda: testing.ljung_box_q_statistic(movie, 0, lags, "reference", threads), 1
                ),
            )
        )
    rows.append(
        ("NumPy vectorised (einsum per lag)", best_time(lambda: numpy_ljung_box(movie, 0, lags), 1))
    )
    report(f"ljung_box_q_statistic, float64 movie {h}x{w}x{t}, lags 1..{lags}", rows, name)
    extra = peak_extra_bytes(lambda: vn.ljung_box_q_statistic(movie, 0, lags))
    print(
        f"  peak extra memory per call: {extra / 2**20:.1f} MiB "
        f"(result {h * w * 8 / 2**20:.1f} MiB, movie {movie.nbytes / 2**20:.0f} MiB)"
    )

    small = movie[:16, :16]
    np.testing.assert_allclose(
        vn.ljung_box_q_statistic(small, 0, lags), statsmodels_ljung_box(small, lags), rtol=1e-10
    )
    rows = [
        (name, best_time(lambda: vn.ljung_box_q_statistic(small, 0, lags), args.repeat)),
        (
            "statsmodels acorr_ljungbox per pixel",
            best_time(lambda: statsmodels_ljung_box(small, lags), 1),
        ),
    ]
    hs, ws, _ = small.shape
    report(f"ljung_box_q_statistic, float64 movie {hs}x{ws}x{t}, lags 1..{lags}", rows, name)
