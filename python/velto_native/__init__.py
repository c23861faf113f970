"""velto-native: fast, exact, multi-threaded per-pixel projections of imaging movies,
and AR(1) deconvolution of traces.

The public functions are imported on first use, so importing this package does
not import NumPy; the first call does.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # What the lazy exports below resolve to, for type checkers: each public
    # name has the type of the object it is, not Any.
    from ._checks import TimeAxisWarning as TimeAxisWarning
    from .baseline import delta_f_over_f as delta_f_over_f
    from .baseline import running_half_sample_mode as running_half_sample_mode
    from .baseline import spline_baseline as spline_baseline
    from .deconvolution import deconvolve as deconvolve
    from .images import summary_images as summary_images
    from .projections import half_sample_mode as half_sample_mode
    from .projections import ljung_box_q_statistic as ljung_box_q_statistic
    from .projections import local_correlation as local_correlation
    from .significance import benjamini_hochberg_mask as benjamini_hochberg_mask
    from .significance import ljung_box_p_value as ljung_box_p_value
    from .traces import oasis_ar1 as oasis_ar1
    from .traces import oasis_ar1_many as oasis_ar1_many

# Public name -> the module of this package that defines it.
_PUBLIC = {
    "local_correlation": "projections",
    "half_sample_mode": "projections",
    "ljung_box_q_statistic": "projections",
    "oasis_ar1": "traces",
    "oasis_ar1_many": "traces",
    "TimeAxisWarning": "_checks",
    "deconvolve": "deconvolution",
    "running_half_sample_mode": "baseline",
    "delta_f_over_f": "baseline",
    "spline_baseline": "baseline",
    "ljung_box_p_value": "significance",
    "benjamini_hochberg_mask": "significance",
    "summary_images": "images",
}

__all__ = list(_PUBLIC)


def __getattr__(name: str) -> Any:
    module = _PUBLIC.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value  # later look-ups skip this function
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_PUBLIC))
