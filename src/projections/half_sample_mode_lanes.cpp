// The half-sample mode of short traces, a vector of pixels at a time: lane l of
// row t holds the key of pixel l's sample t, the sorting network orders every
// lane at once (lane_sort.hpp), and each pixel is then searched on its own. This
// file is compiled once per instruction set, with VELTO_ISA_NAMESPACE naming the
// variant; see isa.hpp.
//
// Keys are float32 bit patterns read as signed integers with the magnitude bits
// of negative values flipped: they order like the values, -0.0 just before +0.0,
// and the map is its own inverse. NaN, +-inf and the padding rows get the largest
// key, above every finite one, so each lane's finite samples come first, in
// ascending order; only their count is searched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__AVX2__) || defined(__AVX512F__) || defined(__SSE2__)
#include <immintrin.h>
#endif

#include "projections/float_keys.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/half_sample_mode_paths.hpp"
#include "projections/lane_sort.hpp"
#include "projections/movie_view.hpp"
#include "projections/summary_images.hpp"
#include "projections/vector_lanes.hpp"

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

using Floats = Vec<float, static_cast<int>(kSortLanes)>;

constexpr std::int32_t kAfterFinite = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMagnitude = std::numeric_limits<std::int32_t>::max();
constexpr auto kExponent = static_cast<std::int32_t>(float_keys::kExponentBits);

// Keys of one row of float32 bit patterns; `finite` gets -1 in the lanes of
// finite samples.
inline LaneKeys keys_of(LaneKeys bits, LaneKeys& finite) {
    finite = (bits & kExponent) != kExponent;
    const LaneKeys key = bits ^ ((bits >> 31) & kMagnitude);
    return finite != 0 ? key : LaneKeys{} + kAfterFinite;
}

// The float32 values of a row of finite keys (the map is its own inverse).
inline Floats values_of(LaneKeys key) {
    const LaneKeys bits = key ^ ((key >> 31) & kMagnitude);
    Floats values;
    std::memcpy(&values, &bits, sizeof values);
    return values;
}

inline void put(LaneKeys& row, const Floats& samples) {
    std::memcpy(&row, &samples, sizeof row);
}

// Puts the bit patterns of the samples of the `count` pixels from flat pixel
// `first` of the band (count <= kSortLanes) in rows[0 .. T); lanes from `count`
// on hold NaN.
template <typename Stored>
void put_samples(const MovieView& movie, std::int64_t first, std::int64_t count, LaneKeys* rows) {
    const auto* base = static_cast<const Stored*>(movie.data);
    const std::int64_t T = movie.frames;
    std::int64_t offset[kSortLanes];
    for (std::int64_t l = 0; l < count; ++l) {
        const std::int64_t pixel = first + l;
        offset[l] = movie.offset(pixel / movie.width, pixel % movie.width, 0);
    }
    std::int64_t t = 0;
    if (count == kSortLanes && movie.time_stride == 1) {
        // Contiguous traces: squares of kSortLanes samples of every lane,
        // transposed in registers.
        for (; t + kSortLanes <= T; t += kSortLanes) {
            Floats square[kSortLanes];
            for (std::int64_t l = 0; l < kSortLanes; ++l) {
                load_converted(base + offset[l] + t, square[l]);
            }
            transpose_square(square);
            for (std::int64_t i = 0; i < kSortLanes; ++i) put(rows[t + i], square[i]);
        }
    }
    // The rest one frame at a time.
    for (; t < T; ++t) {
        float lane[kSortLanes];
        for (std::int64_t l = 0; l < kSortLanes; ++l) {
            lane[l] = l < count ? static_cast<float>(base[offset[l] + t * movie.time_stride])
                                : std::numeric_limits<float>::quiet_NaN();
        }
        Floats samples;
        load(lane, samples);
        put(rows[t], samples);
    }
}

