"""Optional native (C++) accelerators for velto's per-pixel projections."""

import typing

import numpy
import numpy.typing

def local_correlation(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /
) -> numpy.typing.NDArray[numpy.float32]:
    """Local-correlation image: Pearson correlation of each pixel's trace with the mean trace of its up-to-8 spatial neighbors."""

def half_sample_mode(
    arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32], /
) -> numpy.typing.NDArray[numpy.float32]:
    """Per-pixel half-sample mode across time (Bickel & Fruehwirth 2006)."""

def oasis_ar1(
    trace: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    g: typing.SupportsFloat | typing.SupportsIndex,
    lam: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    s_min: typing.SupportsFloat | typing.SupportsIndex = 0.0,
) -> tuple:
    """Exact AR(1) OASIS deconvolution (pool-adjacent-violators)."""

def ljung_box_q_statistic(
    movie: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    n_exclude: typing.SupportsInt | typing.SupportsIndex,
    max_lag: typing.SupportsInt | typing.SupportsIndex,
) -> numpy.typing.NDArray[numpy.float64]:
    """Per-pixel Ljung-Box Q statistic across a movie."""
