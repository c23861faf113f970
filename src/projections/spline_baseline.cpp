#include "projections/spline_baseline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto {

namespace {

// Median of |difference of two independent N(0, s^2)| over s: 0.6745 sqrt(2).
constexpr double kMedianDiff = 0.6744897501960817 * 1.4142135623730951;
// Mean of |difference| over s: 2 / sqrt(pi).
constexpr double kMeanDiff = 1.1283791670955126;

// Moves the values of v[0 .. m) that `wanted` holds for to its front, in
// order, without a branch per value; returns how many there are.
template <class Wanted>
std::int64_t keep(double* v, std::int64_t m, Wanted wanted) {
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const double x = v[i];
        v[j] = x;
        j += wanted(x) ? 1 : 0;
    }
    return j;
}

// Median of v[0 .. n), n >= 1, no NaN, overwriting v: the middle value, or the
// mean of the two middle values. A selection by branch-free passes (count
// below and equal to a median-of-three pivot, then keep the side that holds the
// wanted rank), fast on absolute differences of integer samples, which repeat a
// few values many times. Past 2 log2(n) + 8 rounds the candidates are sorted.
// Any selection yields the same values.
double median_of(double* v, std::int64_t n) {
    const std::int64_t half = n / 2;
    std::int64_t m = n;     // candidates v[0 .. m)
    std::int64_t k = half;  // the wanted rank among them
    double below = 0.0;     // the largest value dropped below the candidates
    int rounds = 8;
    for (std::int64_t size = n; size > 1; size /= 2) rounds += 2;
    for (;;) {
        if (rounds-- == 0) {
            std::sort(v, v + m);
            const double upper = v[k];
            if (n % 2 == 1) return upper;
            return 0.5 * ((k > 0 ? v[k - 1] : below) + upper);
        }
        const double a = v[0];
        const double b = v[m / 2];
        const double c = v[m - 1];
        const double pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
        std::int64_t less = 0;
        std::int64_t equal = 0;
        for (std::int64_t i = 0; i < m; ++i) {
            less += v[i] < pivot ? 1 : 0;
            equal += v[i] == pivot ? 1 : 0;
        }
        if (k < less) {
            m = keep(v, m, [pivot](double x) { return x < pivot; });
        } else if (k < less + equal) {
            const double upper = pivot;
            if (n % 2 == 1) return upper;
            double lower = k > less ? pivot : below;
            if (k == less && less > 0) {
                lower = -std::numeric_limits<double>::infinity();
                for (std::int64_t i = 0; i < m; ++i) {
                    const double x = v[i];
                    lower = x < pivot && x > lower ? x : lower;
                }
            }
            return 0.5 * (lower + upper);
        } else {
            m = keep(v, m, [pivot](double x) { return pivot < x; });
            k -= less + equal;
            below = pivot;  // every dropped value is at most the pivot, which is one of them
        }
    }
}

}  // namespace

namespace {

std::int64_t intervals_of(std::int64_t frames, std::int64_t window) {
    // ceil((T - 1) / W) in integers, at least 1.
    if (frames <= 1) return 1;
    return std::max<std::int64_t>(1, (frames - 1 + window - 1) / window);
}

}  // namespace

SplineBaseline::SplineBaseline(std::int64_t frames, std::int64_t window, Isa isa, int lanes)
    : isa_(isa),
      lanes_(lanes == kMaxLanes || (lanes == 0 && preferred_lanes(isa) == kMaxLanes) ? kMaxLanes
                                                                                     : kLanes),
      frames_(frames),
      intervals_(intervals_of(frames, window)) {
    const std::int64_t T = frames;
    const std::int64_t m = intervals_;
    const auto t_count = static_cast<std::size_t>(std::max<std::int64_t>(T, 0));
    basis_.resize(4 * t_count);
    base_.resize(static_cast<std::size_t>(lanes_) * t_count);
    scratch_.resize(t_count);
    start_.assign(static_cast<std::size_t>(m + 1), T);
    start_[0] = 0;
    std::int64_t next = 1;  // the next interval whose first frame is still unknown
    for (std::int64_t t = 0; t < T; ++t) {
        double u = 0.0;
        if (T > 1) u = static_cast<double>(t) * static_cast<double>(m) / static_cast<double>(T - 1);
        std::int64_t k = static_cast<std::int64_t>(std::floor(u));
        k = std::min(k, m - 1);
        const double f = u - static_cast<double>(k);
        const double g = 1.0 - f;
        const double f2 = f * f;
        const double f3 = f2 * f;
        double* b = basis_.data() + 4 * t;
        b[0] = g * g * g / 6.0;
        b[1] = ((3.0 * f3 - 6.0 * f2) + 4.0) / 6.0;
        b[2] = (((-3.0 * f3 + 3.0 * f2) + 3.0 * f) + 1.0) / 6.0;
        b[3] = f3 / 6.0;
        // k never decreases with t: interval k starts at the first frame in it
        // (an interval without frames starts where the next one does).
        while (next <= k) start_[static_cast<std::size_t>(next++)] = t;
    }
}

std::int64_t SplineBaseline::scratch_doubles(std::int64_t frames, std::int64_t window, int lanes) {
    const std::int64_t T = std::max<std::int64_t>(frames, 0);
    const std::int64_t coefficients = intervals_of(frames, window) + 3;
    // basis, lane baselines, one lane's differences; start_; the normal
    // equations of the refits (6 vectors of `lanes` per coefficient).
    return 4 * T + lanes * T + T + (coefficients + 1) + 6 * lanes * coefficients;
}

void SplineBaseline::fit_lanes(const double* x, std::int64_t stride, int count) {
    const std::int64_t T = frames_;
    if (T == 0) return;
    double scale[kMaxLanes] = {};
    bool empty[kMaxLanes] = {};
    for (int l = 0; l < count; ++l) {
        std::int64_t finite = 0;
        for (std::int64_t t = 0; t < T; ++t) finite += std::isfinite(x[t * stride + l]) ? 1 : 0;
        empty[l] = finite == 0;
        // Noise scale from first differences of finite neighbours: slow drift
        // and sparse transients barely move their median.
        std::int64_t n = 0;
        double* diffs = scratch_.data();
        for (std::int64_t t = 0; t + 1 < T; ++t) {
            const double a = x[t * stride + l];
            const double b = x[(t + 1) * stride + l];
            if (std::isfinite(a) && std::isfinite(b)) diffs[n++] = std::fabs(b - a);
        }
        if (n > 0) {
            double mean = 0.0;
            for (std::int64_t i = 0; i < n; ++i) mean += diffs[i];
            mean = mean / static_cast<double>(n);
            scale[l] = median_of(diffs, n) / kMedianDiff;
            if (scale[l] == 0.0) scale[l] = mean / kMeanDiff;
        }
    }
    const SplineLanesTask task{
        x, stride, count, T, intervals_, start_.data(), basis_.data(), scale, base_.data(), lanes_};
    spline_fit_lanes_for(isa_)(task);
    for (int l = 0; l < count; ++l) {
        if (!empty[l]) continue;
        for (std::int64_t t = 0; t < T; ++t) {
            base_[static_cast<std::size_t>(t * lanes_ + l)] =
                std::numeric_limits<double>::quiet_NaN();
        }
    }
}

void SplineBaseline::fit(const double* x, double* baseline) {
    fit_lanes(x, 1, 1);
    for (std::int64_t t = 0; t < frames_; ++t) {
        baseline[t] = base_[static_cast<std::size_t>(t * lanes_)];
    }
}

}  // namespace velto
