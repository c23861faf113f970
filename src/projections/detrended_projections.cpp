// Projections of a movie with its robust spline baseline taken off first. The
// detrended samples exist only in a small per-worker buffer at a time, laid out
// as the (H, W, T) movie the plain band kernels read, so each image has the bits
// of the plain image of the whole detrended movie.
#include <algorithm>
#include <cstring>
#include <vector>

#include "projections/ljung_box.hpp"
#include "projections/local_correlation.hpp"
#include "projections/pixel_blocks.hpp"
#include "projections/spline_baseline.hpp"

namespace velto {

namespace {

// Output rows per local-correlation block when whole rows fit the budget; the
// block also holds the row above and the row below, which the next block keeps
// instead of recomputing.
constexpr std::int64_t kBlockRows = 8;

// A worker's fit and its buffers: the lane buffer and one trace when traces
// are read one by one (time last), and the read block (plan.group traces).
struct Detrender {
    Detrender(const MovieView& movie, std::int64_t window, const DetrendPlan& plan)
        : reader(movie, plan.group),
          spline(movie.frames, window, best_isa(), plan.lanes),
          lanes(reader.by_frame() ? 0
                                  : static_cast<std::size_t>(plan.lanes + 1) *
                                        static_cast<std::size_t>(movie.frames)),
          group(plan.group) {}

    // Detrended traces of pixels (i, j0 .. j0 + count) into out (count * T),
    // d = Out(x - baseline) with x read as float64 and the baseline in double.
    template <typename Out>
    void detrend(const MovieView& movie, std::int64_t i, std::int64_t j0, std::int64_t count,
                 Out* out, const StopRequest* stop) {
        const int L = spline.lanes();
        const std::int64_t T = movie.frames;
        for (std::int64_t g0 = 0; g0 < count && !stop_requested(stop); g0 += group) {
            const std::int64_t n = std::min(group, count - g0);
            reader.load(i, j0 + g0, n);
            for (std::int64_t p0 = 0; p0 < n; p0 += L) {
                const int c = static_cast<int>(std::min<std::int64_t>(L, n - p0));
                const double* x = nullptr;
                std::int64_t stride = 0;
                if (reader.by_frame()) {
                    x = reader.block() + p0;
                    stride = n;
                } else {
                    double* trace = lanes.data() + L * T;
                    for (int l = 0; l < c; ++l) {
                        reader.trace(p0 + l, trace);
                        for (std::int64_t t = 0; t < T; ++t)
                            lanes[static_cast<std::size_t>(t * L + l)] = trace[t];
                    }
                    x = lanes.data();
                    stride = L;
                }
                spline.fit_lanes(x, stride, c);
                for (int l = 0; l < c; ++l) {
                    const double* b = spline.baseline(l);
                    Out* d = out + (g0 + p0 + l) * T;
                    for (std::int64_t t = 0; t < T; ++t) {
                        d[t] = static_cast<Out>(x[t * stride + l] - b[t * L]);
                    }
                }
            }
        }
    }

