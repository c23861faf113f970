#pragma once

#include <cstdint>

#include "projections/isa.hpp"
#include "projections/row_bands.hpp"

namespace velto {

// Band kernel of the half-sample-mode image.
//
// Inputs: a float32 movie; writes one float32 per pixel of the band: the
// half-sample mode of the pixel's finite samples (half_sample_mode_sorted
// below), computed in double and rounded to float32 once.
// NaN/inf: samples whose exponent bits are all ones are dropped and not counted;
// a pixel with no finite sample (T = 0 included) is NaN. Every other pixel is
// finite: no sum or difference of two float32 values overflows in double.
// Signed zeros: -0.0 sorts before +0.0, so the sign of a zero result depends
// only on the samples, not on their order in time.
// The result of a pixel depends only on its own trace, so it is independent of
// the band split and of the variant below.
//
// half_sample_mode_band: the fast form. The finite samples are sorted as float32
// bit patterns mapped to unsigned integers that order like the values (an LSD
// radix sort, skipping digits that all samples share); widening to double after
// the sort gives the same doubles as widening before it. The halving search
// reads the sorted float32 values, widens them on the fly and takes every
// difference and midpoint in double exactly as half_sample_mode_sorted does; it
// compares the widths of several windows at once, and among equally narrow
// windows still picks the lowest start. Allocates about 12 * T bytes plus 24 KiB
// of scratch per call. Cost: per pixel, one gathering pass, at most four
// counting-and-scattering passes over the finite samples, and O(n) windows.
void half_sample_mode_band(const BandTask<float>& task);

// The fast form compiled for the given instruction set (which must be usable).
BandKernel<float> half_sample_mode_band_for(Isa isa);

// The straightforward form: each trace widened to double and sorted with
// std::sort, then half_sample_mode_sorted. The oracle for the fast one.
// Allocates T doubles per call.
void half_sample_mode_band_reference(const BandTask<float>& task);

// Half-sample mode of n finite doubles given in ascending order
// (x[0] <= x[1] <= ... <= x[n - 1]); reads x and writes nothing.
//
// n <= 0 gives a quiet NaN and n = 1 gives x[0]. Otherwise the search follows a
// run of the sorted values, starting with all of them: a run of 2 gives the
// midpoint of its values; a run of 3 gives the midpoint of its closer pair, or
// its middle value when both gaps are equal; a run of m >= 4 is replaced by the
// narrowest of its windows of ceil(m / 2) consecutive values, where only a
// strictly narrower window replaces the best so far, so among equally narrow
// windows the one with the lowest start wins.
double half_sample_mode_sorted(const double* x, std::int64_t n);

}  // namespace velto
