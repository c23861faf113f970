#pragma once

#include "projections/row_bands.hpp"

namespace velto {

// Band kernel of the local-correlation image.
//
// Inputs: a float32 movie; writes one float32 per pixel of the band: the
// Pearson correlation of the pixel's trace with the mean trace of its in-bounds
// neighbours (up to 8, visited row above left to right, left, right, row below
// left to right). 0 without neighbours or when the denominator is not > 0.
// Allocates: one buffer of T doubles per call (the neighbour mean), reused for
// every pixel.
// NaN/inf: never tested for; a non-finite sample makes the pixel's sums NaN and
// its result 0, at its own pixel and at every pixel it neighbours.
// Cost: per pixel, one pass over each neighbour's trace and two over its own.
// Every sum is one double accumulator taken in ascending time order, so the
// result is independent of the band split.
void local_correlation_band(const BandTask<float>& task);

}  // namespace velto
