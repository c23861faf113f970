"""velto-native: fast, exact, multi-threaded per-pixel projections of imaging movies,
and AR(1) deconvolution of single traces.

The functions live in the compiled module ``velto_native._velto_native`` and are
re-exported here. Importing this package does not import NumPy; the first call does.
"""

from ._velto_native import half_sample_mode, ljung_box_q_statistic, local_correlation, oasis_ar1

__all__ = ["local_correlation", "half_sample_mode", "oasis_ar1", "ljung_box_q_statistic"]