// The same for `blocks` whole blocks of pixels that lie side by side in every
// frame (a time-first movie): block b to rows[b * padded ..]. Each frame's run
// of all the blocks is read at once, so each frame's page is visited once per
// group rather than once per block, and it is asked for a few frames ahead so
// that the reads overlap (a hint only).
template <typename Stored>
void put_side_by_side(const MovieView& movie, std::int64_t first, std::int64_t blocks,
                      LaneKeys* rows, std::int64_t padded) {
    const Stored* start = static_cast<const Stored*>(movie.data) +
                          movie.offset(first / movie.width, first % movie.width, 0);
    const std::int64_t T = movie.frames;
    const std::int64_t last = blocks * kSortLanes - 1;
    constexpr std::int64_t kAheadFrames = 16;
    for (std::int64_t t = 0; t < T; ++t) {
        const Stored* at = start + t * movie.time_stride;
        if (t + kAheadFrames < T) {
            const Stored* ahead = at + kAheadFrames * movie.time_stride;
            __builtin_prefetch(ahead, 0, 1);
            __builtin_prefetch(ahead + last, 0, 1);
        }
        for (std::int64_t b = 0; b < blocks; ++b) {
            Floats samples;
            load_converted(at + b * kSortLanes, samples);
            put(rows[b * padded + t], samples);
        }
    }
}

// Turns rows[0 .. T) of bit patterns into keys, gives rows [T, padded) the
// largest key and returns each lane's number of finite samples.
LaneKeys keys_in_place(LaneKeys* rows, std::int64_t T, std::int64_t padded) {
    LaneKeys counted{};
    LaneKeys finite;
    for (std::int64_t t = 0; t < T; ++t) {
        rows[t] = keys_of(rows[t], finite);
        counted -= finite;
    }
    std::fill(rows + T, rows + padded, LaneKeys{} + kAfterFinite);
    return counted;
}

// Writes the values of sorted rows [from, to) to each lane's own run: lane l to
// values[l * stride ..], row `from` first. Squares transposed in registers:
// `from` must be a multiple of kSortLanes and the rows are read up to `to`
// rounded up to one (the padded rows are a whole number of squares).
void spread_lanes(const LaneKeys* rows, std::int64_t from, std::int64_t to, std::int64_t stride,
                  float* values) {
    for (std::int64_t k = from; k < to; k += kSortLanes) {
        Floats square[kSortLanes];
        for (std::int64_t i = 0; i < kSortLanes; ++i) square[i] = values_of(rows[k + i]);
        transpose_square(square);
        for (std::int64_t l = 0; l < kSortLanes; ++l) {
            store(values + l * stride + (k - from), square[l]);
        }
    }
}

// The halving search's first pass for every lane at once, when all lanes hold n
// finite samples: the lowest start of the narrowest window of (n + 1) / 2 rows,
// per lane. The widths are those of the one-lane search, double(x[s + h - 1]) -
// double(x[s]); starts are scanned upwards and only a strictly narrower window
// replaces the best, so ties keep the lowest start as there.
using Widths = Vec<double, kLanesOf<double>>;
using Starts = Vec<std::int64_t, kLanesOf<double>>;
constexpr int kHalfLanes = kLanesOf<double>;  // a row of keys is two rows of widths
static_assert(2 * kHalfLanes == kSortLanes);

template <int kFrom, int... K>
inline Widths widened(const Floats& v, std::integer_sequence<int, K...>) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, (kFrom + K)...), Widths);
}

