#include "projections/half_sample_mode.hpp"

#include <limits>

namespace velto {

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

}  // namespace velto
