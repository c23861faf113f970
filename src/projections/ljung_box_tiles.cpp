// The fast Ljung-Box band kernel. This file is compiled once per instruction
// set, with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
//
// Lanes are pixels: the traces of kLanes consecutive pixels are copied into a
// time-major tile (tile[t * kLanes + l] is sample t of lane l), and every sum of
// ljung_box_q_trace (the mean, the total, each lag's product sum, the sum over
// the lags) becomes kLanes independent accumulators, one per lane, each adding
// its own pixel's terms in the same ascending order as the one-trace form. No
// sum is ever split or reordered, so every lane gets the bits of
// ljung_box_q_trace of its pixel.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "projections/row_bands.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

// The widest vector register this variant may use, and how many lags one pass
// over the tile carries in registers (kLagBlock * kVectors accumulators, leaving
// room for the current sample and the operands).
#if defined(__AVX512F__)
#define VELTO_LB_VECTOR_BYTES 64
#define VELTO_LB_LAG_BLOCK 12
#elif defined(__AVX__)
#define VELTO_LB_VECTOR_BYTES 32
#define VELTO_LB_LAG_BLOCK 6
#else
#define VELTO_LB_VECTOR_BYTES 16
#define VELTO_LB_LAG_BLOCK 6
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

// Element-wise IEEE double arithmetic on a vector register: each lane is
// rounded exactly as the scalar operation would be (no contraction: the build
// forbids it).
using Vec = double __attribute__((vector_size(VELTO_LB_VECTOR_BYTES)));

constexpr std::int64_t kVectorLanes = VELTO_LB_VECTOR_BYTES / 8;
constexpr std::int64_t kVectors = 2;  // two independent chains per sum hide the add latency
constexpr std::int64_t kLanes = kVectors * kVectorLanes;
constexpr int kLagBlock = VELTO_LB_LAG_BLOCK;

inline Vec load(const double* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, Vec v) {
    std::memcpy(p, &v, sizeof v);
}

inline Vec broadcast(double x) {
    Vec v;
    for (std::int64_t l = 0; l < kVectorLanes; ++l) v[l] = x;
    return v;
}

// Walks the traces of the next tile (consecutive in the movie) one cache line
// per step, asking for them in the second-level cache while the current tile is
// computed, so that reading the movie overlaps the arithmetic instead of
// preceding it. A hint only: it changes no value.
struct Prefetcher {
    const char* next;
    const char* end;
    void step() {
        if (next < end) {
            __builtin_prefetch(next, 0, 2);
            next += 64;
        }
    }
};

// Index k of one interleaving step of a transpose (see transpose_block): lane k
// takes element `block` * 2 * (k / (2 * block)) + k % block of the first operand
// (even blocks of `block` lanes) or of the second (odd ones), shifted by `block`
// for the high half. Lanes kVectorLanes and up of a shuffle name the second operand.
constexpr int interleave_index(std::int64_t block, bool high, std::int64_t k) {
    const std::int64_t element = (k / (2 * block)) * 2 * block + (high ? block : 0) + k % block;
    return static_cast<int>(element + ((k / block) % 2) * kVectorLanes);
}

template <std::int64_t kBlock, bool kHigh, std::size_t... K>
inline Vec interleave(Vec a, Vec b, std::index_sequence<K...>) {
    return __builtin_shufflevector(a, b, interleave_index(kBlock, kHigh, K)...);
}

// Transposes the kVectorLanes x kVectorLanes block held in r (r[i] lane j is
// element (i, j)) in place, in log2(kVectorLanes) stages of interleaving pairs of
// rows. Shuffles move values untouched, so the bits are those of plain copies.
template <std::int64_t kBlock = 1>
inline void transpose_block(Vec* r) {
    if constexpr (kBlock < kVectorLanes) {
        constexpr auto lanes = std::make_index_sequence<static_cast<std::size_t>(kVectorLanes)>{};
#pragma GCC unroll 8
        for (std::int64_t i = 0; i < kVectorLanes; ++i) {
            if ((i & kBlock) != 0) continue;
            const Vec a = r[i];
            const Vec b = r[i + kBlock];
            r[i] = interleave<kBlock, false>(a, b, lanes);
            r[i + kBlock] = interleave<kBlock, true>(a, b, lanes);
        }
        transpose_block<kBlock * 2>(r);
    }
}

