// Reading a movie a block of pixels of one row at a time, whatever its layout,
// and splitting such blocks between workers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "projections/movie_view.hpp"
#include "projections/row_bands.hpp"

namespace velto {

// Pixels per block: a time-first movie is read one frame of the block at a
// time, 64 neighbouring samples per read instead of one.
constexpr std::int64_t kBlockPixels = 64;

// Traces of the pixels (i, j0 .. j0 + count) as contiguous doubles of Element.
// A time-last movie is read trace by trace; any other layout one frame of the
// block at a time into a time-major buffer of kBlockPixels * T doubles.
template <typename Element>
class BlockReader {
  public:
    // Blocks of up to `capacity` pixels.
    explicit BlockReader(const MovieView& movie, std::int64_t capacity = kBlockPixels)
        : movie_(movie),
          by_frame_(reads_by_frame(movie)),
          block_(by_frame_ ? static_cast<std::size_t>(capacity * movie.frames) : 0) {}

    // Whether blocks are read one frame at a time into a time-major buffer.
    static bool reads_by_frame(const MovieView& movie) {
        return std::llabs(movie.time_stride) > std::llabs(movie.col_stride);
    }
    bool by_frame() const { return by_frame_; }
    // The loaded block, time-major (sample t of pixel p at t * count + p), when
    // read by frame.
    const double* block() const { return block_.data(); }

    void load(std::int64_t i, std::int64_t j0, std::int64_t count) {
        i_ = i;
        j0_ = j0;
        count_ = count;
        if (by_frame_) {
            load_row_time_major<Element>(movie_, i, j0, count, 0, movie_.frames, block_.data(),
                                         count);
        }
    }

    // Trace of pixel j0 + p into out[0 .. T).
    void trace(std::int64_t p, double* out) const {
        if (!by_frame_) {
            load_trace<Element>(movie_, i_, j0_ + p, 0, movie_.frames, out);
            return;
        }
        for (std::int64_t t = 0; t < movie_.frames; ++t) {
            out[t] = block_[static_cast<std::size_t>(t * count_ + p)];
        }
    }

  private:
    const MovieView& movie_;
    bool by_frame_;
    std::vector<double> block_;
    std::int64_t i_ = 0;
    std::int64_t j0_ = 0;
    std::int64_t count_ = 0;
};

// Runs body(i, j0, count) for every block of up to kBlockPixels pixels of every
// row, the blocks split into contiguous ranges for `threads` workers. `make` is
// called once per worker to build its scratch, passed to body as its first
// argument. With `stop`, each worker looks at the request before every block and
// leaves the remaining blocks undone once it stands.
template <typename MakeScratch, typename Body>
void run_on_pixel_blocks(std::int64_t height, std::int64_t width, unsigned threads,
                         MakeScratch make, Body body, StopRequest* stop = nullptr) {
    const std::int64_t per_row = (width + kBlockPixels - 1) / kBlockPixels;
    struct Context {
        std::int64_t width;
        std::int64_t per_row;
        MakeScratch* make;
        Body* body;
        const StopRequest* stop;
    };
    const Context context{width, per_row, &make, &body, stop};
    detail::run_on_bands(
        plan_row_bands(height * per_row, threads),
        [](const void* raw, RowBand band) {
            const auto* ctx = static_cast<const Context*>(raw);
            auto scratch = (*ctx->make)();
            for (std::int64_t b = band.row_begin; b < band.row_end; ++b) {
                if (stop_requested(ctx->stop)) return;
                const std::int64_t i = b / ctx->per_row;
                const std::int64_t j0 = (b % ctx->per_row) * kBlockPixels;
                (*ctx->body)(scratch, i, j0, std::min(kBlockPixels, ctx->width - j0));
            }
        },
        &context, stop);
}

}  // namespace velto
