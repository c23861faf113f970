// The summary-images band kernel. This file is compiled once per instruction set,
// with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
//
// A band is walked in strips of columns. A strip row holds the traces of its
// output columns and one halo column on each side, time-major and widened to
// double, with zeros either side of the lanes (see kPitch), so every loop over
// lanes works on neighbouring doubles, eight lanes per vector. Each lane keeps its
// own accumulators through time in ascending order, so vectorising never reorders
// a sum. Each output row takes two fused passes over the strip rows (first_pass,
// second_pass); rows are loaded once per strip.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#ifdef __AVX512F__
#include <immintrin.h>
#endif

#include "projections/half_sample_mode.hpp"
#include "projections/half_sample_mode_paths.hpp"
#include "projections/lane_sort.hpp"
#include "projections/ljung_box.hpp"
#include "projections/summary_images.hpp"
#include "projections/vector_lanes.hpp"

// The vectors below never cross a call that is not inlined within this file, so
// the note that their calling convention differs between instruction sets is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool wants(const SummaryRequest& request, SummaryImage image) {
    return (request.images & summary_bit(image)) != 0;
}

// The sample as the float32 kernels see it: rounded to float32, widened back.
inline double as_float32(double value) {
    return static_cast<double>(static_cast<float>(value));
}

inline double correlation(double sxy, double sxx_a, double sxx_b) {
    const double d = std::sqrt(sxx_a * sxx_b);
    // NaN fails the test too, so a non-finite trace ends as 0.
    return d > 0.0 ? sxy / d : 0.0;
}

// A strip row: kLanes columns (the output columns and one halo column each side)
// computed kBlock lanes at a time with the accumulators in registers. Lane c is
// column j0 - 1 + c and sits at t * kPitch + c from the row's lane 0; the slots
// between lane kLanes - 1 and the next sample's lane 0 are zero, and so are the
// ones before the first sample and after the last, so lanes -1 and kLanes read
// as +0.0. Lane 0 of every sample is 64-byte aligned.
constexpr std::int64_t kBlock = 8;
constexpr std::int64_t kLanes = 24;
constexpr std::int64_t kValid = kLanes - 2;  // output columns per strip, at most
constexpr std::int64_t kPitch = 32;
constexpr std::int64_t kLead = kPitch - kLanes;  // zeros before lane 0
// Blocks of lanes the passes below carry through time together: with all three,
// their independent sums hide the latency of each addition, where the registers
// (32 vectors with AVX-512) hold them.
#ifdef __AVX512F__
constexpr std::int64_t kGroup = kLanes / kBlock;
#else
constexpr std::int64_t kGroup = 1;
#endif

// kBlock doubles, one per lane: each instruction-set variant lowers it to its
// own registers (one AVX-512 register, two AVX2 or four SSE2 ones). Only
// element-wise IEEE operations, so every lane keeps the order of its own sums.
using Lanes = Vec<double, kBlock>;

inline Lanes load(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}
inline Lanes splat(double value) {
    return Lanes{} + value;
}

using Narrow = Vec<float, kBlock>;

// Eight float32 values widened (exactly) to double. GCC splits the generic
// conversion into halves; with AVX-512 one instruction does it.
inline Lanes widen(Narrow v) {
#ifdef __AVX512F__
    // The masked form with every lane set: the plain one leaves GCC 12 warning
    // about its undefined pass-through operand.
    return reinterpret_cast<Lanes>(
        _mm512_mask_cvtps_pd(_mm512_setzero_pd(), 0xFF, reinterpret_cast<__m256>(v)));
#else
    return __builtin_convertvector(v, Lanes);
#endif
}

// One step of an 8 x 8 transpose: rows i and i + S (i & S == 0) exchange their
// off-diagonal S x S blocks through `exchange(a, b, row_i, row_i_plus_s)`, whose
// shuffle indices are constants (as portable vector shuffles need). Steps 1, 2
// and 4 transpose the whole block.
template <std::int64_t S, typename Exchange>
inline void exchange_blocks(Narrow* rows, Exchange exchange) {
    for (std::int64_t i = 0; i < kBlock; ++i) {
        if ((i & S) != 0) continue;
        const Narrow a = rows[i];
        const Narrow b = rows[i + S];
        exchange(a, b, rows[i], rows[i + S]);
    }
}