void first_pass(const LaneKeys* rows, std::int64_t n, std::int64_t* start) {
    constexpr auto lanes = std::make_integer_sequence<int, kHalfLanes>{};
    const std::int64_t half = (n + 1) / 2;
    Widths best[2] = {Widths{} + std::numeric_limits<double>::infinity(),
                      Widths{} + std::numeric_limits<double>::infinity()};
    Starts best_at[2] = {Starts{}, Starts{}};
    for (std::int64_t s = 0; s + half <= n; ++s) {
        const Floats low = values_of(rows[s]);
        const Floats high = values_of(rows[s + half - 1]);
        const Widths width[2] = {
            widened<0>(high, lanes) - widened<0>(low, lanes),
            widened<kHalfLanes>(high, lanes) - widened<kHalfLanes>(low, lanes)};
        for (int h = 0; h < 2; ++h) {
            const Starts narrower = width[h] < best[h];
            best[h] = narrower != 0 ? width[h] : best[h];
            best_at[h] = narrower != 0 ? Starts{} + s : best_at[h];
        }
    }
    for (std::int64_t l = 0; l < kSortLanes; ++l)
        start[l] = best_at[l / kHalfLanes][l % kHalfLanes];
}

// Each lane's half-sample mode from the sorted rows; `values` has room for
// kSortLanes runs of `stride` floats.
void search_lanes(const LaneKeys* rows, const LaneKeys& finite, std::int64_t count,
                  std::int64_t stride, TieRule ties, float* values, float* modes) {
    std::int64_t longest = 0;
    bool same = count == kSortLanes;
    for (std::int64_t l = 0; l < count; ++l) {
        longest = std::max<std::int64_t>(longest, finite[l]);
        same = same && finite[l] == finite[0];
    }
    if (same && longest >= 4 && ties == TieRule::lowest) {
        // A full block of traces with as many finite samples each (no NaN, most
        // often): the first pass runs across the lanes, and only the rows its
        // chosen windows cover are spread, each lane's search going on from there.
        std::int64_t start[kSortLanes];
        first_pass(rows, longest, start);
        const std::int64_t half = (longest + 1) / 2;
        const std::int64_t low = *std::min_element(start, start + kSortLanes);
        const std::int64_t high = *std::max_element(start, start + kSortLanes) + half;
        const std::int64_t from = low - low % kSortLanes;
        spread_lanes(rows, from, high, stride, values);
        for (std::int64_t l = 0; l < kSortLanes; ++l) {
            const float* run = values + l * stride + (start[l] - from);
            modes[l] = static_cast<float>(half_sample_mode_sorted_f32(run, half, ties));
        }
        return;
    }
    spread_lanes(rows, 0, longest, stride, values);
    for (std::int64_t l = 0; l < count; ++l) {
        modes[l] =
            static_cast<float>(half_sample_mode_sorted_f32(values + l * stride, finite[l], ties));
    }
}

// The peak-to-noise ratio of a block of traces, lane by lane, from the rows of
// their float32 bit patterns (before keys_in_place). The noise is the median of
// the steps |x[t + 1] - x[t]| (in double, of adjacent finite samples), selected
// without sorting every lane:
//   - each step gets a 32-bit key, the bits of |x[t + 1] - x[t]| in float32:
//     the exact difference rounded once, as the double step is, and rounding is
//     monotone, so keys never order two steps against their doubles (steps with
//     a non-finite sample get kInvalidStep, above every finite one, +inf included);
//   - a sample of at most kSampleRows rows of keys, sorted by the network, gives
//     per lane a bracket of sample ranks [a, b) around the wanted ranks, which
//     passes counting the keys below up to kPivots sample keys each narrow
//     (vector compares across the lanes, the first pass near the wanted rank's
//     sample rank, then evenly spaced) until it spans at most kCollectMost
//     steps' worth of sample ranks, or no sample key lies inside;
//   - one last pass collects the steps whose keys lie in [key(a), key(b)): every
//     step below that bracket is smaller than every one inside it, so the wanted
//     ranks, counted from the steps below, are ranks among these few doubles.
// The result does not depend on the sample: it only bounds the work.
constexpr std::int32_t kInvalidStep = 0x7F800001;
constexpr std::int32_t kBelowEvery = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kAboveEvery = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSampleRows = 256;
constexpr int kPivots = 8;
// Brackets of at most this many steps' worth of sample ranks are collected
// without another counting pass.
constexpr std::int64_t kCollectMost = 4;

