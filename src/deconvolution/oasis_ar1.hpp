#pragma once

#include <cstdint>

namespace velto {

// Exact AR(1) OASIS deconvolution of one trace, pool-adjacent-violators form.
//
// Fits c with c[t] = g * c[t-1] + s[t] to the samples y[0..n-1]. Each sample is
// first lowered by the event penalty: y[t] - (1 - g) * lam, the last one by the
// full lam. A forward scan keeps a stack of pools of consecutive samples; a pool
// holds sum_k g^k y'[start+k] and sum_k g^(2k), its value being their quotient.
// The newest pool is merged into its predecessor while the predecessor's decay
// carried one sample past its end, plus s_min, is strictly greater than the
// newest pool's value. The trace is then rebuilt from the pools (value times a
// running product of g), the events are s[0] = c[0] and s[t] = c[t] - g c[t-1],
// and every event below s_min (strictly) is set to 0.
//
// Inputs: n samples at y (n >= 0); g, lam and s_min are not range-checked and
// non-finite values simply pass through the formulas. Writes every element of
// c[0..n-1] and s[0..n-1]; neither may overlap y.
// Allocates: one block before the scan, never grown: the stack of n pool
// records (32 bytes each) and two tables of n + 1 powers of g (g^k and g^(2k),
// 8 bytes each), of which only the part the scan reaches is ever written (and,
// after the scan, the running products of g up to the longest pool). Throws
// std::bad_alloc (before anything is written) if it cannot be obtained. Nothing
// else is allocated, nothing touches Python.
// NaN: a comparison involving NaN is never true, so a NaN sample forms a pool of
// its own that merges with neither neighbour; c and s are NaN there and s is NaN
// at the following sample. A NaN event is never zeroed.
// Cost: O(n). At most n - 1 merges. Each power g^k a merge test or a merge needs
// is computed once per call, by std::pow(g, double(k)) exactly as a fresh call
// at every test would (g^k and g^(2k) for every length k up to a few past the
// longest pool's, in order), and then looked up; a merge test against a merged pool
// decides by a product with a proven margin and divides only near a tie. So
// the results are bit-identical to the straightforward evaluation of the
// recurrence (oasis_ar1_reference).
// Indices and pool lengths are 64-bit: traces of 2^31 samples or more are
// handled like any other.
void oasis_ar1(const double* y, std::int64_t n, double g, double lam, double s_min, double* c,
               double* s);

// The straightforward twin, built only into the test module: the same scan with
// std::pow called afresh at every merge test and every merge, a pool stack of
// (start, length, weighted_sum, weight) records, and separate event and
// threshold passes. Same contract and the same bits as oasis_ar1.
void oasis_ar1_reference(const double* y, std::int64_t n, double g, double lam, double s_min,
                         double* c, double* s);

}  // namespace velto
