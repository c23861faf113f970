// The halving search over sorted float32 values, several windows at a time.
// This file is compiled once per instruction set, with VELTO_ISA_NAMESPACE
// naming the variant; see isa.hpp.
//
// Each window width is double(x[s + h - 1]) - double(x[s]), one IEEE subtraction
// per lane exactly as in half_sample_mode_sorted, and the narrowest width is the
// same value whatever order the lanes are compared in (widths are finite and
// never -0.0). Which window wins is then decided by its start alone: the lowest
// start of the narrowest width ("lowest"), or the middle one ("middle"). So every
// variant returns the bits of the straightforward search over the widened values.
#include <cstdint>
#include <cstring>
#include <limits>

#include "projections/running_half_sample_mode.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

constexpr int kLanes = 8;
using Floats = float __attribute__((vector_size(kLanes * sizeof(float))));
using Doubles = double __attribute__((vector_size(kLanes * sizeof(double))));
using Mask = std::int64_t __attribute__((vector_size(kLanes * sizeof(std::int64_t))));

inline Doubles widen(const float* x) {
    Floats values;
    std::memcpy(&values, x, sizeof values);
    return __builtin_convertvector(values, Doubles);
}

inline Doubles splat(double value) {
    Doubles out;
    for (int lane = 0; lane < kLanes; ++lane) out[lane] = value;
    return out;
}

inline double width(const float* run, std::int64_t s, std::int64_t half) {
    return static_cast<double>(run[s + half - 1]) - static_cast<double>(run[s]);
}

// The lowest start among the narrowest of the `count` windows of `half` values.
std::int64_t lowest_narrowest(const float* run, std::int64_t half, std::int64_t count) {
    double best = std::numeric_limits<double>::infinity();
    std::int64_t best_start = 0;
    std::int64_t s = 0;
    if (count >= kLanes) {
        Doubles lane_best = splat(best);
        Doubles lane_start = splat(0.0);
        Doubles start;
        for (int lane = 0; lane < kLanes; ++lane) start[lane] = lane;
        const Doubles advance = splat(kLanes);
        for (; s + kLanes <= count; s += kLanes) {
            const Doubles w = widen(run + s + half - 1) - widen(run + s);
            const Mask narrower = w < lane_best;  // strictly: a lane keeps its first
            lane_best = narrower ? w : lane_best;
            lane_start = narrower ? start : lane_start;
            start += advance;
        }
        for (int lane = 0; lane < kLanes; ++lane) {
            const auto lane_first = static_cast<std::int64_t>(lane_start[lane]);
            if (lane_best[lane] < best || (lane_best[lane] == best && lane_first < best_start)) {
                best = lane_best[lane];
                best_start = lane_first;
            }
        }
    }
    for (; s < count; ++s) {  // later starts: only a strictly narrower one wins
        const double w = width(run, s, half);
        if (w < best) {
            best = w;
            best_start = s;
        }
    }
    return best_start;
}

// The middle start among the narrowest windows (the lower middle of an even
// number of them).
std::int64_t middle_narrowest(const float* run, std::int64_t half, std::int64_t count) {
    double best = std::numeric_limits<double>::infinity();
    std::int64_t s = 0;
    if (count >= kLanes) {
        Doubles lane_best = splat(best);
        for (; s + kLanes <= count; s += kLanes) {
            const Doubles w = widen(run + s + half - 1) - widen(run + s);
            lane_best = w < lane_best ? w : lane_best;
        }
        for (int lane = 0; lane < kLanes; ++lane) {
            best = lane_best[lane] < best ? lane_best[lane] : best;
        }
    }
    for (; s < count; ++s) {
        const double w = width(run, s, half);
        best = w < best ? w : best;
    }
    std::int64_t ties = 0;
    for (s = 0; s < count; ++s) {
        ties += width(run, s, half) == best ? 1 : 0;
    }
    std::int64_t wanted = (ties - 1) / 2;
    for (s = 0; s < count; ++s) {
        if (width(run, s, half) == best && wanted-- == 0) {
            return s;
        }
    }
    return 0;  // not reached: the narrowest width occurs at least once
}

}  // namespace

double half_sample_mode_sorted_f32(const float* x, std::int64_t n, TieRule ties) {
    if (n <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (n == 1) {
        return static_cast<double>(x[0]);
    }
    const float* run = x;
    std::int64_t length = n;
    while (length >= 4) {
        const std::int64_t half = (length + 1) / 2;
        const std::int64_t count = length - half + 1;
        run += ties == TieRule::middle ? middle_narrowest(run, half, count)
                                       : lowest_narrowest(run, half, count);
        length = half;
    }
    const double a = run[0];
    const double b = run[1];
    if (length == 2) {
        return (a + b) * 0.5;
    }
    const double c = run[2];
    const double lower_gap = b - a;
    const double upper_gap = c - b;
    if (lower_gap < upper_gap) {
        return (a + b) * 0.5;
    }
    if (upper_gap < lower_gap) {
        return (b + c) * 0.5;
    }
    return b;
}

}  // namespace velto::VELTO_ISA_NAMESPACE
