// The half-sample mode of long traces, one pixel at a time. This file is
// compiled once per instruction set, with VELTO_ISA_NAMESPACE naming the
// variant; see isa.hpp.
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
#include "projections/half_sample_mode_paths.hpp"
#include "projections/movie_view.hpp"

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
void modes_of_band(const MovieTask<float>& task, TieRule ties) {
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
                static_cast<float>(half_sample_mode_sorted_f32(values.data(), n, ties));
        }
    }
}

}  // namespace

void modes_by_radix(const MovieTask<float>& task, TieRule ties) {
    with_stored_type(task.movie.kind,
                     [&](auto stored) { modes_of_band<decltype(stored)>(task, ties); });
}

}  // namespace velto::VELTO_ISA_NAMESPACE
