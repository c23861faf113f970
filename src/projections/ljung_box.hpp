#pragma once

#include <cstdint>

#include "projections/isa.hpp"
#include "projections/movie_view.hpp"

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

// Band kernel of the Ljung-Box Q image over a movie in any layout and element
// kind (samples converted to float64): one float64 per pixel of the band, each
// with the bits of ljung_box_q_trace of its trace with the task's n_exclude and
// max_lag, whatever the band split, the layout and the variant below.
//
// ljung_box_q_view: the fast form. The band's pixels are taken a tile of 4, 8 or
// 16 at a time (by instruction set); their samples are converted time-major into
// one scratch tile, and every sum runs with one vector lane per pixel, in the
// same order as the one-trace form. Traces of up to 2^19 / lanes samples fit the
// tile whole (the movie is read once). Longer ones are cut into time tiles with
// a halo of the longest lag and read twice (the means, then the centred sums),
// each lag's product sum carried from tile to tile in memory. When the halo
// alone would not fit, each pixel falls back to ljung_box_q_trace on one buffer
// of T doubles. Scratch: at most about 4 MiB (the tile) plus 8 bytes per lane
// and lag, or T doubles in the fallback, per call; std::bad_alloc if it cannot be
// had (the driver reports it after every worker has been joined).
// Cost: O(T * lags) work per pixel, 12 (AVX-512) or 6 lags per pass over a tile.
VELTO_ISA_VARIANTS(ljung_box_q_view, void(const MovieTask<double>&))

// The straightforward form, ljung_box_q_trace for one pixel after the other: the
// oracle for the fast one. Allocates 2 * T doubles per call.
void ljung_box_q_view_reference(const MovieTask<double>& task);

}  // namespace velto