inline Floats floats_of(LaneKeys bits) {
    Floats values;
    std::memcpy(&values, &bits, sizeof values);
    return values;
}

// Bit l set where lane l of a mask row (0 or -1 per lane) is set.
inline std::uint32_t lane_bits(const LaneKeys& mask) {
#if defined(__AVX512F__)
    __m512i v;
    std::memcpy(&v, &mask, sizeof v);
    return _mm512_test_epi32_mask(v, v);
#elif defined(__AVX2__)
    __m256 v;
    std::memcpy(&v, &mask, sizeof v);
    return static_cast<std::uint32_t>(_mm256_movemask_ps(v));
#elif defined(__SSE2__)
    __m128 v;
    std::memcpy(&v, &mask, sizeof v);
    return static_cast<std::uint32_t>(_mm_movemask_ps(v));
#else
    std::uint32_t bits = 0;
    for (std::int64_t l = 0; l < kSortLanes; ++l) bits |= (mask[l] != 0 ? 1u : 0u) << l;
    return bits;
#endif
}

inline double step_of(const LaneKeys* rows, std::int64_t t, std::int64_t l) {
    float a;
    float b;
    std::memcpy(&a, reinterpret_cast<const std::int32_t*>(&rows[t]) + l, sizeof a);
    std::memcpy(&b, reinterpret_cast<const std::int32_t*>(&rows[t + 1]) + l, sizeof b);
    if (!std::isfinite(a) || !std::isfinite(b)) return std::numeric_limits<double>::infinity();
    return std::fabs(static_cast<double>(b) - static_cast<double>(a));
}

// under[j] = the count of keys[0 .. count) below pivot[j], per lane, for j < used.
template <int kUsed>
void count_below_of(const LaneKeys* keys, std::int64_t count, const LaneKeys* pivot,
                    LaneKeys* under) {
    LaneKeys sum[kUsed] = {};
    for (std::int64_t t = 0; t < count; ++t) {
        const LaneKeys key = keys[t];
#ifdef __AVX512F__
        // A masked increment: the comparison's mask register used as it is.
        for (int j = 0; j < kUsed; ++j) sum[j] = key < pivot[j] ? sum[j] + 1 : sum[j];
#else
        // The comparison's all-ones lanes subtracted.
        for (int j = 0; j < kUsed; ++j) sum[j] -= key < pivot[j];
#endif
    }
    for (int j = 0; j < kUsed; ++j) under[j] = sum[j];
}

template <int kUsed = kPivots>
void count_below(const LaneKeys* keys, std::int64_t count, const LaneKeys* pivot, int used,
                 LaneKeys* under) {
    if constexpr (kUsed > 1) {
        if (used < kUsed) return count_below<kUsed - 1>(keys, count, pivot, used, under);
    }
    count_below_of<kUsed>(keys, count, pivot, under);
}

// Per-call scratch of the peak-to-noise ratio: the keys of T - 1 steps, the
// sorted sample and each lane's collected steps.
struct StepScratch {
    std::int64_t count;
    std::unique_ptr<LaneKeys[]> keys;
    std::unique_ptr<LaneKeys[]> sample;
    std::vector<double> found;
    explicit StepScratch(std::int64_t frames)
        : count(std::max<std::int64_t>(frames - 1, 0)),
          keys(new LaneKeys[static_cast<std::size_t>(std::max<std::int64_t>(count, 1))]),
          sample(new LaneKeys[static_cast<std::size_t>(kSampleRows)]),
          found(static_cast<std::size_t>(kSortLanes * std::max<std::int64_t>(count, 1))) {}
};

