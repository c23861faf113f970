// Robust regression-spline baseline of a trace: the slow part of a recording
// (drift, bleaching), fitted so that its own error is far too small and too
// smooth to show as short-lag correlation, and so that calcium transients do
// not pull it up.
#pragma once

#include <cstdint>
#include <vector>

#include "projections/isa.hpp"
#include "projections/movie_view.hpp"
#include "projections/row_bands.hpp"

namespace velto {

// The refits of up to `lanes` (4 or 8) traces side by side (spline_baseline_lanes.cpp,
// compiled once per instruction set; every variant gives the same bits). The
// caller has the basis (per frame: its four B-spline values, per knot interval:
// its first frame) and each lane's noise scale; the kernel writes the plain fit
// of every lane to base[t * lanes + l], then refits the lanes whose scale is
// positive and finite, as the contract below says. Lanes from
// `count` on read zeros.
struct SplineLanesTask {
    const double* x;  // lane l's sample t at x[t * stride + l], l < count
    std::int64_t stride;
    int count;
    std::int64_t frames;
    std::int64_t intervals;
    const std::int64_t* start;  // intervals + 1 entries
    const double* basis;        // 4 per frame
    const double* scale;        // `lanes` of them
    double* base;               // `lanes` per frame
    int lanes;
};

VELTO_ISA_VARIANTS(spline_fit_lanes, void(const SplineLanesTask&))

// Contract. For a trace x[0 .. T) of doubles and a window W >= 1 (frames):
//  - basis: cubic B-splines on uniform knots over [0, T - 1], m = max(1,
//    ceil((T - 1) / W)) intervals (knots at most W frames apart), m + 3
//    coefficients; frame t sits at u = t * m / (T - 1) (u = 0 when T = 1);
//  - fit: weighted least squares plus a small second-difference penalty
//    (kPenalty, so a stretch without weight is bridged by a straight line) and
//    a tiny ridge (kRidge, so the system is always definite), solved by banded
//    Cholesky; non-finite samples have weight 0;
//  - robustness: the noise scale s is the median absolute first difference
//    over finite neighbours divided by 0.6745 sqrt(2) (the mean absolute
//    difference times sqrt(pi) / 2 if that median is 0); then up to
//    kHuberRounds refits with Huber weights (k = 1.345 s), then up to
//    kBiweightRounds with Tukey's biweight (c = 4.685 s), each on the residuals
//    of the previous fit. Each of the two phases ends early after the first
//    refit that moves no baseline sample by more than kTolerance * s (the
//    largest move is max over t of |new - old|, a NaN move never counts as
//    large: `if (largest < move) largest = move`). s = 0 keeps the plain
//    least-squares fit;
//  - baseline[t] = sum of the four B-spline values at t times their
//    coefficients; all NaN when the trace has no finite sample.
// Every sum runs in ascending index order in double; no contraction. The
// result depends on x and W only: 4 or 8 traces (lanes()) are fitted side by
// side, one per vector lane, each lane doing exactly the operations of a lone
// fit (a lane that has stopped keeps its baseline while the others go on), so
// neither the lane count nor the instruction set changes a bit.
class SplineBaseline {
  public:
    static constexpr double kPenalty = 1e-3;
    static constexpr double kRidge = 1e-9;
    static constexpr int kHuberRounds = 4;
    static constexpr int kBiweightRounds = 6;
    static constexpr double kTolerance = 0.01;
    static constexpr int kLanes = 4;     // the fewest lanes
    static constexpr int kMaxLanes = 8;  // the most (one AVX-512 register)
    static constexpr double kHuberK = 1.345;
    static constexpr double kBiweightC = 4.685;

    // Allocates everything fit() needs, once per worker: scratch_doubles(T, W,
    // lanes). `isa` chooses the compiled variant of the refits, `lanes` (4 or
    // 8; 0: preferred_lanes(isa)) how many traces go side by side (the tests
    // try each).
    SplineBaseline(std::int64_t frames, std::int64_t window, Isa isa = best_isa(), int lanes = 0);

