"""The one builder of test movies full of the values kernels get wrong, and the
three movie functions as the tests call them."""

from __future__ import annotations

from collections.abc import Callable
from typing import NamedTuple

import numpy as np
import velto_native
from oracle_half_sample_mode import half_sample_mode_image
from oracle_ljung_box import q_image
from oracle_local_correlation import local_correlation_numpy
from velto_native import _velto_native as native

NAN, INF = np.nan, np.inf

# Per float width: a scale whose squares fall below the smallest normal number,
# and one whose sums of squares over a few hundred samples stay finite.
_TINY_AND_HUGE = {2: (5e-3, 2e2), 4: (1e-20, 1e18), 8: (1e-160, 1e150)}


def _odd_traces(rng, t: int, dtype: np.dtype) -> list[np.ndarray]:
    """Whole traces of length `t` that kernels treat specially."""
    if dtype.kind != "f":
        info = np.iinfo(dtype)
        return [np.full(t, info.max), np.full(t, info.min), np.full(t, info.max // 3)]
    tiny, huge = _TINY_AND_HUGE[dtype.itemsize]
    spike = np.zeros(t)
    spike[t // 3] = 1.0
    half_nan = rng.standard_normal(t)
    half_nan[: t // 2] = NAN
    traces = [np.full(t, 3.25), np.full(t, -0.0)]  # constant; negative zeros
    for at, value in ((t // 2, NAN), (0, INF), (t - 1, -INF)):  # one non-finite sample
        trace = rng.standard_normal(t)
        trace[at] = value
        traces.append(trace)
    return [
        *traces,
        spike,
        rng.standard_normal(t) * tiny,
        rng.standard_normal(t) * huge,
        rng.choice([NAN, INF, -INF], t),  # no finite sample
        rng.choice([0.0, -0.0], t),
        half_nan,
    ]


def special_movie(
    rng: np.random.Generator,
    shape: tuple[int, int, int],
    dtype=np.float32,
    *,
    specials: float = 0.05,
    ties: float = 0.0,
    spread: bool = False,
    odd_pixels: bool = False,
) -> np.ndarray:
    """A time-last (H, W, T) movie of `dtype`.

    Float movies: standard normal noise; a fraction `ties` of the samples drawn
    from a few half-integers instead (ties everywhere); a fraction `specials`
    replaced by NaN, +-inf or +-0. With `spread`, each pixel gets its own scale
    (1e-3 to 1e3) and offset (up to +-1e4). Integer movies span the whole range
    of the type and ignore these three.

    With `odd_pixels`, every third pixel (as far as there are pixels) holds a
    whole odd trace instead: constant, all -0.0, one NaN, one +inf, one -inf, a
    single spike, tiny values (subnormal squares), huge values, no finite sample,
    mixed signed zeros, a first half of NaN (integers: the type's maximum, its
    minimum, a third of its maximum).
    """
    dtype = np.dtype(dtype)
    h, w, t = shape
    if dtype.kind != "f":
        info = np.iinfo(dtype)
        movie = rng.integers(info.min, int(info.max) + 1, shape)
    else:
        movie = rng.standard_normal(shape)
        if spread:
            movie = movie * rng.uniform(1e-3, 1e3, (h, w, 1)) + rng.uniform(-1e4, 1e4, (h, w, 1))
        if ties:
            coarse = rng.integers(-3, 4, shape) * 0.5
            movie = np.where(rng.random(shape) < ties, coarse, movie)
        if specials:
            values = rng.choice([NAN, INF, -INF, 0.0, -0.0], shape)
            movie = np.where(rng.random(shape) < specials, values, movie)
    if odd_pixels and t:
        flat = movie.reshape(h * w, t)
        for pixel, trace in zip(range(0, h * w, 3), _odd_traces(rng, t, dtype), strict=False):
            flat[pixel] = trace
    with np.errstate(over="ignore"):  # huge values of float16 movies
        return movie.astype(dtype)


class MovieFunction(NamedTuple):
    """One of the three movie functions, as the tests call it."""

    name: str
    extra: tuple  # the arguments after the movie
    element: type  # the element type the compiled function converts to
    oracle: Callable[[np.ndarray], np.ndarray]  # on the converted C-contiguous movie

    def compiled(self, movie, *args):
        return getattr(native, self.name)(movie, *self.extra, *args)

    def package(self, movie, **keywords):
        return getattr(velto_native, self.name)(movie, *self.extra, **keywords)


MOVIE_FUNCTIONS = {
    f.name: f
    for f in [
        MovieFunction("local_correlation", (), np.float32, local_correlation_numpy),
        MovieFunction("half_sample_mode", (), np.float32, half_sample_mode_image),
        MovieFunction("ljung_box_q_statistic", (0, 4), np.float64, lambda m: q_image(m, 0, 4)),
    ]
}
