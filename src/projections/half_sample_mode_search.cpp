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
// The gather of a ranked window (gather_present) only moves values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "projections/running_half_sample_mode.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

// Widths are compared a vector of doubles at a time (kLanes windows), two
// vectors per step so that the two running minima do not wait on each other.
// Widths(run + s, run + s + half - 1) holds the widths of the windows starting
// at s, s + 1, ..., each widened and subtracted exactly as one scalar width.
#if defined(__AVX512F__)
constexpr std::int64_t kLanes = 8;
using Vector = __m512d;
inline Vector widths(const float* low, const float* high) {
    return _mm512_sub_pd(_mm512_cvtps_pd(_mm256_loadu_ps(high)),
                         _mm512_cvtps_pd(_mm256_loadu_ps(low)));
}
inline Vector splat(double value) {
    return _mm512_set1_pd(value);
}
inline Vector smaller(Vector a, Vector b) {
    return _mm512_min_pd(a, b);
}
inline unsigned lanes_equal(Vector a, Vector b) {
    return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ);
}
#elif defined(__AVX2__)
constexpr std::int64_t kLanes = 4;
using Vector = __m256d;
inline Vector widths(const float* low, const float* high) {
    return _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(high)), _mm256_cvtps_pd(_mm_loadu_ps(low)));
}
inline Vector splat(double value) {
    return _mm256_set1_pd(value);
}
inline Vector smaller(Vector a, Vector b) {
    return _mm256_min_pd(a, b);
}
inline unsigned lanes_equal(Vector a, Vector b) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_EQ_OQ)));
}
#elif defined(__SSE2__)
constexpr std::int64_t kLanes = 2;
using Vector = __m128d;
inline __m128d widen_pair(const float* x) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x))));
}
inline Vector widths(const float* low, const float* high) {
    return _mm_sub_pd(widen_pair(high), widen_pair(low));
}
inline Vector splat(double value) {
    return _mm_set1_pd(value);
}
inline Vector smaller(Vector a, Vector b) {
    return _mm_min_pd(a, b);
}
inline unsigned lanes_equal(Vector a, Vector b) {
    return static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(a, b)));
}
#else
constexpr std::int64_t kLanes = 1;
using Vector = double;
inline Vector widths(const float* low, const float* high) {
    return static_cast<double>(*high) - static_cast<double>(*low);
}
inline Vector splat(double value) {
    return value;
}
inline Vector smaller(Vector a, Vector b) {
    return a < b ? a : b;
}
inline unsigned lanes_equal(Vector a, Vector b) {
    return a == b ? 1u : 0u;
}
#endif

inline double width(const float* run, std::int64_t s, std::int64_t half) {
    return static_cast<double>(run[s + half - 1]) - static_cast<double>(run[s]);
}

// The narrowest width of the `count` windows of `half` values. Vectors of
// windows are taken four at a time into four running minima, which do not wait
// on each other, then one at a time; the last vector (or four) is aligned to
// the end and may repeat some windows, which cannot change a minimum. Widths
// are finite and never -0.0, so a vector minimum (a < b ? a : b per lane) and
// any order of the minima give exactly the scalar result.
double narrowest(const float* run, std::int64_t half, std::int64_t count) {
    double best = std::numeric_limits<double>::infinity();
    if (count < kLanes) {
        for (std::int64_t s = 0; s < count; ++s) {
            const double w = width(run, s, half);
            best = w < best ? w : best;
        }
        return best;
    }
    const float* high = run + half - 1;
    Vector minima[4] = {splat(best), splat(best), splat(best), splat(best)};
    if (count >= 4 * kLanes) {
        for (std::int64_t s = 0;; s += 4 * kLanes) {
            const std::int64_t at = s + 4 * kLanes <= count ? s : count - 4 * kLanes;
            for (int v = 0; v < 4; ++v) {
                const std::int64_t from = at + v * kLanes;
                minima[v] = smaller(widths(run + from, high + from), minima[v]);
            }
            if (at + 4 * kLanes >= count) break;
        }
        minima[0] = smaller(smaller(minima[0], minima[1]), smaller(minima[2], minima[3]));
    } else {
        for (std::int64_t s = 0;; s += kLanes) {
            const std::int64_t at = s + kLanes <= count ? s : count - kLanes;
            minima[0] = smaller(widths(run + at, high + at), minima[0]);
            if (at + kLanes >= count) break;
        }
    }
    // A tree over the lanes: a minimum does not depend on the order of its terms.
    double lanes[kLanes];
    std::memcpy(lanes, &minima[0], sizeof lanes);
    for (std::int64_t span = kLanes / 2; span > 0; span /= 2) {
        for (std::int64_t lane = 0; lane < span; ++lane) {
            lanes[lane] = lanes[lane + span] < lanes[lane] ? lanes[lane + span] : lanes[lane];
        }
    }
    return lanes[0];
}

// The first start whose window is exactly `best` wide (one exists).
std::int64_t first_of_width(const float* run, std::int64_t half, std::int64_t count, double best) {
    const Vector target = splat(best);
    const float* high = run + half - 1;
    std::int64_t s = 0;
    for (; s + kLanes <= count; s += kLanes) {
        const unsigned equal = lanes_equal(widths(run + s, high + s), target);
        if (equal != 0) return s + __builtin_ctz(equal);
    }
    for (; s < count; ++s) {
        if (width(run, s, half) == best) break;
    }
    return s;
}

// The lowest start among the narrowest of the `count` windows of `half` values.
// Few windows are scanned once with selects instead of branches: their count is
// the same from frame to frame, the position of the narrowest is not.
std::int64_t lowest_narrowest(const float* run, std::int64_t half, std::int64_t count) {
    if (count < 2 * kLanes) {
        double best_width = std::numeric_limits<double>::infinity();
        std::int64_t best_start = 0;
        for (std::int64_t s = 0; s < count; ++s) {
            const double w = width(run, s, half);
            const bool narrower = w < best_width;  // strictly: ties keep the lowest start
            best_start = narrower ? s : best_start;
            best_width = narrower ? w : best_width;
        }
        return best_start;
    }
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

std::int64_t gather_present(const std::uint64_t* present, std::int64_t words, const float* ranked,
                            float* out) {
    std::int64_t n = 0;
    for (std::int64_t w = 0; w < words; ++w) {
        std::uint64_t bits = present[w];
        const float* base = ranked + 64 * w;
#if defined(__AVX512F__)
        // Sixteen ranks at a time: the values whose bits are set, packed to the
        // front of a vector stored whole (the caller leaves room for it).
        for (int part = 0; bits != 0; ++part, bits >>= 16) {
            const auto mask = static_cast<__mmask16>(bits & 0xFFFFu);
            const __m512 packed = _mm512_maskz_compress_ps(mask, _mm512_loadu_ps(base + 16 * part));
            _mm512_storeu_ps(out + n, packed);
            n += __builtin_popcount(mask);
        }
#else
        while (bits != 0) {
            out[n++] = base[__builtin_ctzll(bits)];
            bits &= bits - 1;
        }
#endif
    }
    return n;
}

}  // namespace velto::VELTO_ISA_NAMESPACE