// Samples t .. t + 7 of eight float32 traces, stored time-major and widened
// (exactly) to double: sample t + k of trace l at out[k * kPitch + l]. The
// transpose moves float32 values, half the width of the doubles.
inline void transpose_traces(const float* const* traces, std::int64_t t, double* out) {
    Narrow rows[kBlock];
    for (std::int64_t l = 0; l < kBlock; ++l) std::memcpy(&rows[l], traces[l] + t, sizeof rows[l]);
    exchange_blocks<1>(rows, [](Narrow a, Narrow b, Narrow& low, Narrow& high) {
        low = __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14);
        high = __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15);
    });
    exchange_blocks<2>(rows, [](Narrow a, Narrow b, Narrow& low, Narrow& high) {
        low = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
        high = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
    });
    exchange_blocks<4>(rows, [](Narrow a, Narrow b, Narrow& low, Narrow& high) {
        low = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11);
        high = __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    });
    for (std::int64_t k = 0; k < kBlock; ++k) {
        store(out + k * kPitch, widen(rows[k]));
    }
}

// The neighbours whose correlation a pixel stores (the other four are stored by
// them): each pair of neighbours is computed once, for the lower (or right) one.
enum PairKind { kUpLeft = 0, kUp = 1, kUpRight = 2, kLeft = 3 };

// Scratch of one worker, allocated once and reused for every strip of its band.
struct Strip {
    std::int64_t frames;  // T
    std::vector<double> storage;
    double* raw[3];  // rows i - 1, i, i + 1: exact samples, from lane 0 of sample 0
    // Per lane of each row, padded like a sample: mean, sum of squared
    // deviations, maximum and minimum.
    double* mean[3];
    double* sxx[3];
    double* high[3];
    double* low[3];
    // Correlations of rows i (pairs[0]) and i + 1 (pairs[1]) with their
    // neighbours up-left, up, up-right and left (kinds below), padded by one.
    double* pairs[2][4];
    double* neighbour_mean;  // local correlation: the lanes' neighbour-mean traces
    // Carried from the first pass over an output row to the second, per lane.
    double lc_mean_x[kLanes];
    double lc_mean_y[kLanes];
    double lc_result[kLanes];
    double pair_sums[4][kLanes];  // up-left, up, up-right, left
    // peak_to_noise: each output lane's frame-to-frame steps (frames - 1 of
    // them, lane after lane), their counts and the lanes' peaks; the baselines
    // when the mode image is not asked for.
    std::vector<double> steps;
    std::vector<std::uint64_t> step_scratch;
    std::int64_t valid_steps[kLanes];
    double peaks[kLanes];
    float peak_modes[kLanes];
    std::vector<float> zero_trace;  // stands in for columns outside the image

    explicit Strip(std::int64_t frames_) : frames(frames_) {
        const std::int64_t row = kPitch * (frames + 1);  // one more for the last zeros
        // Value-initialised: the pads stay zero for good.
        storage.resize(static_cast<std::size_t>(3 * row + kLanes * frames + 20 * kPitch + 8));
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        double* next = storage.data() + (64 - address % 64) % 64 / sizeof(double);
        for (auto& slot : raw) {
            slot = next + kLead;
            next += row;
        }
        neighbour_mean = next;
        next += kLanes * frames;
        for (int k = 0; k < 3; ++k) {
            for (double** stat : {mean, sxx, high, low}) {
                stat[k] = next;
                next += kPitch;
            }
        }
        for (auto& row_pairs : pairs) {
            for (auto& kind : row_pairs) {
                kind = next;
                next += kPitch;
            }
        }
        const auto reserve = static_cast<std::size_t>(frames);
        zero_trace.resize(reserve);
    }
    void rotate() {
        for (double** slots : {raw, mean, sxx, high, low}) std::rotate(slots, slots + 1, slots + 3);
        std::swap(pairs[0], pairs[1]);
    }
};

