#include <cmath>
#include <cstddef>
#include <vector>

#include "projections/local_correlation.hpp"

namespace velto {

namespace {

// Pixel (i, j)'s correlation; `own` holds its trace, `neighbour` is room for
// one more trace and `mean` receives the neighbour mean (T doubles each).
double correlate_pixel(const MovieView& movie, std::int64_t i, std::int64_t j, const double* own,
                       double* neighbour, double* mean) {
    const std::int64_t frames = movie.frames;
    const auto n = static_cast<std::size_t>(frames);
    for (std::size_t t = 0; t < n; ++t) {
        mean[t] = 0.0;
    }
    int neighbours = 0;
    for (std::int64_t dr = -1; dr <= 1; ++dr) {
        const std::int64_t row = i + dr;
        if (row < 0 || row >= movie.height) continue;
        for (std::int64_t dc = -1; dc <= 1; ++dc) {
            const std::int64_t col = j + dc;
            if ((dr == 0 && dc == 0) || col < 0 || col >= movie.width) continue;
            load_trace<float>(movie, row, col, 0, frames, neighbour);
            for (std::size_t t = 0; t < n; ++t) {
                mean[t] += neighbour[t];
            }
            ++neighbours;
        }
    }
    if (neighbours == 0) {
        return 0.0;
    }
    // A true division by the count, not a multiplication by its reciprocal:
    // 1/5 and 1/3 are inexact, and the product would differ in the last bit.
    const double count = static_cast<double>(neighbours);
    for (std::size_t t = 0; t < n; ++t) {
        mean[t] /= count;
    }

    double sum_x = 0.0;
    double sum_y = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        sum_x += own[t];
        sum_y += mean[t];
    }
    const double mean_x = sum_x / static_cast<double>(frames);
    const double mean_y = sum_y / static_cast<double>(frames);

    // Two-pass form: centred products, never expanded into raw moments.
    double sxy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double dx = own[t] - mean_x;
        const double dy = mean[t] - mean_y;
        sxy += dy * dx;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double denominator = std::sqrt(syy * sxx);
    // NaN fails the test too, so any non-finite input ends as 0.
    return denominator > 0.0 ? sxy / denominator : 0.0;
}

}  // namespace

void local_correlation_view_reference(const MovieTask<float>& task) {
    const MovieView& movie = task.movie;
    const auto n = static_cast<std::size_t>(movie.frames);
    std::vector<double> own(n);
    std::vector<double> neighbour(n);
    std::vector<double> neighbour_mean(n);
    for (std::int64_t i = task.band.row_begin; i < task.band.row_end; ++i) {
        for (std::int64_t j = 0; j < movie.width; ++j) {
            load_trace<float>(movie, i, j, 0, movie.frames, own.data());
            const double r =
                correlate_pixel(movie, i, j, own.data(), neighbour.data(), neighbour_mean.data());
            task.image_data[movie.width * i + j] = static_cast<float>(r);
        }
    }
}

}  // namespace velto
