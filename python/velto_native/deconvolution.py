"""AR(1) and AR(2) deconvolution of calcium traces with every parameter estimated from the data.

``deconvolve`` fits, for each trace y, a trace c driven by events s >= 0 through
an autoregressive kernel of order 1 or 2, plus a constant baseline b:

    minimise  1/2 ||y - b - c||^2 + lam * sum(s)
    subject to  s[t] = c[t] - g1 c[t-1] - g2 c[t-2] >= 0  (c = 0 before t = 0)

by OASIS's pool algorithm (Friedrich, Zhou & Paninski 2017), made exact for
AR(2) by block principal pivoting, with lam chosen so that the residual matches
the noise, ||y - b - c||^2 = sn^2 T.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from . import _kernels
from ._checks import real_samples, resolve_threads
from .traces import per_trace


class Deconvolution(NamedTuple):
    """Result of :func:`deconvolve`.

    ``c`` and ``s`` are float64 arrays shaped like the input. For one trace the
    other fields are scalars; for an (N, T) input, arrays of N values (``g``
    under ``p=2`` or ``"auto"``: (N, 2)). Each holds the value given by the
    caller or the one estimated: ``g`` the AR(1) factor under ``p=1``, else the
    pair ``(g1, g2)`` (``g2 = 0`` where AR(1) was chosen); ``p`` the order used;
    ``s_min`` the event threshold used; ``converged`` False exactly where a
    fallback was taken (see :func:`deconvolve`).
    """

    c: np.ndarray
    s: np.ndarray
    b: float | np.ndarray
    g: float | np.ndarray
    lam: float | np.ndarray
    sn: float | np.ndarray
    p: int | np.ndarray
    s_min: float | np.ndarray
    converged: bool | np.ndarray


# name -> (test of one value, what the message says is expected); NaN fails all.
_RULES = {
    "g": (lambda v: 0.0 <= v <= 1.0, "0 <= g <= 1"),
    "sn": (lambda v: 0.0 <= v < math.inf, "a finite sn >= 0"),
    "b": (math.isfinite, "a finite b"),
    "lam": (lambda v: 0.0 <= v < math.inf, "a finite lam >= 0"),
    "s_min": (math.isfinite, "a finite s_min or 'auto'"),
    "tau": (lambda v: 0.0 < v < math.inf, "a finite tau > 0"),
    "tau_rise": (lambda v: 0.0 <= v < math.inf, "a finite rise time >= 0"),
    "fs": (lambda v: 0.0 < v < math.inf, "a finite fs > 0"),
}


def _given(name: str, value, n: int) -> np.ndarray:
    """A parameter as float64 (n,), checked: NaN where it is to be estimated (None)."""
    if value is None:
        return np.full(n, np.nan)
    allowed, expected = _RULES[name]
    array = per_trace(name, value, n)
    shared = array.ndim == 0 or array.strides == (0,)  # one value for every trace
    values = array.ravel()[:1] if shared else np.unique(array)  # each distinct value once
    for v in values.tolist():
        if not allowed(v):
            raise ValueError(f"{name}: expected {expected}, got {v}")
    return np.full(n, values[0]) if shared and n else np.require(array, requirements="CA")


def _pairs(name: str, value, n: int) -> tuple[np.ndarray, np.ndarray]:
    """A pair shared by all traces, or one pair per trace, as two float64 (n,) columns."""
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a pair of numbers or one per trace") from None
    if array.shape == (2,):
        array = np.broadcast_to(array, (n, 2))
    if array.shape != (n, 2):
        raise ValueError(
            f"{name}: expected a pair or {n} pairs (one per trace) for p=2, got shape {array.shape}"
        )
    return np.ascontiguousarray(array[:, 0]), np.ascontiguousarray(array[:, 1])


def _check_ar2(g1: np.ndarray, g2: np.ndarray) -> None:
    """An AR(2) pair must be a calcium kernel: real roots 0 <= rise <= decay <= 1."""
    for a, b in np.unique(np.stack([g1, g2], axis=1), axis=0).tolist():
        discriminant = a * a + 4.0 * b
        ok = math.isfinite(a) and math.isfinite(b) and b <= 0.0 and a >= 0.0
        if not (ok and discriminant >= 0.0 and (a + math.sqrt(discriminant)) / 2.0 <= 1.0):
            raise ValueError(
                f"g: expected an AR(2) pair (g1, g2) with real roots in [0, 1], got ({a}, {b})"
            )


def _order(p) -> int:
    """p as the native order code: 1, 2, or 0 for 'auto'."""
    if isinstance(p, str) and p == "auto":
        return 0
    if not isinstance(p, bool) and isinstance(p, (int, np.integer)) and p in (1, 2):
        return int(p)
    raise ValueError(f"p: expected 1, 2 or 'auto', got {p!r:.40}")


def _kernel(order: int, g, tau, fs, n: int) -> tuple[np.ndarray, np.ndarray]:
    """(g1, g2) per trace from g or (tau, fs): NaN where g is to be estimated."""
    if (tau is None) != (fs is None):
        raise ValueError("tau and fs: give both or neither")
    if tau is not None and g is not None:
        raise ValueError("g: give either g or tau and fs, not both")
    if order == 0 and (g is not None or tau is not None):
        raise ValueError(
            "p='auto' chooses the order and g from each trace: give g or tau with p=1 or 2"
        )
    unknown = np.full(n, np.nan)
    if order == 1:
        if tau is not None:
            return np.exp(-1.0 / (_given("tau", tau, n) * _given("fs", fs, n))), unknown
        return _given("g", g, n), unknown
    if tau is not None:
        rise, decay = _pairs("tau", tau, n)
        rise, decay = _given("tau_rise", rise, n), _given("tau", decay, n)
        rate = _given("fs", fs, n)
        with np.errstate(divide="ignore"):  # a rise time of 0: r = exp(-inf) = 0
            d, r = np.exp(-1.0 / (decay * rate)), np.exp(-1.0 / (rise * rate))
        return d + r, -d * r
    if g is None:
        return unknown, unknown.copy()
    g1, g2 = _pairs("g", g, n)
    _check_ar2(g1, g2)
    return g1, g2


def deconvolve(
    y,
    *,
    p=1,
    g=None,
    sn=None,
    b=None,
    lam=None,
    s_min=0.0,
    tau=None,
    fs=None,
    optimize_g: bool = False,
    threads: int | None = None,
) -> Deconvolution:
    """Deconvolves one trace or the rows of an (N, T) array, estimating what is not given.

    Fits ``c`` with ``s[t] = c[t] - g1 c[t-1] - g2 c[t-2] >= 0`` (``g2 = 0`` for
    AR(1); c = 0 before the first sample, so ``c >= 0``) and a constant
    baseline ``b`` to the samples by minimising
    ``1/2 ||y - b - c||^2 + lam sum(s)``: OASIS's pool algorithm, exact for
    AR(1) as it stands and for AR(2) after block principal pivoting. Every
    parameter left None is estimated from its trace:

    - ``sn``: the noise level, from Welch's power spectral density (Hann segments
      of min(256, T) samples, half overlap) of the finite samples (gaps cut
      out, the segments between them joined), averaged over the frequencies
      strictly between a quarter and half the sampling rate: ``sqrt(mean / 2)``.
    - ``g``: from the autocovariances ``a(k)`` of the finite samples (pairs k
      apart that are both finite) at lags 1 and up, where white noise adds
      nothing: AR(1) fits ``a(k+1) = g a(k)`` for k = 1, 2, clamped to
      [0, 0.999]; AR(2) fits the Yule-Walker equations
      ``a(k) = g1 a(k-1) + g2 a(|k-2|)`` for k = 1..10 with ``a(0)`` less
      ``sn^2``, then takes complex roots as the double root ``g1 / 2`` and
      clamps the roots to 0 <= rise <= decay <= 0.999.
    - ``p="auto"``: AR(2) where that estimate's rise root is at least 0.55 (a
      rise time constant of 1.7 samples or more), else AR(1).
    - ``b``: fitted together with c (the residual sums to zero).
    - ``lam``: chosen so that ``||y - b - c||^2 = sn^2 F`` (F finite samples):
      fast updates of lam and b for the current events; where they do not meet
      both constraints, lam is bracketed between 0 and the penalty giving
      c = 0 and bisected, b fitted at each lam.

    ``converged`` is False exactly where one of these fallbacks was taken:
    (1) even ``c = 0`` leaves no more residual than ``sn^2 F``: c = s = 0, lam
    is the smallest penalty giving c = 0; (2) no penalty brings the residual
    down to ``sn^2 F`` (b given, dips that c >= 0 cannot follow): lam = 0, where
    the residual is least; (3) the search ended without meeting the
    constraints to 1e-7 (relative; possible with ``s_min > 0``, whose event
    choice jumps with lam, or with b fitted and lam given): the (b, lam) whose
    residual came closest; (4) a trace without a finite sample: NaN; (5) the
    exact AR(2) solve reached its cap of rounds (not seen in practice).

    Parameters
    ----------
    y : array_like, shape (T,) or (N, T)
        Traces of any float or integer dtype. Non-finite samples are filled by
        linear interpolation between the nearest finite ones for the fit (not
        for the estimates of sn and g); a trace without any finite sample gives
        NaN in c, s and every estimated parameter. T = 0 gives empty c and s
        and NaN estimates.
    p : {1, 2, "auto"}, default 1
        Order of the kernel: 1 (instant rise, decay g), 2 (a rise and a decay),
        or "auto" (chosen per trace, as above; g and tau must then be None).
    g : float, pair of floats, or array_like, optional
        ``p=1``: the decay factor per sample (0 <= g <= 1), one value or N.
        ``p=2``: the pair ``(g1, g2)`` with real roots 0 <= rise <= decay <= 1,
        one pair or an (N, 2) array.
    sn, b, lam : float or array_like of N floats, optional
        Noise level (>= 0), baseline, event penalty (>= 0). One value shared by
        all traces or one per trace.
    s_min : float, "auto" or array_like of N floats, default 0.0
        Smallest event: events between pools must reach it and smaller ones are
        zeroed. 0: none. A negative value gives ``|s_min| sn sqrt(1 - decay)``
        (CaImAn's convention; decay: g, or the larger root of an AR(2) pair).
        ``"auto"``: ``5 sn / ||h||`` with ``||h||`` the norm of the trace of one
        unit event (``1 / sqrt(1 - g^2)`` for AR(1)): an event five noise
        levels above the noise as seen through the kernel. Under "auto" lam
        defaults to 0 (the thresholded form: events selected by s_min, sizes
        and b fitted without the penalty's shrinkage; with AR(2) the events
        chosen are refitted exactly, dropping any that fall below s_min), so
        ``np.count_nonzero(s)`` counts events.
    tau, fs : float, pair or array_like, optional
        Time constants in seconds and the sampling rate in Hz (both > 0, given
        together, not with ``g``): ``p=1`` takes the decay ``tau`` and
        ``g = exp(-1 / (tau fs))``; ``p=2`` takes ``(tau_rise, tau_decay)``
        (rise >= 0) and ``g1 = d + r``, ``g2 = -d r`` with
        ``d = exp(-1 / (tau_decay fs))``, ``r = exp(-1 / (tau_rise fs))``.
    optimize_g : bool, default False
        Refine g by the fit: with the events of a first fit fixed, a
        golden-section search (20 steps) of the decay root, and for AR(2) then
        the rise root, twice, for the smallest residual; then the whole fit
        again with the refined g. Costs about 20 (AR(1)) or 80 (AR(2)) exact
        fits over the events, several times a plain call.
    threads : int, optional
        Worker threads for many traces; None means every CPU this process may use.

    Returns
    -------
    Deconvolution
        Named tuple ``(c, s, b, g, lam, sn, p, s_min, converged)``. ``c`` and
        ``s`` are float64 shaped like ``y``; ``s`` is exactly 0 between events
        and wherever an event falls below ``max(s_min, 1e-9 sn)``.

    Raises
    ------
    TypeError
        For a non-numeric ``y`` or parameter, or a bad ``threads``.
    ValueError
        For ``y`` with other than 1 or 2 dimensions or complex with a non-zero
        imaginary part, a ``p`` other than 1, 2 or "auto", a parameter out of
        range or not finite, an AR(2) pair without real roots in [0, 1],
        per-trace values of the wrong length, ``tau`` without ``fs`` (or the
        reverse), ``tau`` together with ``g``, or ``g`` or ``tau`` with
        ``p="auto"``.

    Examples
    --------
    >>> import numpy as np
    >>> import velto_native as vn
    >>> rng = np.random.default_rng(0)
    >>> spikes = (rng.random(3000) < 0.02).astype(float)
    >>> calcium = np.zeros(3000)
    >>> for t in range(2, 3000):  # rise root 0.6, decay root 0.95
    ...     calcium[t] = 1.55 * calcium[t - 1] - 0.57 * calcium[t - 2] + spikes[t]
    >>> fit = vn.deconvolve(calcium + 2.0 + rng.normal(0, 0.3, 3000), p=2, s_min="auto")
    >>> fit.p, fit.converged, round(fit.b, 1), fit.g.round(2).tolist()
    (2, True, 2.2, [1.57, -0.59])
    >>> int(np.count_nonzero(fit.s)), int(spikes.sum())  # events found, true events
    (73, 70)
    """
    array = real_samples(np.asarray(y), "y")
    if array.dtype.kind not in "fiu":
        raise TypeError(f"y: expected float or integer samples, got dtype {array.dtype}")
    if array.ndim not in (1, 2):
        raise ValueError(f"y: expected a (T,) or (N, T) array, got shape {array.shape}")
    single = array.ndim == 1
    traces = np.require(
        array.reshape(1, -1) if single else array, dtype=np.float64, requirements="CA"
    )
    n = traces.shape[0]
    workers = resolve_threads(threads)
    order = _order(p)
    if not isinstance(optimize_g, (bool, np.bool_)):
        raise TypeError(f"optimize_g: expected True or False, got {optimize_g!r:.40}")
    g1, g2 = _kernel(order, g, tau, fs, n)
    automatic = isinstance(s_min, str)
    if automatic and s_min != "auto":
        raise ValueError(f"s_min: expected a number or 'auto', got {s_min!r:.40}")
    if automatic and lam is None:
        lam = 0.0
    s_min_given = np.full(n, np.nan) if automatic else _given("s_min", s_min, n)
    given = [_given(name, v, n) for name, v in (("sn", sn), ("b", b), ("lam", lam))]
    c, s, *fields = _kernels.deconvolve_rows(
        traces, g1, g2, *given, s_min_given, order, bool(optimize_g), workers
    )
    g_used, g2_used, sn_used, b_used, lam_used, s_min_used, order_used, converged = fields
    g_out = g_used if order == 1 else np.stack([g_used, g2_used], axis=-1)
    if single:
        return Deconvolution(
            c[0],
            s[0],
            float(b_used[0]),
            float(g_out[0]) if order == 1 else g_out[0],
            float(lam_used[0]),
            float(sn_used[0]),
            int(order_used[0]),
            float(s_min_used[0]),
            bool(converged[0]),
        )
    return Deconvolution(c, s, b_used, g_out, lam_used, sn_used, order_used, s_min_used, converged)