// Loads row r of the strip whose first output column is j0 into slot `k`, widened
// exactly to double; columns and rows outside the image are +0.0. Returns the
// number of samples read from the movie.
std::int64_t load_row(const MovieView& movie, std::int64_t r, std::int64_t j0, Strip& strip,
                      int k) {
    const std::int64_t frames = strip.frames;
    double* out = strip.raw[k];  // lane c at out[t * kPitch + c]
    const bool inside_rows = r >= 0 && r < movie.height;
    const std::int64_t c_begin = inside_rows ? std::max<std::int64_t>(0, 1 - j0) : 0;
    const std::int64_t c_end =
        inside_rows ? std::min<std::int64_t>(kLanes, movie.width - j0 + 1) : 0;
    if (c_end > c_begin && movie.kind == SampleKind::f32 && movie.time_stride == 1) {
        // Blocks of eight traces and eight samples through the register
        // transpose, columns outside the image reading a trace of zeros; the
        // last samples one at a time.
        const float* base = static_cast<const float*>(movie.data);
        const std::int64_t whole = frames - frames % kBlock;
        for (std::int64_t c0 = 0; c0 < kLanes; c0 += kBlock) {
            const float* traces[kBlock];
            for (std::int64_t l = 0; l < kBlock; ++l) {
                const std::int64_t c = c0 + l;
                traces[l] = c >= c_begin && c < c_end ? base + movie.offset(r, j0 - 1 + c, 0)
                                                      : strip.zero_trace.data();
            }
            for (std::int64_t t = 0; t < whole; t += kBlock) {
                transpose_traces(traces, t, out + t * kPitch + c0);
            }
            for (std::int64_t l = 0; l < kBlock; ++l) {
                for (std::int64_t t = whole; t < frames; ++t) {
                    out[t * kPitch + c0 + l] = static_cast<double>(traces[l][t]);
                }
            }
        }
        return (c_end - c_begin) * frames;
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        double* sample = out + t * kPitch;
        for (std::int64_t c = 0; c < c_begin; ++c) sample[c] = 0.0;
        for (std::int64_t c = std::max(c_end, c_begin); c < kLanes; ++c) sample[c] = 0.0;
    }
    if (c_end <= c_begin) return 0;
    if (movie.kind == SampleKind::f32 && movie.col_stride == 1) {
        const float* base = static_cast<const float*>(movie.data);
        for (std::int64_t t = 0; t < frames; ++t) {
            const float* samples = base + movie.offset(r, j0 - 1 + c_begin, t);
            double* sample = out + t * kPitch + c_begin;
            std::int64_t n = 0;
            for (; n + kBlock <= c_end - c_begin; n += kBlock) {
                Narrow narrow;
                std::memcpy(&narrow, samples + n, sizeof narrow);
                store(sample + n, widen(narrow));
            }
            for (; n < c_end - c_begin; ++n) sample[n] = static_cast<double>(samples[n]);
        }
    } else if (movie.time_last()) {
        // Blocks of samples, so that the strided stores of every column land in
        // the same few kilobytes of the strip row while they are in L1.
        constexpr std::int64_t kSamples = 64;
        for (std::int64_t t0 = 0; t0 < frames; t0 += kSamples) {
            const std::int64_t count = std::min(kSamples, frames - t0);
            double* block = out + t0 * kPitch;
            for (std::int64_t c = c_begin; c < c_end; ++c) {
                visit_samples<double>(
                    movie, movie.offset(r, j0 - 1 + c, t0), movie.time_stride, count,
                    [block, c](std::int64_t t, double v) { block[t * kPitch + c] = v; });
            }
        }
    } else {
        for (std::int64_t t = 0; t < frames; ++t) {
            double* sample = out + t * kPitch + c_begin;
            visit_samples<double>(movie, movie.offset(r, j0 - 1 + c_begin, t), movie.col_stride,
                                  c_end - c_begin,
                                  [sample](std::int64_t n, double v) { sample[n] = v; });
        }
    }
    return (c_end - c_begin) * frames;
}

// Mean, sum of squared deviations (two passes) and, with kExtremes, maximum and
// minimum of every lane of slot k.
template <bool kExtremes>
void row_moments(Strip& strip, int k) {
    const std::int64_t frames = strip.frames;
    const double* x = strip.raw[k];
    for (std::int64_t c0 = 0; c0 < kLanes; c0 += kBlock) {
        Lanes sum{};
        Lanes high = frames > 0 ? load(x + c0) : splat(kNaN);
        Lanes low = high;
        for (std::int64_t t = 0; t < frames; ++t) {
            const Lanes v = load(x + t * kPitch + c0);
            sum += v;
            if (kExtremes) {
                // A NaN sample wins and stays: no comparison with NaN is true.
                const auto nan = v != v;
                high = (nan | (v > high)) ? v : high;
                low = (nan | (v < low)) ? v : low;
            }
        }
        const Lanes mean = sum / static_cast<double>(frames);
        Lanes sxx{};
        for (std::int64_t t = 0; t < frames; ++t) {
            const Lanes dev = load(x + t * kPitch + c0) - mean;
            sxx += dev * dev;
        }
        store(strip.mean[k] + 1 + c0, mean);
        store(strip.sxx[k] + 1 + c0, sxx);
        if (kExtremes) {
            store(strip.high[k] + 1 + c0, high);
            store(strip.low[k] + 1 + c0, low);
        }
    }
}

