// The fast half-sample-mode band kernel. This file is compiled once per
// instruction set, with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
//
// The estimate only needs the finite samples in ascending order and then a few
// differences and midpoints of them in double. Widening float32 to double is
// exact and keeps the order, so the samples are sorted as float32 (as 32-bit
// keys, by an LSD radix sort) and widened only when the search reads them; every
// difference and midpoint is still taken in double exactly as in
// half_sample_mode_sorted, so the bits are the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "projections/float_keys.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/movie_view.hpp"
#include "projections/vector_lanes.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

using float_keys::from_key;
using float_keys::kExponentBits;
using float_keys::to_key;

// Writes the keys of the finite samples of `trace` to `keys` (room for `frames`)
// in time order and returns their count. NaN, +inf and -inf are exactly the
// float32 values whose exponent bits are all ones, as for their doubles.
std::int64_t gather_keys(const float* trace, std::int64_t frames, std::uint32_t* keys) {
    std::int64_t n = 0;
    std::int64_t t = 0;
#if defined(__AVX512F__)
    const __m512i exponent = _mm512_set1_epi32(static_cast<int>(kExponentBits));
    const __m512i sign = _mm512_set1_epi32(std::numeric_limits<std::int32_t>::min());
    for (; t + 16 <= frames; t += 16) {
        const __m512i bits = _mm512_loadu_si512(trace + t);
        const __mmask16 finite =
            _mm512_cmpneq_epi32_mask(_mm512_and_si512(bits, exponent), exponent);
        const __mmask16 negative = _mm512_cmplt_epi32_mask(bits, _mm512_setzero_si512());
        const __m512i key =
            _mm512_xor_si512(bits, _mm512_mask_mov_epi32(sign, negative, _mm512_set1_epi32(-1)));
        _mm512_mask_compressstoreu_epi32(keys + n, finite, key);
        n += __builtin_popcount(finite);
    }
#endif
    for (; t < frames; ++t) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, trace + t, sizeof bits);
        keys[n] = to_key(bits);  // kept only if finite: n < frames, so always in bounds
        n += (bits & kExponentBits) != kExponentBits ? 1 : 0;
    }
    return n;
}

// Room for the digit counts of either radix sort below.
constexpr std::size_t kCountsSize = 3 * 2048;

// One pass of an LSD radix sort: scatters n keys from `from` to `to` by their
// digit at bit kShift, stably, if that digit is not the same for every key.
// `count` holds the number of keys with each digit value on entry. Returns
// whether the keys moved.
template <std::uint32_t kBits, std::uint32_t kShift>
bool radix_pass(const std::uint32_t* from, std::uint32_t* to, std::int64_t n,
                std::uint32_t* count) {
    constexpr std::uint32_t kRadix = 1u << kBits;
    constexpr std::uint32_t kMask = kRadix - 1;
    if (count[(from[0] >> kShift) & kMask] == static_cast<std::uint32_t>(n)) {
        return false;  // a digit that all keys share leaves the order unchanged
    }
    std::uint32_t sum = 0;
    for (std::uint32_t d = 0; d < kRadix; ++d) {
        const std::uint32_t c = count[d];
        count[d] = sum;
        sum += c;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t key = from[i];
        to[count[(key >> kShift) & kMask]++] = key;
    }
    return true;
}

// LSD radix sort of n keys (0 < n < 2^32) with sizeof...(kPass) digits of kBits
// bits, the lowest first; `spare` has room for n keys. Returns whichever of the
// two buffers holds the sorted keys. The counts of every digit are taken in one
// pass over the keys.
template <std::uint32_t kBits, std::uint32_t... kPass>
const std::uint32_t* radix_sort(std::uint32_t* keys, std::uint32_t* spare, std::int64_t n,
                                std::uint32_t* counts,
                                std::integer_sequence<std::uint32_t, kPass...>) {
    constexpr std::uint32_t kRadix = 1u << kBits;
    constexpr std::uint32_t kMask = kRadix - 1;
    static_assert(kRadix * sizeof...(kPass) <= kCountsSize && kBits * sizeof...(kPass) >= 32);
    std::fill(counts, counts + kRadix * sizeof...(kPass), 0u);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t key = keys[i];
        ((++counts[kPass * kRadix + ((key >> (kPass * kBits)) & kMask)]), ...);
    }
    std::uint32_t* from = keys;
    std::uint32_t* to = spare;
    ((radix_pass<kBits, kPass * kBits>(from, to, n, counts + kPass * kRadix)
          ? (std::swap(from, to), 0)
          : 0),
     ...);
    return from;
}

// Below this many keys clearing and summing the counts costs more than the sort.
constexpr std::int64_t kFewKeys = 64;
// From this many keys on, three passes of 11 bits beat four passes of 8 bits.
constexpr std::int64_t kManyKeys = 2048;

