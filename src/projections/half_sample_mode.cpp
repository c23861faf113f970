#include "projections/half_sample_mode.hpp"

#include <limits>

namespace velto {

double half_sample_mode_sorted_ties(const double* x, std::int64_t n, TieRule ties) {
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
        std::int64_t tied = 0;  // windows as narrow as the narrowest so far
        for (std::int64_t s = 0; s + half <= length; ++s) {
            const double width = run[s + half - 1] - run[s];
            // Strictly narrower only: best_start is the lowest start of its width.
            if (width < best_width) {
                best_width = width;
                best_start = s;
                tied = 1;
            } else if (width == best_width) {
                ++tied;
            }
        }
        if (ties == TieRule::middle) {
            // Widths are finite and never -0.0 (x - x is +0.0), so == finds exactly
            // the windows as narrow as the narrowest; the lower middle of an even count.
            for (std::int64_t wanted = (tied - 1) / 2, s = best_start;; ++s) {
                if (run[s + half - 1] - run[s] == best_width && wanted-- == 0) {
                    best_start = s;
                    break;
                }
            }
        }
        start += best_start;
        length = half;
    }
}

double half_sample_mode_sorted(const double* x, std::int64_t n) {
    return half_sample_mode_sorted_ties(x, n, TieRule::lowest);
}

}  // namespace velto