// Stores the correlations of row slot 2 with its neighbours up-left, up, up-right
// (slot 1) and left into strip.pairs[1], from the sums of products of deviations
// in strip.pair_sums. Pads and rows outside the image are zero and give 0.
void finish_pairs(Strip& strip) {
    const double* sa = strip.sxx[2] + 1;
    const double* sb = strip.sxx[1] + 1;
    double* const* out = strip.pairs[1];
    for (std::int64_t c = 0; c < kLanes; ++c) {
        out[kUpLeft][1 + c] = correlation(strip.pair_sums[kUpLeft][c], sa[c], sb[c - 1]);
        out[kUp][1 + c] = correlation(strip.pair_sums[kUp][c], sa[c], sb[c]);
        out[kUpRight][1 + c] = correlation(strip.pair_sums[kUpRight][c], sa[c], sb[c + 1]);
        out[kLeft][1 + c] = correlation(strip.pair_sums[kLeft][c], sa[c], sa[c - 1]);
    }
}

// The samples as the float32 kernels see them: rounded to float32, widened back.
inline Lanes as_float32(Lanes v) {
    return __builtin_convertvector(__builtin_convertvector(v, Narrow), Lanes);
}

// Maximum and minimum of a lane of slot k whose trace may hold a NaN: the first
// NaN wins and stays (the image is NaN), as in row_moments.
void extremes_with_nan(const double* x, std::int64_t frames, Strip& strip, int k, std::int64_t c) {
    double high = frames > 0 ? x[0] : kNaN;
    double low = high;
    for (std::int64_t t = 0; t < frames; ++t) {
        const double v = x[t * kPitch];
        const bool nan = v != v;
        if (nan || v > high) high = v;
        if (nan || v < low) low = v;
    }
    strip.high[k][1 + c] = high;
    strip.low[k][1 + c] = low;
}

// The two fused passes over output row i (slots 0, 1, 2 hold rows i - 1, i,
// i + 1; the moments of rows i - 1 and i are known), one block of lanes at a time:
//   first pass: the sum (and extremes) of row i + 1, and the local correlation's
//     neighbour-mean traces and their sums;
//   second pass: the squared deviations of row i + 1, the sums of products of its
//     deviations with those of its neighbours up-left, up, up-right and left, and
//     the local correlation's centred sums.
// A deviation is always the sample minus its lane's mean, so a product has the
// same bits wherever it is formed (the row above a band is paired on its own
// pass). Forming them again costs less than keeping rows of them, which would
// push the strip out of the per-core cache for long movies.
// The local correlation repeats its kernel's arithmetic pixel for pixel: the
// neighbour sum in reading order from +0.0 (adding the +0.0 of a neighbour
// outside the image leaves it unchanged, as the sum is never -0.0), a true
// division by the count (a product with 0.125 when it is 8: the same exact
// quotient), then the two-pass Pearson correlation. Its pixel's own mean and sum
// of squared deviations are the row moments, which add the same terms in the same
// order; kRound (float64 movies, which that kernel sees rounded to float32) takes
// them from the rounded samples instead.
template <bool kExtremes, bool kLocal, bool kRound, bool kAllEight>
void first_pass(Strip& strip, std::int64_t c0, const double* count) {
    const std::int64_t frames = strip.frames;
    const double* above = strip.raw[0] + c0;
    const double* own = strip.raw[1] + c0;
    const double* below = strip.raw[2] + c0;
    double* neighbour_mean = strip.neighbour_mean + c0;
    auto s = [](const double* p) { return kRound ? as_float32(load(p)) : load(p); };
    Lanes divisor[kGroup];
    bool eight[kGroup];  // blocks whose lanes all have eight neighbours
    Lanes sum[kGroup];
    Lanes high[kGroup];
    Lanes low[kGroup];
    Lanes sum_x[kGroup];
    Lanes sum_y[kGroup];
    for (std::int64_t g = 0; g < kGroup; ++g) {
        divisor[g] = load(count + c0 + g * kBlock);
        eight[g] = kAllEight || std::all_of(count + c0 + g * kBlock, count + c0 + (g + 1) * kBlock,
                                            [](double n) { return n == 8.0; });
        sum[g] = Lanes{};
        high[g] = frames > 0 ? load(below + g * kBlock) : splat(kNaN);
        low[g] = high[g];
        sum_x[g] = Lanes{};
        sum_y[g] = Lanes{};
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t g = 0; g < kGroup; ++g) {
            const double* a = above + t * kPitch + g * kBlock;
            const double* b = own + t * kPitch + g * kBlock;
            const double* d = below + t * kPitch + g * kBlock;
            const Lanes v = load(d);
            sum[g] += v;
            if (kExtremes) {
                // A NaN is skipped here (the comparison is false) and caught below.
                high[g] = v > high[g] ? v : high[g];
                low[g] = v < low[g] ? v : low[g];
            }
            if (kLocal) {
                Lanes m{};
                m += s(a - 1);
                m += s(a);
                m += s(a + 1);
                m += s(b - 1);
                m += s(b + 1);
                m += s(d - 1);
                m += s(d);
                m += s(d + 1);
                // Dividing by 8 and multiplying by 0.125 round the same exact
                // quotient; the division is kept for the other counts.
                m = eight[g] ? m * 0.125 : m / divisor[g];
                store(neighbour_mean + t * kLanes + g * kBlock, m);
                if (kRound) sum_x[g] += s(b);
                sum_y[g] += m;
            }
        }
    }
    for (std::int64_t g = 0; g < kGroup; ++g) {
        const std::int64_t c = c0 + g * kBlock;
        store(strip.mean[2] + 1 + c, sum[g] / static_cast<double>(frames));
        if (kExtremes) {
            store(strip.high[2] + 1 + c, high[g]);
            store(strip.low[2] + 1 + c, low[g]);
            // A NaN sample makes the sum NaN: such lanes are walked again.
            for (std::int64_t l = 0; l < kBlock; ++l) {
                if (sum[g][l] != sum[g][l]) {
                    extremes_with_nan(strip.raw[2] + c + l, frames, strip, 2, c + l);
                }
            }
        }
        if (kLocal) {
            store(strip.lc_mean_y + c, sum_y[g] / static_cast<double>(frames));
            if (kRound) store(strip.lc_mean_x + c, sum_x[g] / static_cast<double>(frames));
        }
    }
}