// Sorts n keys ascending; returns the buffer (`keys` or `spare`) holding them.
// Keys are whole bit patterns, so every correct sort gives the same sequence.
const std::uint32_t* sort_keys(std::uint32_t* keys, std::uint32_t* spare, std::int64_t n,
                               std::uint32_t* counts) {
    if (n < kFewKeys || n > std::numeric_limits<std::uint32_t>::max()) {
        std::sort(keys, keys + n);  // 32-bit counts would overflow beyond 2^32 - 1 keys
        return keys;
    }
    if (n < kManyKeys) {
        return radix_sort<8>(keys, spare, n, counts,
                             std::make_integer_sequence<std::uint32_t, 4>{});
    }
    return radix_sort<11>(keys, spare, n, counts, std::make_integer_sequence<std::uint32_t, 3>{});
}

// The window search compares kLanes widths at once, held in kGroups vectors of
// the widest kind this instruction set has: doubles for the widths (each float
// widened as it is loaded) and the start of each lane's window.
constexpr int kGroupLanes = kLanesOf<double>;
constexpr std::int64_t kLanes = 16;
constexpr std::int64_t kGroups = kLanes / kGroupLanes;
using Widths = Vec<double, kGroupLanes>;
using Starts = Vec<std::int64_t, kGroupLanes>;

// The start of the narrowest of the `windows` windows of `half` consecutive
// values of the sorted run x, the width of window s being
// double(x[s + half - 1]) - double(x[s]). Only a strictly narrower window
// replaces the best so far, so among equally narrow windows the lowest start
// wins. Widths are finite: no NaN can upset the comparisons.
std::int64_t narrowest_window(const float* x, std::int64_t half, std::int64_t windows) {
    double best_width = std::numeric_limits<double>::infinity();
    std::int64_t best_start = 0;
    std::int64_t s = 0;
    if (windows >= 2 * kLanes) {
        // Lane l scans starts l, l + kLanes, l + 2 * kLanes, ... in ascending
        // order with the same strict rule, so it ends with the lowest start of
        // its narrowest width.
        std::int64_t lanes[kLanes];
        for (std::int64_t l = 0; l < kLanes; ++l) {
            lanes[l] = l;
        }
        Widths best[kGroups];
        Starts best_at[kGroups];
        Starts at[kGroups];
        for (std::int64_t g = 0; g < kGroups; ++g) {
            best[g] = best_width - Widths{};
            best_at[g] = Starts{};
            load(lanes + g * kGroupLanes, at[g]);
        }
        for (; s + kLanes <= windows; s += kLanes) {
            for (std::int64_t g = 0; g < kGroups; ++g) {
                Widths low;
                Widths high;
                load_converted(x + s + g * kGroupLanes, low);
                load_converted(x + s + g * kGroupLanes + half - 1, high);
                const Widths width = high - low;
                const Starts narrower = width < best[g];
                best[g] = narrower ? width : best[g];
                best_at[g] = narrower ? at[g] : best_at[g];
                at[g] += kLanes;
            }
        }
        // The narrowest over the lanes, and among equally narrow lanes the lowest
        // start: the window the one-by-one scan of starts 0 .. s - 1 would keep.
        best_width = best[0][0];
        best_start = best_at[0][0];
        for (std::int64_t g = 0; g < kGroups; ++g) {
            for (std::int64_t l = 0; l < kGroupLanes; ++l) {
                const double width = best[g][l];
                if (width < best_width || (width == best_width && best_at[g][l] < best_start)) {
                    best_width = width;
                    best_start = best_at[g][l];
                }
            }
        }
    }
    for (; s < windows; ++s) {  // the remaining starts are all higher
        const double width = static_cast<double>(x[s + half - 1]) - static_cast<double>(x[s]);
        if (width < best_width) {
            best_width = width;
            best_start = s;
        }
    }
    return best_start;
}

