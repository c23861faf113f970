"""Private native entry points of velto_native (not a public API)."""

from typing import Any

import numpy as np
from numpy.typing import NDArray

# Movies are NumPy arrays of any element kind the kernels read (see _checks.py);
# the argument rules are the package's, checked before these are called.
_Movie = NDArray[Any]
_Doubles = NDArray[np.float64]

def local_correlation(movie: _Movie, time_axis: int, threads: int) -> NDArray[np.float32]: ...
def half_sample_mode(movie: _Movie, time_axis: int, threads: int) -> NDArray[np.float32]: ...
def ljung_box_q_statistic(
    movie: _Movie, n_exclude: int, max_lag: int, time_axis: int, threads: int
) -> NDArray[np.float64]: ...
def deconvolve_rows(
    traces: _Doubles,
    g: _Doubles,
    g2: _Doubles,
    sn: _Doubles,
    b: _Doubles,
    lam: _Doubles,
    s_min: _Doubles,
    order: int,
    optimize_g: bool,
    threads: int,
) -> tuple[Any, ...]: ...
def oasis_ar1_rows(
    traces: _Doubles,
    g: _Doubles,
    lam: _Doubles,
    s_min: _Doubles,
    c: _Doubles,
    s: _Doubles,
    threads: int,
) -> None: ...
def noise_level(trace: _Doubles) -> float: ...
def ar1_coefficient(trace: _Doubles) -> float: ...
def ar2_coefficients(trace: _Doubles, sn: float) -> tuple[float, float]: ...
def running_half_sample_mode(
    movie: _Movie,
    out: NDArray[np.float32],
    time_axis: int,
    window: int,
    step: int,
    ties: str,
    threads: int,
    variant: str = "best",
) -> None: ...
def half_sample_mode_ties(
    movie: _Movie, time_axis: int, ties: str, threads: int
) -> NDArray[np.float32]: ...
def detrended_local_correlation(
    movie: _Movie, time_axis: int, window: int, threads: int
) -> NDArray[np.float32]: ...
def detrended_ljung_box_q_statistic(
    movie: _Movie,
    time_axis: int,
    window: int,
    n_exclude: int,
    max_lag: int,
    threads: int,
) -> NDArray[np.float64]: ...
def spline_baseline(traces: NDArray[np.float64], window: int) -> NDArray[np.float64]: ...
def summary_images(
    movie: _Movie,
    time_axis: int,
    names: list[str],
    neighbours: int,
    n_exclude: int,
    max_lag: int,
    threads: int,
    strip_columns: int = 22,
    isa: str = "best",
) -> tuple[dict[str, NDArray[Any]], int]: ...