// Each lane's step median (`median`), count of valid steps (`valid`) and
// largest finite sample (`peak`, -inf without one), from rows[0 .. T). `exact`:
// every key is its step's value (equal keys, equal steps).
void step_medians(const LaneKeys* rows, std::int64_t T, bool exact, StepScratch& scratch,
                  double* median, std::int64_t* valid, double* peak) {
    const std::int64_t count = scratch.count;
    LaneKeys* keys = scratch.keys.get();
    Floats high = Floats{} - std::numeric_limits<float>::infinity();
    LaneKeys valid_steps{};
    for (std::int64_t t = 0; t < T; ++t) {
        const LaneKeys bits = rows[t];
        const LaneKeys finite = (bits & kExponent) != kExponent;
        const Floats x = floats_of(bits);
        high = (finite & (x > high)) != 0 ? x : high;
        if (t + 1 >= T) break;
        const LaneKeys next = rows[t + 1];
        const LaneKeys both = finite & ((next & kExponent) != kExponent);
        const Floats y = floats_of(next);
        // The float32 difference: the exact difference rounded once, like the
        // double step, so the two never order a pair of steps oppositely.
        const Floats d = y - x;
        LaneKeys key;
        std::memcpy(&key, &d, sizeof key);
        keys[t] = both != 0 ? (key & kMagnitude) : LaneKeys{} + kInvalidStep;
        valid_steps -= both;
    }
    std::int64_t want_low[kSortLanes];
    std::int64_t want_high[kSortLanes];
    std::int64_t a[kSortLanes];
    std::int64_t b[kSortLanes];
    std::int64_t below[kSortLanes];
    bool done[kSortLanes];
    bool open = false;
    // A sample of every stride-th step's key, sorted lane by lane.
    const std::int64_t stride = std::max<std::int64_t>((count + kSampleRows - 1) / kSampleRows, 1);
    const std::int64_t m = (count + stride - 1) / stride;
    for (std::int64_t l = 0; l < kSortLanes; ++l) {
        peak[l] = static_cast<double>(high[l]);
        valid[l] = valid_steps[l];
        median[l] = 0.0;
        const std::int64_t h = valid[l] / 2;
        want_high[l] = h;
        want_low[l] = valid[l] % 2 == 0 ? h - 1 : h;
        a[l] = -1;
        b[l] = m;
        below[l] = 0;
        done[l] = valid[l] <= 0;
        open = open || !done[l];
    }
    if (!open) return;
    LaneKeys* sample = scratch.sample.get();
    const std::int64_t padded = lane_sort_rows(m);
    for (std::int64_t i = 0; i < m; ++i) sample[i] = keys[i * stride];
    std::fill(sample + m, sample + padded, LaneKeys{} + kAboveEvery);
    sort_lanes(sample, padded);
    auto key_at = [&](std::int64_t rank, std::int64_t l) {
        return rank < 0 ? kBelowEvery : rank >= m ? kAboveEvery : sample[rank][l];
    };
    // Sample ranks this far apart around the first guess: the guess is off by
    // about sqrt(m) / 2 ranks, so eight pivots g apart cover three times that.
    std::int64_t spacing = 1;
    while (spacing * spacing * 4 < m) ++spacing;
    const std::int64_t widest = std::max<std::int64_t>(kCollectMost / stride, 1);
    for (bool first = true; open; first = false) {
        std::int64_t rank[kSortLanes][kPivots];
        bool complete[kSortLanes];
        LaneKeys pivot[kPivots];
        int used = 1;  // pivots any open lane needs
        for (std::int64_t l = 0; l < kSortLanes; ++l) {
            complete[l] = false;
            // The first pass around the guess; later ones as few evenly spaced
            // pivots as leave gaps of at most `widest` ranks, or every rank inside.
            const std::int64_t inside = b[l] - a[l] - 1;
            const std::int64_t gaps = (b[l] - a[l] + widest - 1) / widest;
            std::int64_t need = first ? kPivots : std::min<std::int64_t>(gaps - 1, kPivots);
            if (!first && need >= inside) {
                need = inside;
                complete[l] = true;
            }
            if (!done[l]) used = std::max(used, static_cast<int>(need));
            for (int j = 0; j < kPivots; ++j) {
                const std::int64_t k =
                    std::min<std::int64_t>(j, std::max<std::int64_t>(need - 1, 0));
                std::int64_t r;
                if (done[l]) {
                    r = m;
                } else if (first) {
                    const std::int64_t guess = want_low[l] * m / count;
                    r = std::clamp<std::int64_t>(guess + (k - 3) * spacing, a[l] + 1, b[l] - 1);
                } else if (complete[l]) {
                    r = a[l] + 1 + k;
                } else {
                    r = a[l] + (k + 1) * (b[l] - a[l]) / (need + 1);
                }
                rank[l][j] = r;
                pivot[j][l] = key_at(r, l);
            }
        }
        LaneKeys under[kPivots] = {};
        count_below(keys, count, pivot, used, under);
        open = false;
        for (std::int64_t l = 0; l < kSortLanes; ++l) {
            if (done[l]) continue;
            const std::int64_t was = b[l] - a[l];
            for (int j = 0; j < used; ++j) {
                const std::int64_t r = rank[l][j];
                const std::int64_t n = under[j][l];
                if (n <= want_low[l] && r > a[l]) {
                    a[l] = r;
                    below[l] = n;
                }
                if (n > want_high[l] && r < b[l]) b[l] = r;
            }
            // Done when narrow enough, or when a pass leaves it as it was: the two
            // wanted ranks (of an even count) lie either side of a sample key.
            done[l] = complete[l] || (b[l] - a[l]) * stride <= kCollectMost ||
                      (!first && b[l] - a[l] == was);
            open = open || !done[l];
        }
    }
    // The steps inside each lane's bracket, as doubles.
    LaneKeys low;
    LaneKeys top;
    std::int64_t found[kSortLanes];
    for (std::int64_t l = 0; l < kSortLanes; ++l) {
        const bool wanted = valid[l] > 0;
        low[l] = wanted ? key_at(a[l], l) : kAboveEvery;
        top[l] = wanted ? key_at(b[l], l) : kAboveEvery;
        found[l] = 0;
    }
    double* collected = scratch.found.data();
    // With exact keys, the steps whose key is the bracket's lowest are counted,
    // not collected: of integer samples they are often many equal steps.
    LaneKeys equal{};
    const LaneKeys counted = exact ? LaneKeys{} - 1 : LaneKeys{};
    for (std::int64_t t = 0; t < count; ++t) {
        const LaneKeys key = keys[t];
        const LaneKeys at_low = (key == low) & counted;
        equal -= at_low;
        for (std::uint32_t bits = lane_bits((key >= low) & (key < top) & ~at_low); bits != 0;
             bits &= bits - 1) {
            const int l = __builtin_ctz(bits);
            collected[l * count + found[l]++] = step_of(rows, t, l);
        }
    }
    for (std::int64_t l = 0; l < kSortLanes; ++l) {
        if (valid[l] <= 0) continue;
        double* run = collected + l * count;
        // Rank u in the bracket: the counted steps (the lowest key's value)
        // first, then the collected ones; rank u - 1 is the largest before it.
        const std::int64_t n_low = equal[l];
        const std::int32_t low_key = low[l];  // a lane is read by value, not by address
        float low_value;
        std::memcpy(&low_value, &low_key, sizeof low_value);
        const auto at = [&](std::int64_t rank) {
            return rank < n_low ? static_cast<double>(low_value) : run[rank - n_low];
        };
        const std::int64_t u = want_high[l] - below[l];
        if (u >= n_low) std::nth_element(run, run + (u - n_low), run + found[l]);
        const double upper = at(u);
        double lower = upper;
        if (want_low[l] < want_high[l]) {
            lower = u - 1 < n_low ? at(u - 1) : *std::max_element(run, run + (u - n_low));
        }
        median[l] = want_low[l] < want_high[l] ? (lower + upper) * 0.5 : upper;
    }
}

