#pragma once

#include "projections/isa.hpp"
#include "projections/row_bands.hpp"

namespace velto {

// Band kernel of the local-correlation image.
//
// Inputs: a float32 movie; writes one float32 per pixel of the band: the
// Pearson correlation of the pixel's trace with the mean trace of its in-bounds
// neighbours (up to 8, visited row above left to right, left, right, row below
// left to right). 0 without neighbours or when the denominator is not > 0.
// NaN/inf: never tested for; a non-finite sample makes the pixel's sums NaN and
// its result 0, at its own pixel and at every pixel it neighbours.
// Every sum is one double accumulator taken in ascending time order, so the
// result is independent of the band split and of the variant below.
//
// local_correlation_band: the fast form. The band is cut into strips of 24
// columns, 22 pixels and their halo; each strip is walked down its rows with the
// three rows of traces it needs transposed to time-major doubles (eight traces at
// a time in registers; a ring of three rows, so every movie element is
// transposed once per strip), and a row of the strip is computed one pixel per
// vector lane. Allocates about 1.2 KiB per sample (T) of scratch per call.
// Cost: about 1.1 reads of each movie element from memory, O(T) work per pixel.
void local_correlation_band(const BandTask<float>& task);

// The fast form compiled for the given instruction set (which must be usable).
BandKernel<float> local_correlation_band_for(Isa isa);

// The straightforward form, one pixel at a time: the oracle for the fast one.
// Allocates T doubles per call; each pixel re-reads its neighbours' traces.
void local_correlation_band_reference(const BandTask<float>& task);

}  // namespace velto