template <bool kPairs, bool kLocal, bool kRound>
void second_pass(Strip& strip, std::int64_t c0) {
    const std::int64_t frames = strip.frames;
    const double* own = strip.raw[1] + c0;
    const double* below = strip.raw[2] + c0;
    const double* neighbour_mean = strip.neighbour_mean + c0;
    Lanes m_own[kGroup];
    Lanes m_down[kGroup];
    Lanes m_own_left[kGroup];
    Lanes m_own_right[kGroup];
    Lanes m_down_left[kGroup];
    Lanes mean_x[kGroup];
    Lanes mean_y[kGroup];
    Lanes sxx_below[kGroup];
    Lanes up_left[kGroup];
    Lanes up[kGroup];
    Lanes up_right[kGroup];
    Lanes left[kGroup];
    Lanes sxy[kGroup];
    Lanes sxx[kGroup];
    Lanes syy[kGroup];
    for (std::int64_t g = 0; g < kGroup; ++g) {
        const std::int64_t c = c0 + g * kBlock;
        m_own[g] = load(strip.mean[1] + 1 + c);
        m_down[g] = load(strip.mean[2] + 1 + c);
        m_own_left[g] = load(strip.mean[1] + c);
        m_own_right[g] = load(strip.mean[1] + 2 + c);
        m_down_left[g] = load(strip.mean[2] + c);
        mean_x[g] = kRound ? load(strip.lc_mean_x + c) : m_own[g];
        mean_y[g] = kLocal ? load(strip.lc_mean_y + c) : Lanes{};
        sxx_below[g] = up_left[g] = up[g] = up_right[g] = left[g] = Lanes{};
        sxy[g] = sxx[g] = syy[g] = Lanes{};
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        Lanes dev_below[kGroup];
        for (std::int64_t g = 0; g < kGroup; ++g) {
            const std::int64_t at = t * kPitch + g * kBlock;
            dev_below[g] = load(below + at) - m_down[g];
            sxx_below[g] += dev_below[g] * dev_below[g];
            if (kPairs) {
                up_left[g] += dev_below[g] * (load(own + at - 1) - m_own_left[g]);
                up[g] += dev_below[g] * (load(own + at) - m_own[g]);
                up_right[g] += dev_below[g] * (load(own + at + 1) - m_own_right[g]);
                left[g] += dev_below[g] * (load(below + at - 1) - m_down_left[g]);
            }
            if (kLocal) {
                // The own deviation as the pixel's moments form it.
                const Lanes dx =
                    kRound ? as_float32(load(own + at)) - mean_x[g] : load(own + at) - m_own[g];
                const Lanes dy = load(neighbour_mean + t * kLanes + g * kBlock) - mean_y[g];
                sxy[g] += dy * dx;
                if (kRound) sxx[g] += dx * dx;
                syy[g] += dy * dy;
            }
        }
    }
    for (std::int64_t g = 0; g < kGroup; ++g) {
        const std::int64_t c = c0 + g * kBlock;
        store(strip.sxx[2] + 1 + c, sxx_below[g]);
        if (kPairs) {
            store(strip.pair_sums[kUpLeft] + c, up_left[g]);
            store(strip.pair_sums[kUp] + c, up[g]);
            store(strip.pair_sums[kUpRight] + c, up_right[g]);
            store(strip.pair_sums[kLeft] + c, left[g]);
        }
        if (kLocal) {
            const Lanes own_sxx = kRound ? sxx[g] : load(strip.sxx[1] + 1 + c);
            for (std::int64_t l = 0; l < kBlock; ++l) {
                const double d = std::sqrt(syy[g][l] * own_sxx[l]);
                strip.lc_result[c + l] = d > 0.0 ? sxy[g][l] / d : 0.0;
            }
        }
    }
}