    BlockReader<double> reader;
    SplineBaseline spline;
    std::vector<double> lanes;
    std::int64_t group;
};

struct RowContext {
    const MovieView* movie;
    float* image;
    std::int64_t window;
    DetrendPlan plan;
    const StopRequest* stop;
};

// Whole rows: blocks of up to `block_rows` output rows with their halo rows.
void whole_rows(const RowContext& ctx, RowBand band, std::int64_t block_rows) {
    const MovieView& movie = *ctx.movie;
    const std::int64_t H = movie.height;
    const std::int64_t W = movie.width;
    const std::int64_t T = movie.frames;
    const auto row_size = static_cast<std::size_t>(W * T);
    Detrender detrender(movie, ctx.window, ctx.plan);
    std::vector<float> rows(row_size * static_cast<std::size_t>(block_rows + 2));

    std::int64_t kept_begin = 0;  // rows [kept_begin, kept_end) are detrended in `rows`
    std::int64_t kept_end = 0;
    for (std::int64_t o0 = band.row_begin; o0 < band.row_end; o0 += block_rows) {
        const std::int64_t o1 = std::min(o0 + block_rows, band.row_end);
        const std::int64_t first = std::max<std::int64_t>(o0 - 1, 0);
        const std::int64_t last = std::min(o1 + 1, H);
        std::int64_t have = 0;
        if (kept_end > first && kept_begin <= first) {
            have = kept_end - first;
            std::memmove(rows.data(),
                         rows.data() + static_cast<std::size_t>(first - kept_begin) * row_size,
                         static_cast<std::size_t>(have) * row_size * sizeof(float));
        }
        for (std::int64_t r = first + have; r < last; ++r) {
            detrender.detrend(movie, r, 0, W,
                              rows.data() + static_cast<std::size_t>(r - first) * row_size,
                              ctx.stop);
        }
        if (stop_requested(ctx.stop)) return;
        kept_begin = first;
        kept_end = last;

        MovieTask<float> task;
        task.movie = time_last_view<float>(rows.data(), last - first, W, T);
        task.image_data = ctx.image + W * first;
        task.band = RowBand{o0 - first, o1 - first};
        local_correlation_view_for(best_isa())(task);
    }
}

// Rows too long for the budget: one output row at a time, in tiles of
// `tile` output columns with their halo (each input pixel detrended up to
// three times per row, and again at tile edges).
void column_tiles(const RowContext& ctx, RowBand band, std::int64_t tile) {
    const MovieView& movie = *ctx.movie;
    const std::int64_t H = movie.height;
    const std::int64_t W = movie.width;
    const std::int64_t T = movie.frames;
    Detrender detrender(movie, ctx.window, ctx.plan);
    const auto in_cols = static_cast<std::size_t>(tile + 2);
    std::vector<float> rows(3 * in_cols * static_cast<std::size_t>(T));
    std::vector<float> out(3 * in_cols);
    for (std::int64_t i = band.row_begin; i < band.row_end; ++i) {
        const std::int64_t first = std::max<std::int64_t>(i - 1, 0);
        const std::int64_t last = std::min(i + 2, H);
        for (std::int64_t c0 = 0; c0 < W; c0 += tile) {
            const std::int64_t c1 = std::min(c0 + tile, W);
            const std::int64_t cf = std::max<std::int64_t>(c0 - 1, 0);
            const std::int64_t cl = std::min(c1 + 1, W);
            const std::int64_t width = cl - cf;
            for (std::int64_t r = first; r < last; ++r) {
                detrender.detrend(movie, r, cf, width,
                                  rows.data() + static_cast<std::size_t>((r - first) * width * T),
                                  ctx.stop);
            }
            if (stop_requested(ctx.stop)) return;
            MovieTask<float> task;
            task.movie = time_last_view<float>(rows.data(), last - first, width, T);
            task.image_data = out.data();
            task.band = RowBand{i - first, i - first + 1};
            local_correlation_view_for(best_isa())(task);
            const float* row = out.data() + (i - first) * width;
            std::copy(row + (c0 - cf), row + (c1 - cf), ctx.image + i * W + c0);
        }
    }
}

void local_correlation_rows(const void* raw, RowBand band) {
    const auto& ctx = *static_cast<const RowContext*>(raw);
    const std::int64_t W = ctx.movie->width;
    const std::int64_t budget =
        ctx.plan.output_bytes /
        static_cast<std::int64_t>(
            sizeof(float) * static_cast<std::size_t>(std::max<std::int64_t>(ctx.movie->frames, 1)));
    if (budget >= 3 * W) {
        whole_rows(ctx, band, std::clamp<std::int64_t>(budget / W - 2, 1, kBlockRows));
    } else {
        column_tiles(ctx, band, std::max<std::int64_t>(1, budget / 3 - 2));
    }
}

}  // namespace

void detrended_local_correlation(const MovieView& movie, float* image, std::int64_t window,
                                 unsigned threads, StopRequest* stop) {
    const RowContext context{
        &movie, image, window,
        plan_detrend(movie.frames, window, BlockReader<double>::reads_by_frame(movie),
                     sizeof(float)),
        stop};
    detail::run_on_bands(plan_row_bands(movie.height, threads), &local_correlation_rows, &context,
                         stop);
}

namespace {

struct LjungBoxScratch {
    Detrender detrender;
    std::vector<double> block;  // detrended traces of up to `group` pixels, (1, n, T)
};

}  // namespace

void detrended_ljung_box_q(const MovieView& movie, double* image, std::int64_t window,
                           std::int32_t n_exclude, std::int32_t max_lag, unsigned threads,
                           StopRequest* stop) {
    const std::int64_t T = movie.frames;
    const DetrendPlan plan =
        plan_detrend(T, window, BlockReader<double>::reads_by_frame(movie), sizeof(double));
    run_on_pixel_blocks(
        movie.height, movie.width, threads,
        [&] {
            return LjungBoxScratch{Detrender(movie, window, plan),
                                   std::vector<double>(static_cast<std::size_t>(plan.group * T))};
        },
        [&](LjungBoxScratch& s, std::int64_t i, std::int64_t j0, std::int64_t count) {
            for (std::int64_t p0 = 0; p0 < count; p0 += plan.group) {
                const std::int64_t n = std::min(plan.group, count - p0);
                s.detrender.detrend(movie, i, j0 + p0, n, s.block.data(), stop);
                MovieTask<double> task;
                task.movie = time_last_view<double>(s.block.data(), 1, n, T);
                task.image_data = image + i * movie.width + j0 + p0;
                task.n_exclude = n_exclude;
                task.max_lag = max_lag;
                task.band = RowBand{0, 1};
                ljung_box_q_view_for(best_isa())(task);
            }
        },
        stop);
}

DetrendPlan plan_detrend(std::int64_t frames, std::int64_t window, bool by_frame,
                         std::int64_t output_size) {
    const std::int64_t T = std::max<std::int64_t>(frames, 1);
    const auto budget = static_cast<std::int64_t>(kDetrendScratchBytes);
    DetrendPlan plan{};
    const int preferred = SplineBaseline::preferred_lanes(best_isa());
    for (const int lanes : {preferred, SplineBaseline::kLanes}) {
        const std::int64_t spline = SplineBaseline::scratch_doubles(frames, window, lanes);
        for (std::int64_t group = kBlockPixels; group >= lanes; group -= lanes) {
            plan.lanes = lanes;
            plan.group = group;
            plan.fixed_doubles = spline + (by_frame ? group * T : (lanes + 1) * T);
            // The Q holds one detrended double per read sample; the local
            // correlation takes what is left, 3 x 3 traces of floats at least.
            plan.output_bytes =
                output_size == 8 ? group * T * 8
                                 : std::max(9 * T * output_size, budget - plan.fixed_doubles * 8);
            if (plan.total_bytes() <= budget) return plan;
        }
    }
    return plan;  // the smallest: 4 lanes, 4 pixels
}

void spline_baseline_traces(const double* traces, double* baselines, std::int64_t count,
                            std::int64_t frames, std::int64_t window, Isa isa, int lanes) {
    SplineBaseline spline(frames, window, isa, lanes);
    const int L = spline.lanes();
    std::vector<double> interleaved(static_cast<std::size_t>(L * frames));
    for (std::int64_t p0 = 0; p0 < count; p0 += L) {
        const int c = static_cast<int>(std::min<std::int64_t>(L, count - p0));
        for (int l = 0; l < c; ++l) {
            const double* x = traces + (p0 + l) * frames;
            for (std::int64_t t = 0; t < frames; ++t)
                interleaved[static_cast<std::size_t>(t * L + l)] = x[t];
        }
        spline.fit_lanes(interleaved.data(), L, c);
        for (int l = 0; l < c; ++l) {
            const double* b = spline.baseline(l);
            double* out = baselines + (p0 + l) * frames;
            for (std::int64_t t = 0; t < frames; ++t) out[t] = b[t * L];
        }
    }
}

}  // namespace velto
