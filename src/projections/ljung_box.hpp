#pragma once

#include <cstdint>

#include "projections/row_bands.hpp"

namespace velto {

// Ljung-Box Q statistic of one trace x[0] .. x[T - 1] over the lags
// n_exclude + 1 .. max_lag (both included, ascending):
//
//   Q = T (T + 2) * sum over k of r_k^2 / (T - k),
//
// with r_k the lag-k autocovariance of the centred trace divided by its full
// sum of squares (the total), and T the full length whichever lags are left out.
//
// Inputs: T >= 0 samples; n_exclude >= -1 (lag 0 is the lowest lag with a
// meaning; the binding rejects smaller values, and lags below 0 are skipped here
// so no caller can make this read before the trace); any max_lag.
// Scratch: room for T doubles; overwritten with the centred trace, every element
// written before it is read, so nothing carries over from an earlier call.
// Result:
//   - 0.0 when the total is not > 0: a constant trace, T of 0 or 1, or a NaN or
//     infinity anywhere in the trace;
//   - 0.0 for an empty lag range (max_lag < n_exclude + 1);
//   - NaN when the range includes lag T (its term is 0 / 0) and the total is > 0;
//   - lags above T add nothing, so the loop ends after lag T and max_lag up to
//     2^31 - 1 costs no more than max_lag = T.
// Exactness: every sum is one double accumulator taken in ascending index order;
// the lag and the overlap length T - k are 64-bit, so n_exclude + 1 never
// overflows. Cost: two passes over the trace, then one pass over the overlapping
// part of the centred trace per lag, O(T * lags).
double ljung_box_q_trace(const double* x, std::int64_t T, std::int32_t n_exclude,
                         std::int32_t max_lag, double* scratch);

// Band kernel of the Ljung-Box Q image: float64 movie in, one float64 per pixel
// of the band out, pixels in row-major order, each the ljung_box_q_trace of its
// trace with the task's n_exclude and max_lag. Allocates one zero-filled buffer
// of T doubles per call (none for T = 0), reused for every pixel; std::bad_alloc
// if it cannot, which the driver reports after every worker has been joined.
void ljung_box_q_band(const BandTask<double>& task);

}  // namespace velto
