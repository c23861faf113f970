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

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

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

// The narrowest width of the `count` windows of `half` values. With at least
// one vector of windows, the last vector is aligned to the end and may repeat
// some windows, which cannot change a minimum.
double narrowest(const float* run, std::int64_t half, std::int64_t count) {
    double best = std::numeric_limits<double>::infinity();
    if (count < kLanes) {
        for (std::int64_t s = 0; s < count; ++s) {
            const double w = width(run, s, half);
            best = w < best ? w : best;
        }
        return best;
    }
    Doubles lanes = splat(best);
    for (std::int64_t s = 0;; s += kLanes) {
        const std::int64_t at = s + kLanes <= count ? s : count - kLanes;
        const Doubles w = widen(run + at + half - 1) - widen(run + at);
        lanes = w < lanes ? w : lanes;
        if (at + kLanes >= count) break;
    }
    for (int lane = 0; lane < kLanes; ++lane) {
        best = lanes[lane] < best ? lanes[lane] : best;
    }
    return best;
}

// The first start whose window is exactly `best` wide (one exists).
std::int64_t first_of_width(const float* run, std::int64_t half, std::int64_t count, double best) {
    std::int64_t s = 0;
#if defined(__AVX512F__)
    const __m512d target = _mm512_set1_pd(best);
    for (; s + 8 <= count; s += 8) {
        const __m512d w = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(run + s + half - 1)),
                                        _mm512_cvtps_pd(_mm256_loadu_ps(run + s)));
        const unsigned equal = _mm512_cmp_pd_mask(w, target, _CMP_EQ_OQ);
        if (equal != 0) return s + __builtin_ctz(equal);
    }
#elif defined(__AVX2__)
    const __m256d target = _mm256_set1_pd(best);
    for (; s + 4 <= count; s += 4) {
        const __m256d w = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(run + s + half - 1)),
                                        _mm256_cvtps_pd(_mm_loadu_ps(run + s)));
        const int equal = _mm256_movemask_pd(_mm256_cmp_pd(w, target, _CMP_EQ_OQ));
        if (equal != 0) return s + __builtin_ctz(static_cast<unsigned>(equal));
    }
#endif
    for (; s < count; ++s) {
        if (width(run, s, half) == best) break;
    }
    return s;
}

// The lowest start among the narrowest of the `count` windows of `half` values.
std::int64_t lowest_narrowest(const float* run, std::int64_t half, std::int64_t count) {
    return first_of_width(run, half, count, narrowest(run, half, count));
}

// The middle start among the narrowest windows (the lower middle of an even
// number of them).
std::int64_t middle_narrowest(const float* run, std::int64_t half, std::int64_t count) {
    const double best = narrowest(run, half, count);
    std::int64_t ties = 0;
    std::int64_t s = 0;
    for (; s < count; ++s) {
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
