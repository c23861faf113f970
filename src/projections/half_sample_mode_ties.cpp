// The halving search with the `middle` tie rule. On integer data many windows
// often share the narrowest width; keeping the lowest of them pulls the estimate
// down by up to half the spread of the plateau, keeping the middle one does not.
#include <cstdint>
#include <limits>

#include "projections/half_sample_mode.hpp"
#include "projections/running_half_sample_mode.hpp"

namespace velto {

double half_sample_mode_sorted_middle(const double* x, std::int64_t n) {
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
        const std::int64_t half = (length + 1) / 2;
        const std::int64_t last = length - half;  // the topmost start
        // Widths are finite and never -0.0 (x - x is +0.0), so == finds exactly
        // the windows as narrow as the narrowest.
        double best_width = std::numeric_limits<double>::infinity();
        std::int64_t ties = 0;
        for (std::int64_t s = 0; s <= last; ++s) {
            const double width = run[s + half - 1] - run[s];
            if (width < best_width) {
                best_width = width;
                ties = 1;
            } else if (width == best_width) {
                ++ties;
            }
        }
        std::int64_t wanted = (ties - 1) / 2;  // lower middle of an even count
        std::int64_t chosen = 0;
        for (std::int64_t s = 0; s <= last; ++s) {
            if (run[s + half - 1] - run[s] == best_width) {
                if (wanted == 0) {
                    chosen = s;
                    break;
                }
                --wanted;
            }
        }
        start += chosen;
        length = half;
    }
}

// One gather per instruction set, from half_sample_mode_search.cpp.
namespace baseline {
std::int64_t gather_present(const std::uint64_t* present, std::int64_t words, const float* ranked,
                            float* out);
}  // namespace baseline
namespace avx2 {
std::int64_t gather_present(const std::uint64_t* present, std::int64_t words, const float* ranked,
                            float* out);
}  // namespace avx2
namespace avx512 {
std::int64_t gather_present(const std::uint64_t* present, std::int64_t words, const float* ranked,
                            float* out);
}  // namespace avx512

SortedSearch sorted_search_for(Isa isa) {
    return half_sample_mode_sorted_f32_for(isa);
}

PresentGather present_gather_for(Isa isa) {
    return for_isa<PresentGather>(isa, &baseline::gather_present, &avx2::gather_present,
                                  &avx512::gather_present);
}

double half_sample_mode_sorted_ties(const double* x, std::int64_t n, TieRule ties) {
    return ties == TieRule::middle ? half_sample_mode_sorted_middle(x, n)
                                   : half_sample_mode_sorted(x, n);
}

}  // namespace velto