// Copies the traces of `count` consecutive pixels (count <= kLanes) starting at
// `x` into the tile, time-major; lanes from `count` on are filled with +0.0 and
// are never stored. Each lane's sum of its samples is taken in time order as the
// tile fills, while the samples just copied are still in registers or the
// first-level cache.
void load_tile(const double* x, std::int64_t frames, std::int64_t count, double* tile, Vec* sum) {
    for (std::int64_t v = 0; v < kVectors; ++v) sum[v] = broadcast(0.0);
    std::int64_t t0 = 0;
    if (count == kLanes) {
        // Whole blocks of kVectorLanes samples of kVectorLanes traces, transposed
        // in registers.
        for (; t0 + kVectorLanes <= frames; t0 += kVectorLanes) {
#pragma GCC unroll 4
            for (std::int64_t v = 0; v < kVectors; ++v) {
                Vec r[kVectorLanes];
                const double* src = x + frames * (v * kVectorLanes) + t0;
#pragma GCC unroll 8
                for (std::int64_t i = 0; i < kVectorLanes; ++i) r[i] = load(src + frames * i);
                transpose_block(r);
#pragma GCC unroll 8
                for (std::int64_t j = 0; j < kVectorLanes; ++j) {
                    store(tile + (t0 + j) * kLanes + v * kVectorLanes, r[j]);
                    sum[v] += r[j];
                }
            }
        }
    }
    // The rest one sample at a time (a tile of fewer traces: its other lanes are +0.0).
    constexpr std::int64_t kBlock = 32;
    for (; t0 < frames; t0 += kBlock) {
        const std::int64_t t1 = std::min(t0 + kBlock, frames);
        for (std::int64_t l = 0; l < kLanes; ++l) {
            double* dst = tile + l;
            if (l < count) {
                const double* src = x + frames * l;
                for (std::int64_t t = t0; t < t1; ++t) dst[t * kLanes] = src[t];
            } else {
                for (std::int64_t t = t0; t < t1; ++t) dst[t * kLanes] = 0.0;
            }
        }
        for (std::int64_t t = t0; t < t1; ++t) {
#pragma GCC unroll 4
            for (std::int64_t v = 0; v < kVectors; ++v) {
                sum[v] += load(tile + t * kLanes + v * kVectorLanes);
            }
        }
    }
}

// The product sums of the kCount lags first_lag .. first_lag + kCount - 1, all
// at most T, over the centred tile: p[j] is the sum of c[e + k] * c[e] for
// e = 0 .. T - k - 1, ascending, with k = first_lag + j. Every e below T minus
// the block's last lag has a term in every lag of the block; the rest of each
// lag's range (fewer than kCount terms) follows in order after it.
template <int kCount>
void lag_block(const double* tile, std::int64_t frames, std::int64_t first_lag, Vec* p,
               Prefetcher& ahead) {
    Vec acc[static_cast<std::size_t>(kCount)][kVectors];
#pragma GCC unroll 16
    for (int j = 0; j < kCount; ++j) {
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < kVectors; ++v) acc[j][v] = broadcast(0.0);
    }
    const std::int64_t common = std::max<std::int64_t>(frames - (first_lag + kCount - 1), 0);
    for (std::int64_t e = 0; e < common; ++e) {
        ahead.step();
        const double* ce = tile + e * kLanes;
        const double* ck = tile + (e + first_lag) * kLanes;
        Vec c[kVectors];
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < kVectors; ++v) c[v] = load(ce + v * kVectorLanes);
#pragma GCC unroll 16
        for (int j = 0; j < kCount; ++j) {
#pragma GCC unroll 4
            for (std::int64_t v = 0; v < kVectors; ++v) {
                acc[j][v] += load(ck + j * kLanes + v * kVectorLanes) * c[v];
            }
        }
    }
#pragma GCC unroll 16
    for (int j = 0; j < kCount; ++j) {
        const std::int64_t lag = first_lag + j;
        for (std::int64_t e = common; e < frames - lag; ++e) {
#pragma GCC unroll 4
            for (std::int64_t v = 0; v < kVectors; ++v) {
                acc[j][v] += load(tile + (e + lag) * kLanes + v * kVectorLanes) *
                             load(tile + e * kLanes + v * kVectorLanes);
            }
        }
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < kVectors; ++v) p[j * kVectors + v] = acc[j][v];
    }
}

using LagBlock = void (*)(const double*, std::int64_t, std::int64_t, Vec*, Prefetcher&);

template <std::size_t... I>
constexpr std::array<LagBlock, sizeof...(I)> lag_blocks(std::index_sequence<I...>) {
    return {&lag_block<static_cast<int>(I) + 1>...};
}

// kLagBlocks[n - 1] handles a block of n lags.
constexpr auto kLagBlocks = lag_blocks(std::make_index_sequence<kLagBlock>{});

