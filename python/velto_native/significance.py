"""Ljung-Box p-values: the chi-square upper tail, in NumPy and the math module.

The tail is the regularised upper incomplete gamma function Q(a, x) with
a = dof / 2 and x = q / 2, evaluated as in the classical scheme (Numerical
Recipes, section 6.2): the power series of P(a, x) below x = a + 1, where the
tail is never small (Q = 1 - P), and Legendre's continued fraction of Q, by the
modified Lentz method, above it. The factor x^a e^-x / Gamma(a) that both share
is taken in log space, with the Stirling series for a >= 10 so that its large
terms cancel exactly (Temme; DiDonato & Morris 1986), which keeps it accurate
where the tail itself is far below the smallest double: that is what the
``log10=True`` form returns.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["ljung_box_p_value"]

_EPS = np.finfo(np.float64).eps
_TINY = 1e-300
_MAX_TERMS = 100_000
_LN10 = math.log(10.0)
_HALF_LN_2PI = 0.5 * math.log(2.0 * math.pi)
# Stirling series of ln Gamma(a) - ((a - 1/2) ln a - a + ln(2 pi) / 2): the
# coefficients B_2k / (2k (2k - 1)), enough for full precision from a = 10 on.
_STIRLING = (1 / 12, -1 / 360, 1 / 1260, -1 / 1680, 1 / 1188, -691 / 360360, 1 / 156)
_STIRLING_FROM = 10.0


def _log1pmx(d: np.ndarray) -> np.ndarray:
    """ln(1 + d) - d without cancellation for small |d|."""
    d = np.asarray(d, dtype=np.float64)
    with np.errstate(divide="ignore"):  # d = -1 (x far below a) gives -inf: p is then 1
        out = np.log1p(d) - d
    small = np.abs(d) <= 0.5
    if np.any(small):
        # With u = d / (2 + d): ln(1 + d) - d = 2u * sum_k c_k u^k, c_k = -1 for
        # odd k and -k / (k + 1) for even k; |u| <= 1/3, so 40 terms suffice.
        u = d[small] / (2.0 + d[small])
        total = np.zeros_like(u)
        power = u.copy()
        for k in range(1, 41):
            total += (-1.0 if k % 2 else -k / (k + 1)) * power
            power *= u
        out[small] = 2.0 * u * total
    return out


def _stirling_remainder(a: np.ndarray) -> np.ndarray:
    """ln Gamma(a) - ((a - 1/2) ln a - a + ln(2 pi) / 2) for a >= 10."""
    inverse = 1.0 / a
    square = inverse * inverse
    total = np.zeros_like(a)
    for coefficient in reversed(_STIRLING):
        total = total * square + coefficient
    return total * inverse


def _log_prefix(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """ln(x^a e^-x / Gamma(a)) for a > 0, x > 0."""
    out = np.empty_like(x)
    large = a >= _STIRLING_FROM
    if np.any(large):
        al, xl = a[large], x[large]
        # a ln x - x - ln Gamma(a) = a * log1pmx((x - a) / a) + ln(a) / 2
        #                             - ln(2 pi) / 2 - remainder(a)
        out[large] = (
            al * _log1pmx((xl - al) / al)
            + 0.5 * np.log(al)
            - _HALF_LN_2PI
            - _stirling_remainder(al)
        )
    rest = ~large
    if np.any(rest):
        ar = a[rest]
        # Few distinct shapes in practice: ln Gamma once per distinct value.
        shapes, where = np.unique(ar, return_inverse=True)
        log_gamma = np.array([math.lgamma(s) for s in shapes])[where.ravel()]
        out[rest] = ar * np.log(x[rest]) - x[rest] - log_gamma
    return out


def _lower_series(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """P(a, x) by its power series (for x < a + 1)."""
    term = 1.0 / a
    total = term.copy()
    denominator = a.copy()
    active = np.ones(a.shape, dtype=bool)
    for _ in range(_MAX_TERMS):
        denominator = denominator + 1.0
        term = np.where(active, term * x / denominator, 0.0)
        total = total + term
        active = np.abs(term) > np.abs(total) * _EPS * 0.5
        if not active.any():
            break
    return total * np.exp(_log_prefix(a, x))


def _upper_fraction(a: np.ndarray, x: np.ndarray) -> np.ndarray:
    """The continued fraction of Q(a, x) / (x^a e^-x / Gamma(a)) (for x >= a + 1)."""
    b = x + 1.0 - a
    c = np.full_like(x, 1.0 / _TINY)
    d = 1.0 / b
    h = d.copy()
    active = np.ones(a.shape, dtype=bool)
    for i in range(1, _MAX_TERMS):
        an = -i * (i - a)
        b = b + 2.0
        d = an * d + b
        d = np.where(np.abs(d) < _TINY, _TINY, d)
        c = b + an / c
        c = np.where(np.abs(c) < _TINY, _TINY, c)
        d = 1.0 / d
        delta = np.where(active, d * c, 1.0)
        h = h * delta
        active = np.abs(delta - 1.0) > _EPS * 0.5
        if not active.any():
            break
    return h


def _upper_tail(a: np.ndarray, x: np.ndarray, log10: bool) -> np.ndarray:
    """Q(a, x), or -log10 Q(a, x), for a > 0 and finite x > 0."""
    out = np.empty_like(x)
    series = x < a + 1.0
    if np.any(series):
        lower = _lower_series(a[series], x[series])
        out[series] = -np.log1p(-lower) / _LN10 if log10 else 1.0 - lower
    fraction = ~series
    if np.any(fraction):
        af, xf = a[fraction], x[fraction]
        log_q = _log_prefix(af, xf) + np.log(_upper_fraction(af, xf))
        out[fraction] = -log_q / _LN10 if log10 else np.exp(log_q)
    return out


def ljung_box_p_value(q, dof, *, log10=False, model_df=0):
    """P-value of a Ljung-Box Q statistic: the chi-square upper tail.

    Under the null hypothesis of no autocorrelation, Q follows a chi-square
    distribution with as many degrees of freedom as lags summed, less the
    parameters of any fitted model. For ``ljung_box_q_statistic(movie,
    n_exclude, max_lag)`` the lags n_exclude + 1 .. max_lag are summed, so
    ``dof = max_lag - n_exclude``: the first ``n_exclude`` lags are dropped from
    the statistic itself. statsmodels' ``acorr_ljungbox(x, lags=L,
    model_df=k)`` instead keeps every lag 1 .. L in Q and lowers the degrees of
    freedom to L - k; pass ``dof=L, model_df=k`` for that convention, on a Q
    computed with ``n_exclude=0, max_lag=L``.

    Parameters
    ----------
    q : array_like
        Q statistics, any shape. Negative values give p = 1, +inf gives 0, NaN
        gives NaN.
    dof : array_like
        Degrees of freedom (lags summed), broadcast against `q`; need not be an
        integer.
    log10 : bool, optional
        Return -log10(p) instead of p. It stays finite and accurate where p is
        far below the smallest double (huge Q), which makes it the form to map
        or threshold.
    model_df : array_like, optional
        Parameters of a fitted model subtracted from `dof` (statsmodels'
        convention). Default 0.

    Returns
    -------
    numpy.ndarray or float
        p (or -log10 p) for each element, float64; a float for scalar inputs.
        Relative accuracy about 1e-13 wherever p is a normal double.

    Raises
    ------
    ValueError
        If any ``dof - model_df`` is not > 0 (NaN included).
    TypeError
        If `log10` is not a bool.

    Examples
    --------
    >>> import velto_native as vn
    >>> round(float(vn.ljung_box_p_value(31.41, 20)), 4)
    0.05
    >>> float(vn.ljung_box_p_value(1e5, 20, log10=True)) > 21000
    True
    """
    if not isinstance(log10, bool | np.bool_):
        raise TypeError(f"log10 must be a bool, got {type(log10).__name__}")
    q_array = np.asarray(q, dtype=np.float64)
    df = np.asarray(dof, dtype=np.float64) - np.asarray(model_df, dtype=np.float64)
    if not np.all(df > 0):
        bad = df[~(df > 0)].ravel()[0]
        raise ValueError(f"dof - model_df must be > 0, got {bad}")
    q_array, df = np.broadcast_arrays(q_array, df)
    scalar = q_array.ndim == 0
    q_flat = q_array.ravel()
    a = (df.ravel() * 0.5).astype(np.float64)
    x = q_flat * 0.5

    out = np.full(q_flat.shape, np.nan)
    out[q_flat <= 0] = 0.0 if log10 else 1.0
    out[q_flat == np.inf] = np.inf if log10 else 0.0
    body = (q_flat > 0) & np.isfinite(q_flat)
    if np.any(body):
        out[body] = _upper_tail(a[body], x[body], log10)
    out = out.reshape(q_array.shape)
    return float(out) if scalar else out
