// The row-parallel pixel driver shared by the movie projections.
//
// The image is a C-contiguous (H, W) array with pixel (i, j) at flat index
// W * i + j; the movie is read through a MovieView (movie_view.hpp). The image
// rows are split into contiguous bands and each non-empty band runs on a worker
// thread of its own. Nothing here knows about Python.
//
// Extents, offsets and image indices are 64-bit throughout, so movies with an
// extent above 2^31 - 1 or images of 2^31 pixels or more are computed correctly
// instead of being truncated.
#pragma once

#include <cstdint>
#include <vector>

namespace velto {

// Half-open range of image rows [row_begin, row_end) handled by one worker.
struct RowBand {
    std::int64_t row_begin = 0;
    std::int64_t row_end = 0;
};

// The bands for a movie of `height` rows on a machine reporting
// `reported_threads` hardware threads (0 counts as 1): N = min(threads, H)
// bands of height ceil(H / N), the last one possibly shorter, empty bands
// dropped. H = 0 gives no bands. Pure, so it can be tested on its own.
std::vector<RowBand> plan_row_bands(std::int64_t height, unsigned reported_threads);

namespace detail {
using BandBody = void (*)(const void* context, RowBand band);

// Runs `body(context, band)` for every band, one std::thread per band, started
// in order and joined in order. If a thread cannot be started, or a body throws,
// every thread already started is still joined before the first failure is
// rethrown; no thread outlives the call and std::terminate is never reached.
void run_on_bands(const std::vector<RowBand>& bands, BandBody body, const void* context);
}  // namespace detail

// Runs `kernel` on a copy of `prototype` for every band of `height` rows split for
// `threads` workers, each copy's `band` field set to its rows. Every started
// thread is joined before this returns or throws.
template <typename Task>
void run_bands(const Task& prototype, void (*kernel)(const Task&), std::int64_t height,
               unsigned threads) {
    struct Context {
        const Task* prototype;
        void (*kernel)(const Task&);
    };
    const Context context{&prototype, kernel};
    const auto bands = plan_row_bands(height, threads);
    detail::run_on_bands(
        bands,
        [](const void* raw, RowBand band) {
            const auto* ctx = static_cast<const Context*>(raw);
            Task task = *ctx->prototype;
            task.band = band;
            ctx->kernel(task);
        },
        &context);
}

}  // namespace velto
