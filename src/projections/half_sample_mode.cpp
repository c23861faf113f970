#include "projections/half_sample_mode.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

namespace velto {

namespace {

constexpr std::uint64_t kExponentBits = 0x7FF0000000000000u;

// NaN, +inf and -inf are exactly the doubles whose exponent bits are all ones.
// Testing the bits keeps the check exact whatever the compiler assumes about
// floating-point comparisons.
bool is_finite_bits(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & kExponentBits) != kExponentBits;
}

// Collects the finite samples of one trace, widened to double, into `values`
// (emptied first) and sorts them ascending.
void gather_sorted(const float* trace, std::int64_t frames, std::vector<double>& values) {
    values.clear();
    for (std::int64_t t = 0; t < frames; ++t) {
        const double value = static_cast<double>(trace[t]);
        if (is_finite_bits(value)) {
            values.push_back(value);
        }
    }
    std::sort(values.begin(), values.end());
    // Equal doubles are bit-identical except for -0.0 and +0.0, which std::sort
    // may leave in any order. The search can return one of them as it stands
    // (a single value, the middle of three), so -0.0 goes first: the sign of a
    // zero result then depends only on the samples, not on their time order.
    const auto zeros = std::equal_range(values.begin(), values.end(), 0.0);
    std::partition(zeros.first, zeros.second, [](double zero) { return std::signbit(zero); });
}

}  // namespace

double half_sample_mode_sorted(const double* x, std::int64_t n) {
    if (n <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (n == 1) {
        return x[0];
    }
    std::int64_t start = 0;
    std::int64_t length = n;
    for (;;) {
        const double* run = x + start;
        if (length == 2) {
            return (run[0] + run[1]) * 0.5;
        }
        if (length == 3) {
            const double lower_gap = run[1] - run[0];
            const double upper_gap = run[2] - run[1];
            if (lower_gap < upper_gap) {
                return (run[0] + run[1]) * 0.5;
            }
            if (upper_gap < lower_gap) {
                return (run[1] + run[2]) * 0.5;
            }
            return run[1];
        }
        // length >= 4, so 2 <= half <= length - 2 and every pass shortens the run.
        const std::int64_t half = (length + 1) / 2;
        double best_width = std::numeric_limits<double>::infinity();
        std::int64_t best_start = 0;
        for (std::int64_t s = 0; s + half <= length; ++s) {
            const double width = run[s + half - 1] - run[s];
            // Strictly narrower only: ties keep the lowest start.
            if (width < best_width) {
                best_width = width;
                best_start = s;
            }
        }
        start += best_start;
        length = half;
    }
}

void half_sample_mode_band(const BandTask<float>& task) {
    std::vector<double> values;
    if (task.frames > 0) {
        values.reserve(static_cast<std::size_t>(task.frames));
    }
    for (std::int64_t i = task.band.row_begin; i < task.band.row_end; ++i) {
        for (std::int64_t j = 0; j < task.width; ++j) {
            const std::int64_t pixel = task.width * i + j;
            gather_sorted(task.movie_data + task.frames * pixel, task.frames, values);
            const double mode =
                half_sample_mode_sorted(values.data(), static_cast<std::int64_t>(values.size()));
            task.image_data[pixel] = static_cast<float>(mode);
        }
    }
}

}  // namespace velto
