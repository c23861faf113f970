// The straightforward half-sample-mode band kernel: every trace widened to
// double and sorted with std::sort. Built only into the test module, as the
// oracle the fast kernel is compared with on large movies and long traces.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "projections/half_sample_mode.hpp"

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
void gather_sorted(const MovieView& movie, std::int64_t i, std::int64_t j,
                   std::vector<double>& values) {
    values.clear();
    visit_samples<float>(movie, movie.offset(i, j, 0), movie.time_stride, movie.frames,
                         [&values](std::int64_t, double value) {
                             if (is_finite_bits(value)) {
                                 values.push_back(value);
                             }
                         });
    std::sort(values.begin(), values.end());
    // Equal doubles are bit-identical except for -0.0 and +0.0, which std::sort
    // may leave in any order. The search can return one of them as it stands
    // (a single value, the middle of three), so -0.0 goes first: the sign of a
    // zero result then depends only on the samples, not on their time order.
    const auto zeros = std::equal_range(values.begin(), values.end(), 0.0);
    std::partition(zeros.first, zeros.second, [](double zero) { return std::signbit(zero); });
}

}  // namespace

void half_sample_mode_view_reference(const MovieTask<float>& task) {
    const MovieView& movie = task.movie;
    std::vector<double> values;
    if (movie.frames > 0) {
        values.reserve(static_cast<std::size_t>(movie.frames));
    }
    for (std::int64_t i = task.band.row_begin; i < task.band.row_end; ++i) {
        for (std::int64_t j = 0; j < movie.width; ++j) {
            gather_sorted(movie, i, j, values);
            const double mode =
                half_sample_mode_sorted(values.data(), static_cast<std::int64_t>(values.size()));
            task.image_data[movie.width * i + j] = static_cast<float>(mode);
        }
    }
}

}  // namespace velto
