// The row-parallel pixel driver shared by the three movie projections.
//
// A movie is a C-contiguous (H, W, T) array: the trace of pixel (i, j) is the
// contiguous run of T elements at flat offset T * (W * i + j). The image is a
// C-contiguous (H, W) array with pixel (i, j) at flat index W * i + j. The image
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

// Everything one worker needs, passed by value. The two addresses are borrowed:
// the caller keeps both arrays alive until every worker has been joined.
template <typename Element>
struct BandTask {
    const Element* movie_data = nullptr;
    Element* image_data = nullptr;
    std::int64_t height = 0;  // H, image rows
    std::int64_t width = 0;   // W, image columns
    std::int64_t frames = 0;  // T, samples per trace
    // Kernel parameters; only the Ljung-Box kernel reads them.
    std::int32_t n_exclude = 0;
    std::int32_t max_lag = 0;
    RowBand band;
};

// The per-band computation of one movie function. It writes image element
// W * i + j exactly once for every row i of its band and every column j, and
// nothing outside its rows; it may read any part of the movie. It may throw
// (for instance std::bad_alloc for its scratch): the driver catches that on the
// worker thread and rethrows it on the calling thread after every join.
template <typename Element>
using BandKernel = void (*)(const BandTask<Element>&);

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

// Runs `kernel` over all rows of the movie described by `prototype` (its band
// is ignored), splitting them into bands for `reported_threads` threads.
template <typename Element>
void run_row_bands(const BandTask<Element>& prototype, BandKernel<Element> kernel,
                   unsigned reported_threads) {
    run_bands(prototype, kernel, prototype.height, reported_threads);
}

}  // namespace velto