// half_sample_mode_sorted over n sorted float32 values, each widened to double
// where it is read; the same operations in the same order.
double half_sample_mode_of_floats(const float* x, std::int64_t n) {
    if (n <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (n == 1) {
        return static_cast<double>(x[0]);
    }
    std::int64_t start = 0;
    std::int64_t length = n;
    for (;;) {
        const float* run = x + start;
        if (length == 2) {
            return (static_cast<double>(run[0]) + static_cast<double>(run[1])) * 0.5;
        }
        const double r0 = static_cast<double>(run[0]);
        const double r1 = static_cast<double>(run[1]);
        if (length == 3) {
            const double r2 = static_cast<double>(run[2]);
            const double lower_gap = r1 - r0;
            const double upper_gap = r2 - r1;
            if (lower_gap < upper_gap) {
                return (r0 + r1) * 0.5;
            }
            if (upper_gap < lower_gap) {
                return (r1 + r2) * 0.5;
            }
            return r1;
        }
        // length >= 4, so 2 <= half <= length - 2 and every pass shortens the run.
        const std::int64_t half = (length + 1) / 2;
        start += narrowest_window(run, half, length - half + 1);
        length = half;
    }
}

// Floats a worker may hold for a block of time-first traces (4 MiB).
constexpr std::int64_t kBlockFloats = std::int64_t{1} << 20;
// Pixels converted together from a time-first movie: one frame's run of them is
// one cache line of float32.
constexpr std::int64_t kBlockPixels = 16;

// Converts the traces of `count` pixels of the band, starting at flat pixel
// `first`, to float32 traces of `frames` samples each: trace l at out[l * frames].
// Frame by frame, so a time-first movie is read in runs along its rows.
template <typename Stored>
void convert_traces(const MovieView& movie, std::int64_t first, std::int64_t count, float* out) {
    const auto* base = static_cast<const Stored*>(movie.data);
    std::int64_t offset[kBlockPixels];
    for (std::int64_t l = 0; l < count; ++l) {
        const std::int64_t pixel = first + l;
        offset[l] = movie.offset(pixel / movie.width, pixel % movie.width, 0);
    }
    if (count == 1 && movie.time_stride == 1) {  // one contiguous trace
        const Stored* trace = base + offset[0];
        for (std::int64_t t = 0; t < movie.frames; ++t) out[t] = static_cast<float>(trace[t]);
        return;
    }
    // Each frame's run lies in a page of its own: ask for it a few frames ahead so
    // that the reads overlap. A hint only.
    constexpr std::int64_t kAheadFrames = 16;
    const char* last = reinterpret_cast<const char*>(base + offset[count - 1]);
    const std::int64_t span = last - reinterpret_cast<const char*>(base + offset[0]);
    const bool run = span >= 0 && span < 256;
    for (std::int64_t t = 0; t < movie.frames; ++t) {
        const Stored* frame = base + t * movie.time_stride;
        if (run && t + kAheadFrames < movie.frames) {
            const char* ahead =
                reinterpret_cast<const char*>(frame + offset[0] + kAheadFrames * movie.time_stride);
            __builtin_prefetch(ahead, 0, 1);
            __builtin_prefetch(ahead + span + sizeof(Stored) - 1, 0, 1);
        }
        for (std::int64_t l = 0; l < count; ++l) {
            out[l * movie.frames + t] = static_cast<float>(frame[offset[l]]);
        }
    }
}

template <typename Stored>
void modes_of_band(const MovieTask<float>& task) {
    const MovieView& movie = task.movie;
    const std::int64_t frames = movie.frames;
    const auto room = static_cast<std::size_t>(std::max<std::int64_t>(frames, 0));
    std::vector<std::uint32_t> keys(room);
    std::vector<std::uint32_t> spare(room);
    std::vector<float> values(room);
    std::vector<std::uint32_t> counts(room > 0 ? kCountsSize : 0);
    const auto* base = static_cast<const Stored*>(movie.data);
    // Float32 samples are read where they lie when a trace is contiguous; other
    // kinds are converted into `values` first. Time-first traces are converted a
    // block of pixels at a time (one pixel, into `values`, when T is very long).
    const bool time_last = movie.time_last();
    const bool direct = time_last && std::is_same_v<Stored, float>;
    const std::int64_t block_pixels =
        time_last ? 1
                  : std::clamp<std::int64_t>(kBlockFloats / std::max<std::int64_t>(frames, 1), 1,
                                             kBlockPixels);
    std::vector<float> block(block_pixels > 1 ? room * static_cast<std::size_t>(block_pixels) : 0);

    const std::int64_t begin = movie.width * task.band.row_begin;
    const std::int64_t end = movie.width * task.band.row_end;
    for (std::int64_t first = begin; first < end; first += block_pixels) {
        const std::int64_t count = std::min(block_pixels, end - first);
        float* converted = block_pixels > 1 ? block.data() : values.data();
        if (!direct) convert_traces<Stored>(movie, first, count, converted);
        for (std::int64_t l = 0; l < count; ++l) {
            const std::int64_t pixel = first + l;
            const float* trace = direct
                                     ? reinterpret_cast<const float*>(base) +
                                           movie.offset(pixel / movie.width, pixel % movie.width, 0)
                                     : converted + l * frames;
            const std::int64_t n = gather_keys(trace, frames, keys.data());
            const std::uint32_t* sorted = sort_keys(keys.data(), spare.data(), n, counts.data());
            // `values` may have held this trace: its keys are taken, so it is free.
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint32_t bits = from_key(sorted[k]);
                std::memcpy(&values[static_cast<std::size_t>(k)], &bits, sizeof bits);
            }
            task.image_data[pixel] =
                static_cast<float>(half_sample_mode_of_floats(values.data(), n));
        }
    }
}

}  // namespace

void half_sample_mode_view(const MovieTask<float>& task) {
    if (task.movie.width <= 0 || task.band.row_end <= task.band.row_begin) return;
    with_stored_type(task.movie.kind, [&](auto stored) { modes_of_band<decltype(stored)>(task); });
}

}  // namespace velto::VELTO_ISA_NAMESPACE