    // 8 where a register holds 8 doubles, else 4.
    static int preferred_lanes(Isa isa) { return isa == Isa::avx512 ? kMaxLanes : kLanes; }

    // The doubles a SplineBaseline of `frames` frames, window W and `lanes`
    // lanes holds, with the scratch of its refits (8-byte counters counted as
    // doubles).
    static std::int64_t scratch_doubles(std::int64_t frames, std::int64_t window, int lanes);

    int lanes() const { return lanes_; }

    // Fits `count` (1 .. lanes()) traces at once: trace l's sample t is
    // x[t * stride + l]. Their baselines are then baseline(l)[t * lanes()].
    void fit_lanes(const double* x, std::int64_t stride, int count);
    const double* baseline(int lane) const { return base_.data() + lane; }

    // Writes the baseline of x[0 .. T) to baseline[0 .. T) (may alias nothing).
    void fit(const double* x, double* baseline);

    std::int64_t frames() const { return frames_; }

  private:
    Isa isa_;
    int lanes_;
    std::int64_t frames_;
    std::int64_t intervals_;
    std::vector<std::int64_t> start_;  // per knot interval: its first frame; m + 1 entries
    std::vector<double> basis_;        // per frame: its four B-spline values
    std::vector<double> base_;         // per frame: kLanes baselines
    std::vector<double> scratch_;      // T doubles: one lane's absolute differences
};

// Detrend scratch per worker, in bytes, whatever the layout: at T = 1e5 (and a
// window of 16 frames or more) every detrended kernel stays within it.
constexpr std::size_t kDetrendScratchBytes = std::size_t{16} << 20;

// How a worker of a detrended kernel splits its scratch for traces of T frames.
struct DetrendPlan {
    int lanes;                   // traces fitted side by side
    std::int64_t group;          // pixels read and detrended at once (a multiple of lanes)
    std::int64_t fixed_doubles;  // the fit, the lane buffer and the read block
    std::int64_t output_bytes;   // left for the detrended samples (at least `group` traces
                                 // of doubles, or 9 traces of floats)
    std::int64_t total_bytes() const { return fixed_doubles * 8 + output_bytes; }
};

// The plan for a movie of `frames` frames and a window W; `by_frame`: read one frame of a
// block at a time (time is not the fastest axis); `output_size`: bytes per
// detrended sample (8 for the Ljung-Box Q, 4 for the local correlation).
// Eight lanes where the processor prefers them and they fit, else four.
DetrendPlan plan_detrend(std::int64_t frames, std::int64_t window, bool by_frame,
                         std::int64_t output_size);

// Local-correlation image of d = float32(x - baseline), x read as float64,
// baseline from SplineBaseline(T, window): the bits of the plain image
// of that float32 movie. Whole rows are detrended a block at a time (up to 8
// output rows and the row above and below) while they fit the budget; longer
// rows go one output row at a time in column tiles.
void detrended_local_correlation(const MovieView& movie, float* image, std::int64_t window,
                                 unsigned threads, StopRequest* stop = nullptr);

// Ljung-Box Q image of d = x - baseline with x read as float64: the bits of the
// plain image of that float64 movie, detrended plan_detrend(T, W, ., 8).group
// pixels at a time per worker.
void detrended_ljung_box_q(const MovieView& movie, double* image, std::int64_t window,
                           std::int32_t n_exclude, std::int32_t max_lag, unsigned threads,
                           StopRequest* stop = nullptr);

// Baselines of `count` contiguous traces of `frames` doubles, on the calling
// thread, by the refits compiled for `isa`, `lanes` side by side (0: preferred).
void spline_baseline_traces(const double* traces, double* baselines, std::int64_t count,
                            std::int64_t frames, std::int64_t window, Isa isa = best_isa(),
                            int lanes = 0);

}  // namespace velto
