#include "projections/summary_images.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace velto {

// One fast variant per instruction set, from summary_images_strips.cpp.
namespace baseline {
void summary_images_band(const SummaryRequest&, RowBand, std::int64_t*);
}
namespace avx2 {
void summary_images_band(const SummaryRequest&, RowBand, std::int64_t*);
}
namespace avx512 {
void summary_images_band(const SummaryRequest&, RowBand, std::int64_t*);
}

SummaryBandKernel summary_images_band_for(Isa isa) {
    return for_isa<SummaryBandKernel>(isa, &baseline::summary_images_band,
                                      &avx2::summary_images_band, &avx512::summary_images_band);
}

std::int64_t summary_images(const SummaryRequest& request, unsigned threads) {
    return summary_images_with(request, threads, summary_images_band_for(best_isa()));
}

std::int64_t summary_images_with(const SummaryRequest& request, unsigned threads,
                                 SummaryBandKernel kernel, StopRequest* stop) {
    const auto bands = plan_row_bands(request.movie.height, threads);
    // One count slot per band, at its first row: written only by that band's
    // worker and read after the joins.
    std::vector<std::int64_t> counts(
        bands.empty() ? 0 : static_cast<std::size_t>(request.movie.height), 0);
    struct Context {
        const SummaryRequest* request;
        SummaryBandKernel kernel;
        std::int64_t* counts;
        const StopRequest* stop;
    };
    const Context context{&request, kernel, counts.data(), stop};
    detail::run_on_bands(
        bands,
        [](const void* raw, RowBand band) {
            const auto* ctx = static_cast<const Context*>(raw);
            const MovieView& movie = ctx->request->movie;
            run_in_pieces(band, movie.width * movie.frames, ctx->stop, [&](RowBand rows) {
                std::int64_t read = 0;
                ctx->kernel(*ctx->request, rows, &read);
                ctx->counts[band.row_begin] += read;
            });
        },
        &context, stop);
    std::int64_t total = 0;
    for (const std::int64_t count : counts) total += count;
    return total;
}

namespace {

// The bits of a double >= +0.0 (or +inf), which order as the values do.
inline std::uint64_t step_key(double step) {
    std::uint64_t key;
    std::memcpy(&key, &step, sizeof key);
    return key;
}

inline double key_step(std::uint64_t key) {
    double step;
    std::memcpy(&step, &key, sizeof step);
    return step;
}

// The key of rank r (0-based, ascending) of the n steps, by most-significant-
// digit radix selection on their keys (copied to `keys`): each round counts
// the 8 bits below the prefix that all the remaining keys share and keeps, in
// place, the keys of the digit holding rank r, until they are all equal.
// Branch-free passes; at most 8 rounds.
std::uint64_t select_key(const double* steps, std::int64_t n, std::int64_t r, std::uint64_t* keys) {
    std::uint64_t low = ~std::uint64_t{0};
    std::uint64_t high = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t key = step_key(steps[i]);
        keys[i] = key;
        low = std::min(low, key);
        high = std::max(high, key);
    }
    while (low != high) {
        const int top = 63 - __builtin_clzll(low ^ high);  // highest differing bit
        const int shift = std::max(top - 7, 0);
        // Four tables, so that runs of one digit do not wait on each other's
        // increments.
        std::uint32_t tables[4][256] = {};
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (int k = 0; k < 4; ++k) ++tables[k][(keys[i + k] >> shift) & 255];
        }
        for (; i < n; ++i) ++tables[0][(keys[i] >> shift) & 255];
        std::int64_t digit = 0;
        for (;; ++digit) {
            const std::int64_t in_digit = std::int64_t{tables[0][digit]} + tables[1][digit] +
                                          tables[2][digit] + tables[3][digit];
            if (r < in_digit) break;
            r -= in_digit;
        }
        const auto wanted = static_cast<std::uint64_t>(digit);
        std::int64_t kept = 0;
        low = ~std::uint64_t{0};
        high = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const std::uint64_t key = keys[j];
            // All ones for a kept key, else zero: no branch on the data.
            const std::uint64_t keep = std::uint64_t{0} - (((key >> shift) & 255) == wanted);
            keys[kept] = key;  // kept <= j: in place
            kept += static_cast<std::int64_t>(keep & 1);
            low = std::min(low, (key & keep) | (low & ~keep));
            high = std::max(high, key & keep);
        }
        n = kept;
    }
    return low;
}

}  // namespace

double peak_to_noise_ratio(double peak, std::int64_t valid, double median, float baseline) {
    // sqrt(2) * Phi^-1(3/4): the median of |a - b| for two independent normal
    // draws of standard deviation 1.
    constexpr double kDifferenceMadPerSigma = 1.4142135623730951 * 0.6744897501960817;
    if (!(peak > -std::numeric_limits<double>::infinity())) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (valid <= 0) return 0.0;
    const double noise = median / kDifferenceMadPerSigma;
    if (!(noise > 0.0)) return 0.0;
    return (peak - static_cast<double>(baseline)) / noise;
}

double peak_to_noise_from_steps(const double* steps, std::int64_t count, std::int64_t valid,
                                double peak, float baseline, std::uint64_t* scratch) {
    if (!(peak > -std::numeric_limits<double>::infinity()) || valid <= 0) {
        return peak_to_noise_ratio(peak, valid, 0.0, baseline);
    }
    // The median of the valid steps, which rank before the +inf ones: the keys
    // of ranks h (and h - 1 for an even count), values only, whatever the order.
    const std::int64_t h = valid / 2;
    const std::uint64_t upper = select_key(steps, count, h, scratch);
    double median = key_step(upper);
    if (valid % 2 == 0) {
        // Rank h - 1: the largest key below `upper`, or `upper` itself when
        // fewer than h keys lie below it.
        std::int64_t below = 0;
        std::uint64_t lower = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::uint64_t key = step_key(steps[i]);
            const bool under = key < upper;
            below += under ? 1 : 0;
            lower = std::max(lower, under ? key : lower);
        }
        median = ((below < h ? median : key_step(lower)) + median) * 0.5;
    }
    return peak_to_noise_ratio(peak, valid, median, baseline);
}

}  // namespace velto
