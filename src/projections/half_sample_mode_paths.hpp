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

// Traces up to this long may be sorted a vector of pixels at a time; beyond it
// a block of traces outgrows the core's own cache (4 MiB with AVX-512) and the
// network's log-squared cost loses to the radix sort whatever the vectors.
inline constexpr std::int64_t kMaxLaneFrames = 65536;

// Whether the lanes' sort beats the radix sort for traces of `frames` samples
// (padded to `padded` rows). The network's cost per sample grows with the
// padding and with log2(padded) squared, and narrower vectors share it among
// fewer pixels; the radix sort's cost per sample barely moves. The cuts are
// where the two crossed on one machine, for time-last float32 traces: past 4096
// rows the network's runs are merged in the core's own cache and cost about
// two thirds of the radix sort per padded row, so it wins from three quarters full.
inline bool lanes_pay_off(std::int64_t frames, std::int64_t padded) {
    if (frames > kMaxLaneFrames) return false;
#if defined(__AVX512F__) || defined(__AVX2__)
    if (padded > 4096) return 4 * frames >= 3 * padded;  // at least 75 % of the rows hold samples
#endif
#if defined(__AVX512F__)
    return padded <= 1024 || 20 * frames >= 11 * padded;  // at least 55 %
#elif defined(__AVX2__)
    return padded <= 1024 || 20 * frames >= 19 * padded;  // at least 95 %
#else
    return padded <= 256;
#endif
}

// A vector of pixels at a time, one per lane, sorted by a network
// (half_sample_mode_lanes.cpp). Needs T <= kMaxLaneFrames.
void modes_by_lanes(const MovieTask<float>& task, TieRule ties);

// The same lowest-tie modes (stored only when task.image_data is not null) and,
// for every pixel of the band, the peak-to-noise ratio (the contract in
// summary_images.hpp) to peak_to_noise[W * i + j], from the same rows while they
// are in cache: the median step by a selection across the lanes. Needs T <=
// kMaxLaneFrames. Allocates, besides the modes' buffers, T rows of step keys,
// 256 rows of sample keys and kSortLanes * T doubles.
void modes_and_peak_to_noise_by_lanes(const MovieTask<float>& task, float* peak_to_noise);

// One pixel at a time, by an LSD radix sort (half_sample_mode_radix.cpp).
void modes_by_radix(const MovieTask<float>& task, TieRule ties);

}  // namespace velto::VELTO_ISA_NAMESPACE