using FirstPass = void (*)(Strip&, std::int64_t, const double*);
using SecondPass = void (*)(Strip&, std::int64_t);

template <bool kExtremes, bool kLocal, bool kRound>
FirstPass first_pass_for(bool all_eight) {
    return all_eight ? &first_pass<kExtremes, kLocal, kRound, true>
                     : &first_pass<kExtremes, kLocal, kRound, false>;
}

FirstPass first_pass_for(bool extremes, bool local, bool round, bool all_eight) {
    if (!local) {
        return extremes ? first_pass_for<true, false, false>(true)
                        : first_pass_for<false, false, false>(true);
    }
    if (extremes) {
        return round ? first_pass_for<true, true, true>(all_eight)
                     : first_pass_for<true, true, false>(all_eight);
    }
    return round ? first_pass_for<false, true, true>(all_eight)
                 : first_pass_for<false, true, false>(all_eight);
}

SecondPass second_pass_for(bool pairs, bool local, bool round) {
    if (!local) return pairs ? &second_pass<true, false, false> : &second_pass<false, false, false>;
    if (round) return pairs ? &second_pass<true, true, true> : &second_pass<false, true, true>;
    return pairs ? &second_pass<true, true, false> : &second_pass<false, true, false>;
}

// Neighbour counts (8- and 4-neighbourhoods) of the lanes of output row i of the
// strip starting at column j0; lanes that are not stored count as complete.
struct Counts {
    double eight[kLanes];
    double four[kLanes];
    double divisor[kLanes];  // of the local correlation: lanes without neighbours divide by 1
    bool all_eight[kLanes / (kGroup * kBlock)];  // per group of blocks
};

void neighbour_counts(const MovieView& movie, std::int64_t i, std::int64_t j0, std::int64_t columns,
                      Counts& counts) {
    const std::int64_t rows_in = 1 + (i > 0 ? 1 : 0) + (i + 1 < movie.height ? 1 : 0);
    for (std::int64_t c = 0; c < kLanes; ++c) {
        const std::int64_t j = j0 + c - 1;
        const std::int64_t cols_in = 1 + (j > 0 ? 1 : 0) + (j + 1 < movie.width ? 1 : 0);
        const bool stored = c >= 1 && c <= columns;
        counts.eight[c] = stored ? static_cast<double>(rows_in * cols_in - 1) : 8.0;
        counts.four[c] = stored ? static_cast<double>(rows_in + cols_in - 2) : 4.0;
        counts.divisor[c] = std::max(counts.eight[c], 1.0);
    }
    constexpr std::int64_t kSpan = kGroup * kBlock;
    for (std::int64_t b = 0; b < kLanes / kSpan; ++b) {
        counts.all_eight[b] = std::all_of(counts.eight + b * kSpan, counts.eight + (b + 1) * kSpan,
                                          [](double n) { return n == 8.0; });
    }
}

// Lanes 1 to `columns` of a strip row (exact doubles, time-major at kPitch) as a
// one-row movie, for the kernels that take a MovieView.
MovieView strip_row_view(const double* row, std::int64_t columns, std::int64_t frames) {
    MovieView view;
    view.data = row + 1;
    view.kind = SampleKind::f64;
    view.height = 1;
    view.width = columns;
    view.frames = frames;
    view.row_stride = 0;
    view.col_stride = 1;
    view.time_stride = kPitch;
    return view;
}