// Blocks read together from a time-first movie: 256 bytes of float32 per frame,
// as long as their rows take at most kGroupBytes.
constexpr std::int64_t kGroupBlocks = 4;
constexpr std::int64_t kGroupBytes = std::int64_t{1} << 22;

template <typename Stored>
void modes_of_band(const MovieTask<float>& task, TieRule ties, float* peak_to_noise) {
    // Differences of integers of up to 16 bits are exact in float32, so their
    // keys are the steps' values themselves.
    constexpr bool kExactSteps = std::is_integral_v<Stored> && sizeof(Stored) <= 2;
    const MovieView& movie = task.movie;
    const std::int64_t T = movie.frames;
    const std::int64_t padded = lane_sort_rows(T);
    // Pixels side by side in a frame are read as runs when time comes first.
    const bool runs = !movie.time_last() && movie.col_stride == 1;
    const std::int64_t fits = kGroupBytes / (padded * static_cast<std::int64_t>(sizeof(LaneKeys)));
    const std::int64_t group =
        runs ? std::clamp<std::int64_t>(std::min(fits, (movie.width + kSortLanes - 1) / kSortLanes),
                                        1, kGroupBlocks)
             : 1;
    // Left uninitialised: every row is written before it is read, and callers
    // with narrow views (one strip row of the summary images) call this often.
    const std::unique_ptr<LaneKeys[]> row_buffer(
        new LaneKeys[static_cast<std::size_t>(padded * group)]);
    const std::unique_ptr<float[]> value_buffer(
        new float[static_cast<std::size_t>(padded * kSortLanes)]);
    LaneKeys* const rows = row_buffer.get();
    float* const values = value_buffer.get();
    std::unique_ptr<StepScratch> steps;
    if (peak_to_noise != nullptr) steps = std::make_unique<StepScratch>(T);
    const std::int64_t begin = movie.width * task.band.row_begin;
    const std::int64_t end = movie.width * task.band.row_end;
    for (std::int64_t first = begin; first < end;) {
        // Whole blocks left in this image row, up to a group; else one block.
        const std::int64_t whole =
            std::min(movie.width - first % movie.width, end - first) / kSortLanes;
        const std::int64_t blocks = std::clamp<std::int64_t>(whole, 1, group);
        const std::int64_t count = std::min(blocks * kSortLanes, end - first);
        if (runs && whole >= 1) {
            put_side_by_side<Stored>(movie, first, blocks, rows, padded);
        } else {
            put_samples<Stored>(movie, first, count, rows);
        }
        for (std::int64_t b = 0; b < blocks; ++b) {
            LaneKeys* block = rows + b * padded;
            const std::int64_t in_block = std::min(kSortLanes, count - b * kSortLanes);
            const std::int64_t at = first + b * kSortLanes;
            double median[kSortLanes];
            std::int64_t valid[kSortLanes];
            double peak[kSortLanes];
            if (steps) step_medians(block, T, kExactSteps, *steps, median, valid, peak);
            const LaneKeys finite = keys_in_place(block, T, padded);
            sort_lanes(block, padded);
            float modes[kSortLanes];
            search_lanes(block, finite, in_block, padded, ties, values, modes);
            for (std::int64_t l = 0; l < in_block; ++l) {
                if (task.image_data != nullptr) task.image_data[at + l] = modes[l];
                if (steps) {
                    peak_to_noise[at + l] = static_cast<float>(
                        peak_to_noise_ratio(peak[l], valid[l], median[l], modes[l]));
                }
            }
        }
        first += count;
    }
}

}  // namespace

void modes_by_lanes(const MovieTask<float>& task, TieRule ties) {
    with_stored_type(task.movie.kind,
                     [&](auto stored) { modes_of_band<decltype(stored)>(task, ties, nullptr); });
}

void modes_and_peak_to_noise_by_lanes(const MovieTask<float>& task, float* peak_to_noise) {
    with_stored_type(task.movie.kind, [&](auto stored) {
        modes_of_band<decltype(stored)>(task, TieRule::lowest, peak_to_noise);
    });
}

}  // namespace velto::VELTO_ISA_NAMESPACE
