// The two sorting paths of the fast half-sample-mode kernel, shared by the
// sources compiled once per instruction set (see isa.hpp). Both write, for every
// pixel of the task's band, the bits of half_sample_mode_sorted (with `ties`)
// over the pixel's finite samples; they differ only in how the samples are sorted.
#pragma once

#include <cstdint>

#include "projections/half_sample_mode.hpp"
#include "projections/movie_view.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

// Traces up to this long are sorted a vector of pixels at a time; beyond it the
// network's log-squared cost and its padded rows lose to the radix sort.
inline constexpr std::int64_t kMaxLaneFrames = 4096;

// A vector of pixels at a time, one per lane, sorted by a network
// (half_sample_mode_lanes.cpp). Needs T <= kMaxLaneFrames.
void modes_by_lanes(const MovieTask<float>& task, TieRule ties);

// One pixel at a time, by an LSD radix sort (half_sample_mode_radix.cpp).
void modes_by_radix(const MovieTask<float>& task, TieRule ties);

}  // namespace velto::VELTO_ISA_NAMESPACE