// Stores lanes 1 to `columns` of output row i of the strip starting at column j0
// (slots 0, 1, 2 hold rows i - 1, i, i + 1; pairs[0] and pairs[1] those of rows
// i and i + 1; both passes over row i done).
void output_row(const SummaryRequest& request, Strip& strip, std::int64_t i, std::int64_t j0,
                std::int64_t columns, const Counts& counts) {
    const MovieView& movie = request.movie;
    const std::int64_t frames = strip.frames;
    const std::int64_t width = movie.width;
    const double* count8 = counts.eight;
    const double* count4 = counts.four;
    const std::int64_t base = width * i + j0 - 1;  // image index of lane c is base + c
    auto store = [&](SummaryImage image, std::int64_t c, double value) {
        request.images_f32[image][base + c] = static_cast<float>(value);
    };

    if (wants(request, kLocalCorrelation)) {
        for (std::int64_t c = 1; c <= columns; ++c) {
            store(kLocalCorrelation, c, count8[c] > 0.0 ? strip.lc_result[c] : 0.0);
        }
    }
    if (wants(request, kNeighbourCorrelation)) {
        const double* const* own = strip.pairs[0];
        const double* const* down = strip.pairs[1];
        for (std::int64_t c = 1; c <= columns; ++c) {
            const std::int64_t p = c + 1;  // pairs are padded by one
            // Neighbours outside the image contribute +0.0, which leaves the sum
            // (never -0.0) unchanged, and are not counted. Reading order.
            double sum = 0.0;
            double count = count4[c];
            if (request.neighbours == 4) {
                sum += own[kUp][p];
                sum += own[kLeft][p];
                sum += own[kLeft][p + 1];
                sum += down[kUp][p];
            } else {
                count = count8[c];
                sum += own[kUpLeft][p];
                sum += own[kUp][p];
                sum += own[kUpRight][p];
                sum += own[kLeft][p];
                sum += own[kLeft][p + 1];
                sum += down[kUpRight][p - 1];
                sum += down[kUp][p];
                sum += down[kUpLeft][p + 1];
            }
            store(kNeighbourCorrelation, c, count > 0.0 ? sum / count : 0.0);
        }
    }
    for (std::int64_t c = 1; c <= columns; ++c) {
        if (wants(request, kMean)) store(kMean, c, strip.mean[1][1 + c]);
        if (wants(request, kStd)) {
            store(kStd, c, std::sqrt(strip.sxx[1][1 + c] / static_cast<double>(frames)));
        }
        if (wants(request, kMax)) store(kMax, c, strip.high[1][1 + c]);
        if (wants(request, kMin)) store(kMin, c, strip.low[1][1 + c]);
    }

    const bool mode = wants(request, kHalfSampleMode);
    const bool peak = wants(request, kPeakToNoise);
    const bool lags = wants(request, kLjungBox);
    if (!mode && !peak && !lags) return;
    const double* own = strip.raw[1];
    if (mode) {
        // The half-sample-mode kernel itself, over the strip row's output lanes
        // (exact doubles, which it rounds to float32 as it does the movie's
        // samples): the same bits, and its radix sort.
        MovieTask<float> task;
        task.movie = strip_row_view(own, columns, frames);
        task.image_data = request.images_f32[kHalfSampleMode] + base + 1;
        task.band = RowBand{0, 1};
        half_sample_mode_view_for(best_isa())(task);
    }
    if (lags) {
        // The Ljung-Box kernel of this instruction set over the same lanes, one
        // vector lane per pixel: the bits of its one-trace form on the exact
        // samples.
        MovieTask<double> task;
        task.movie = strip_row_view(own, columns, frames);
        task.image_data = request.ljung_box + base + 1;
        task.n_exclude = request.n_exclude;
        task.max_lag = request.max_lag;
        task.band = RowBand{0, 1};
        ljung_box_q_view(task);
    }
    if (!peak) return;
    // The baselines are the half-sample-mode image's values: read back when it is
    // asked for too, else the same kernel run into the strip's own row.
    const float* modes = request.images_f32[kHalfSampleMode] + base + 1;
    if (!mode) {
        MovieTask<float> task;
        task.movie = strip_row_view(own, columns, frames);
        task.image_data = strip.peak_modes;
        task.band = RowBand{0, 1};
        half_sample_mode_view_for(best_isa())(task);
        modes = strip.peak_modes;
    }
    // One pass over the strip row for every lane: the samples rounded to float32
    // as the mode sees them, each lane's steps stored contiguously for the
    // median, +inf where a sample of the pair is not finite.
    const std::int64_t count = std::max<std::int64_t>(frames - 1, 0);
    if (strip.steps.size() < static_cast<std::size_t>(kValid * count)) {
        strip.steps.resize(static_cast<std::size_t>(kValid * count));
        strip.step_scratch.resize(static_cast<std::size_t>(count));
    }
    double* steps = strip.steps.data();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (std::int64_t c = 0; c < columns; ++c) {
        strip.valid_steps[c] = 0;
        strip.peaks[c] = -kInf;
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* now = own + t * kPitch + 1;
        const double* next = now + kPitch;
        for (std::int64_t c = 0; c < columns; ++c) {
            const double v = as_float32(now[c]);
            const bool finite = std::isfinite(v);
            if (finite && v > strip.peaks[c]) strip.peaks[c] = v;
            if (t + 1 < frames) {
                const double w = as_float32(next[c]);
                const bool both = finite && std::isfinite(w);
                steps[c * count + t] = both ? std::fabs(w - v) : kInf;
                strip.valid_steps[c] += both ? 1 : 0;
            }
        }
    }
    for (std::int64_t c = 1; c <= columns; ++c) {
        store(
            kPeakToNoise, c,
            peak_to_noise_from_steps(steps + (c - 1) * count, count, strip.valid_steps[c - 1],
                                     strip.peaks[c - 1], modes[c - 1], strip.step_scratch.data()));
    }
}

}  // namespace