// Q of the `count` pixels whose traces start at `x`, written to out[0 .. count - 1].
void q_tile(const double* x, std::int64_t frames, std::int64_t first_lag, std::int64_t last_lag,
            std::int64_t count, double* tile, double* out, Prefetcher& ahead) {
    Vec mean[kVectors];
    load_tile(x, frames, count, tile, mean);
    const Vec length = broadcast(static_cast<double>(frames));
    for (std::int64_t v = 0; v < kVectors; ++v) mean[v] = mean[v] / length;

    Vec total[kVectors];
    for (std::int64_t v = 0; v < kVectors; ++v) total[v] = broadcast(0.0);
    for (std::int64_t t = 0; t < frames; ++t) {
        ahead.step();
#pragma GCC unroll 4
        for (std::int64_t v = 0; v < kVectors; ++v) {
            double* at = tile + t * kLanes + v * kVectorLanes;
            const Vec c = load(at) - mean[v];
            store(at, c);
            total[v] += c * c;
        }
    }

    // Lags ascending, a block at a time; each lane's sum over the lags takes its
    // terms in lag order across the blocks.
    Vec q_sum[kVectors];
    for (std::int64_t v = 0; v < kVectors; ++v) q_sum[v] = broadcast(0.0);
    Vec p[kLagBlock * kVectors];
    for (std::int64_t k0 = first_lag; k0 <= last_lag; k0 += kLagBlock) {
        const std::int64_t n = std::min<std::int64_t>(kLagBlock, last_lag - k0 + 1);
        kLagBlocks[static_cast<std::size_t>(n - 1)](tile, frames, k0, p, ahead);
        for (std::int64_t j = 0; j < n; ++j) {
            // The overlap length; 0 for lag T, whose term 0 / 0 is NaN.
            const Vec m = broadcast(static_cast<double>(frames - (k0 + j)));
            for (std::int64_t v = 0; v < kVectors; ++v) {
                const Vec r = p[j * kVectors + v] / total[v];
                q_sum[v] += (r * r) / m;
            }
        }
    }

    const double factor = static_cast<double>(frames + 2) * static_cast<double>(frames);
    for (std::int64_t l = 0; l < count; ++l) {
        const double t = total[l / kVectorLanes][l % kVectorLanes];
        // "Not greater than" catches a NaN total (a NaN or an infinity in the
        // trace) as well as a constant trace.
        out[l] = t > 0.0 ? q_sum[l / kVectorLanes][l % kVectorLanes] * factor : 0.0;
    }
}

}  // namespace

void ljung_box_q_band(const BandTask<double>& task) {
    if (task.width <= 0 || task.band.row_begin >= task.band.row_end) return;
    const std::int64_t frames = task.frames;
    // The band's pixels are consecutive in the movie and in the image.
    const std::int64_t begin = task.width * task.band.row_begin;
    const std::int64_t end = task.width * task.band.row_end;
    if (frames == 0) {
        std::fill(task.image_data + begin, task.image_data + end, 0.0);
        return;
    }
    // In 64 bits, n_exclude + 1 cannot overflow. Lags below 0 would read before
    // the trace (the binding refuses them), and are skipped. Lags above T have no
    // overlap and add -0.0, which changes no sum, so the loop ends after lag T.
    const std::int64_t first_lag = std::max<std::int64_t>(std::int64_t{task.n_exclude} + 1, 0);
    const std::int64_t last_lag = std::min<std::int64_t>(std::int64_t{task.max_lag}, frames);

    // One tile of kLanes traces, aligned to a cache line so no vector load
    // straddles two of them.
    constexpr std::size_t kAlign = 64;
    const auto doubles = static_cast<std::size_t>(kLanes * frames);
    std::unique_ptr<double[]> storage(new double[doubles + kAlign / sizeof(double)]());
    void* raw = storage.get();
    std::size_t space = (doubles + kAlign / sizeof(double)) * sizeof(double);
    auto* tile = static_cast<double*>(std::align(kAlign, doubles * sizeof(double), raw, space));

    for (std::int64_t first = begin; first < end; first += kLanes) {
        const std::int64_t count = std::min(kLanes, end - first);
        const std::int64_t next_end = std::min(first + count + kLanes, end);
        Prefetcher ahead{reinterpret_cast<const char*>(task.movie_data + frames * (first + count)),
                         reinterpret_cast<const char*>(task.movie_data + frames * next_end)};
        const double* x = task.movie_data + frames * first;
        q_tile(x, frames, first_lag, last_lag, count, tile, task.image_data + first, ahead);
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
