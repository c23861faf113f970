#pragma once

#include <cstdint>

#include "projections/isa.hpp"
#include "projections/movie_view.hpp"

namespace velto {

// Band kernel of the half-sample-mode image.
//
// Inputs: a movie in any layout and element kind, samples converted to float32; writes one float32
// per pixel of the band: the half-sample mode of the pixel's finite samples
// (half_sample_mode_sorted below), computed in double and rounded to float32 once. NaN/inf: samples
// whose exponent bits are all ones are dropped and not counted; a pixel with no finite sample (T =
// 0 included) is NaN. Every other pixel is finite: no sum or difference of two float32 values
// overflows in double. Signed zeros: -0.0 sorts before +0.0, so the sign of a zero result depends
// only on the samples, not on their order in time.
// The result of a pixel depends only on its own trace, so it is independent of
// the band split and of the variant below.
//
// half_sample_mode_view: the fast form. The finite samples are sorted as float32
// bit patterns mapped to unsigned integers that order like the values (an LSD
// radix sort, skipping digits that all samples share); widening to double after
// the sort gives the same doubles as widening before it. The halving search
// reads the sorted float32 values, widens them on the fly and takes every
// difference and midpoint in double exactly as half_sample_mode_sorted does; it
// compares the widths of several windows at once, and among equally narrow
// windows still picks the lowest start. Contiguous float32 traces are read in
// place; other kinds are converted to float32 first, time-first movies a block
// of up to 16 pixels at a time (at most 4 MiB, one trace when T is longer).
// Allocates about 12 * T bytes (the sort buffers) plus 24 KiB, plus the block,
// per call. Cost: per pixel, one gathering pass, then for its n finite samples
// one counting pass and at most four scattering passes (three from 2048 samples
// on; fewer than 64, or more than 2^32 - 1, are sorted by comparison), and O(n)
// windows.
VELTO_ISA_VARIANTS(half_sample_mode_view, void(const MovieTask<float>&))

// The straightforward form: each trace widened to double and sorted with
// std::sort, then half_sample_mode_sorted. The oracle for the fast one.
// Allocates T doubles per call.
void half_sample_mode_view_reference(const MovieTask<float>& task);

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