void summary_images_band(const SummaryRequest& request, RowBand band, std::int64_t* samples_read) {
    const MovieView& movie = request.movie;
    *samples_read = 0;
    if (movie.width <= 0 || band.row_begin >= band.row_end) return;
    const std::int64_t strip_columns = std::clamp<std::int64_t>(request.strip_columns, 1, kValid);
    constexpr std::uint32_t kSorted = summary_bit(kHalfSampleMode) | summary_bit(kPeakToNoise);
    if ((request.images & ~kSorted) == 0 && (request.images & kSorted) != 0 &&
        lanes_pay_off(movie.frames, lane_sort_rows(movie.frames))) {
        // Only the images that sort each trace: the half-sample-mode kernel's own
        // pass over the movie, a vector of pixels at a time, with the
        // peak-to-noise ratio from the same rows; no strips.
        MovieTask<float> task;
        task.movie = movie;
        task.image_data = request.images_f32[kHalfSampleMode];  // null when not asked for
        task.band = band;
        if (wants(request, kPeakToNoise)) {
            modes_and_peak_to_noise_by_lanes(task, request.images_f32[kPeakToNoise]);
        } else {
            half_sample_mode_view(task);
        }
        *samples_read = (band.row_end - band.row_begin) * movie.width * movie.frames;
        return;
    }
    Strip strip(movie.frames);
    const bool pairs = wants(request, kNeighbourCorrelation);
    const bool extremes = wants(request, kMax) || wants(request, kMin);
    const bool local = wants(request, kLocalCorrelation);
    const bool round = movie.kind == SampleKind::f64;
    const bool moments =
        pairs || extremes || local || wants(request, kMean) || wants(request, kStd);
    const FirstPass first[2] = {first_pass_for(extremes, local, round, false),
                                first_pass_for(extremes, local, round, true)};
    const SecondPass second = second_pass_for(pairs, local, round);
    auto load_with_moments = [&](std::int64_t r, std::int64_t j0, int k) {
        const std::int64_t read = load_row(movie, r, j0, strip, k);
        if (extremes) {
            row_moments<true>(strip, k);
        } else if (moments) {
            row_moments<false>(strip, k);
        }
        return read;
    };
    Counts counts;
    std::int64_t read = 0;
    for (std::int64_t j0 = 0; j0 < movie.width; j0 += strip_columns) {
        const std::int64_t columns = std::min(strip_columns, movie.width - j0);
        // Rows i - 1 and i go into slots 1 and 2, so the first rotation below
        // puts them where the loop expects them.
        read += load_with_moments(band.row_begin - 1, j0, 1);
        read += load_with_moments(band.row_begin, j0, 2);
        if (pairs) {
            for (std::int64_t c0 = 0; c0 < kLanes; c0 += kGroup * kBlock) {
                second_pass<true, false, false>(strip, c0);
            }
            finish_pairs(strip);
        }
        for (std::int64_t i = band.row_begin; i < band.row_end; ++i) {
            strip.rotate();
            read += load_row(movie, i + 1, j0, strip, 2);
            neighbour_counts(movie, i, j0, columns, counts);
            if (moments) {
                for (std::int64_t c0 = 0; c0 < kLanes; c0 += kGroup * kBlock) {
                    first[counts.all_eight[c0 / (kGroup * kBlock)] ? 1 : 0](strip, c0,
                                                                            counts.divisor);
                }
                for (std::int64_t c0 = 0; c0 < kLanes; c0 += kGroup * kBlock) second(strip, c0);
                if (pairs) finish_pairs(strip);
            }
            output_row(request, strip, i, j0, columns, counts);
        }
    }
    *samples_read = read;
}

}  // namespace velto::VELTO_ISA_NAMESPACE
