// The summary-images band kernel. This file is compiled once per instruction set,
// with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
//
// A band is walked in strips of columns. A strip row holds the traces of its
// output columns and one halo column on each side, time-major (sample t of lane
// c at t * pitch + 1 + c, with a zero pad before lane 0 and after the last lane),
// so every loop over lanes is a loop over neighbouring doubles that the compiler
// vectorises across pixels. Each lane keeps its own accumulators through time in
// ascending order, so vectorising never reorders a sum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "projections/half_sample_mode.hpp"
#include "projections/ljung_box.hpp"
#include "projections/summary_images.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool wants(const SummaryRequest& request, SummaryImage image) {
    return (request.images & summary_bit(image)) != 0;
}

// The sample as the float32 kernels see it: rounded to float32, widened back.
inline double as_float32(double value) { return static_cast<double>(static_cast<float>(value)); }

inline double correlation(double sxy, double sxx_a, double sxx_b) {
    const double d = std::sqrt(sxx_a * sxx_b);
    // NaN fails the test too, so a non-finite trace ends as 0.
    return d > 0.0 ? sxy / d : 0.0;
}

// Sorts the finite values ascending, -0.0 before +0.0, so the result depends only
// on the set of samples (std::sort may leave equal zeros in any order).
void sort_finite(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const auto zeros = std::equal_range(values.begin(), values.end(), 0.0);
    std::partition(zeros.first, zeros.second, [](double zero) { return std::signbit(zero); });
}

// Scratch of one worker, allocated once and reused for every strip of its band.
struct Strip {
    std::int64_t lanes;   // output columns plus the two halo columns
    std::int64_t pitch;   // doubles per sample in a strip row: lanes plus two pads
    std::int64_t frames;  // T
    std::vector<double> storage;
    double* raw[3];      // rows i - 1, i, i + 1: exact samples
    double* centred[3];  // the same rows less their lanes' means
    double* mean[3];     // per lane, padded like a sample (pitch doubles)
    double* sxx[3];      // per lane sum of squared deviations, padded
    double* pairs[2][4];  // correlations with right, down-left, down, down-right
    double* neighbour_mean;  // local correlation: the lanes' neighbour-mean traces
    std::vector<double> values;
    std::vector<double> sorted_exact;
    std::vector<double> trace;
    std::vector<double> lag_scratch;

    Strip(std::int64_t columns, std::int64_t frames_)
        : lanes(columns + 2), pitch(columns + 4), frames(frames_) {
        const std::int64_t row = pitch * frames;
        // Value-initialised: the pads stay zero for good.
        storage.resize(static_cast<std::size_t>(7 * row + 14 * pitch));
        double* next = storage.data();
        for (int k = 0; k < 3; ++k) {
            raw[k] = next;
            centred[k] = next + row;
            next += 2 * row;
        }
        neighbour_mean = next;
        next += row;
        for (int k = 0; k < 3; ++k) {
            mean[k] = next;
            sxx[k] = next + pitch;
            next += 2 * pitch;
        }
        for (auto& row_pairs : pairs) {
            for (auto& kind : row_pairs) {
                kind = next;
                next += pitch;
            }
        }
        const auto reserve = static_cast<std::size_t>(frames);
        values.reserve(reserve);
        sorted_exact.reserve(reserve);
        trace.resize(reserve);
        lag_scratch.resize(reserve);
    }
    void rotate() {
        std::rotate(raw, raw + 1, raw + 3);
        std::rotate(centred, centred + 1, centred + 3);
        std::rotate(mean, mean + 1, mean + 3);
        std::rotate(sxx, sxx + 1, sxx + 3);
        std::swap(pairs[0], pairs[1]);
    }
};

// Loads row r of the strip whose first output column is j0 into slot `k`, widened
// exactly to double; columns and rows outside the image are +0.0. Returns the
// number of samples read from the movie.
std::int64_t load_row(const MovieView& movie, std::int64_t r, std::int64_t j0, Strip& strip,
                      int k) {
    const std::int64_t frames = strip.frames;
    const std::int64_t pitch = strip.pitch;
    double* out = strip.raw[k] + 1;  // lane c at out[t * pitch + c]
    const bool inside_rows = r >= 0 && r < movie.height;
    const std::int64_t c_begin = inside_rows ? std::max<std::int64_t>(0, 1 - j0) : 0;
    const std::int64_t c_end =
        inside_rows ? std::min<std::int64_t>(strip.lanes, movie.width - j0 + 1) : 0;
    for (std::int64_t t = 0; t < frames; ++t) {
        double* sample = out + t * pitch;
        for (std::int64_t c = 0; c < c_begin; ++c) sample[c] = 0.0;
        for (std::int64_t c = std::max(c_end, c_begin); c < strip.lanes; ++c) sample[c] = 0.0;
    }
    if (c_end <= c_begin) return 0;
    if (movie.time_last()) {
        for (std::int64_t c = c_begin; c < c_end; ++c) {
            visit_samples<double>(movie, movie.offset(r, j0 - 1 + c, 0), movie.time_stride,
                                  frames, [out, pitch, c](std::int64_t t, double v) {
                                      out[t * pitch + c] = v;
                                  });
        }
    } else {
        for (std::int64_t t = 0; t < frames; ++t) {
            double* sample = out + t * pitch + c_begin;
            visit_samples<double>(movie, movie.offset(r, j0 - 1 + c_begin, t), movie.col_stride,
                                  c_end - c_begin,
                                  [sample](std::int64_t n, double v) { sample[n] = v; });
        }
    }
    return (c_end - c_begin) * frames;
}

// Means and sums of squared deviations of every lane of slot k (two passes), and
// the centred samples when the neighbour correlation needs them.
void row_moments(Strip& strip, int k, bool keep_centred) {
    const std::int64_t frames = strip.frames;
    const std::int64_t pitch = strip.pitch;
    const std::int64_t lanes = strip.lanes;
    const double* x = strip.raw[k] + 1;
    double* centred = strip.centred[k] + 1;
    double* mean = strip.mean[k] + 1;
    double* sxx = strip.sxx[k] + 1;
    for (std::int64_t c = 0; c < lanes; ++c) mean[c] = 0.0;
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* v = x + t * pitch;
        for (std::int64_t c = 0; c < lanes; ++c) mean[c] += v[c];
    }
    for (std::int64_t c = 0; c < lanes; ++c) {
        mean[c] /= static_cast<double>(frames);
        sxx[c] = 0.0;
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* v = x + t * pitch;
        double* d = centred + t * pitch;
        for (std::int64_t c = 0; c < lanes; ++c) {
            const double dev = v[c] - mean[c];
            if (keep_centred) d[c] = dev;
            sxx[c] += dev * dev;
        }
    }
}

// Correlations of every lane of slot `upper` with its right neighbour and with
// its three neighbours in slot `upper + 1`, into strip.pairs[which]. Pads and
// rows outside the image are zero and give correlation 0.
void forward_pairs(Strip& strip, int upper, int which) {
    const std::int64_t frames = strip.frames;
    const std::int64_t pitch = strip.pitch;
    const std::int64_t lanes = strip.lanes;
    const double* a = strip.centred[upper] + 1;
    const double* b = strip.centred[upper + 1] + 1;
    double* const* out = strip.pairs[which];
    double* right = out[0] + 1;
    double* down_left = out[1] + 1;
    double* down = out[2] + 1;
    double* down_right = out[3] + 1;
    for (std::int64_t c = 0; c < lanes; ++c) {
        right[c] = down_left[c] = down[c] = down_right[c] = 0.0;
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* x = a + t * pitch;
        const double* y = b + t * pitch;
        for (std::int64_t c = 0; c < lanes; ++c) {
            right[c] += x[c] * x[c + 1];
            down_left[c] += x[c] * y[c - 1];
            down[c] += x[c] * y[c];
            down_right[c] += x[c] * y[c + 1];
        }
    }
    const double* sa = strip.sxx[upper] + 1;
    const double* sb = strip.sxx[upper + 1] + 1;
    for (std::int64_t c = 0; c < lanes; ++c) {
        right[c] = correlation(right[c], sa[c], sa[c + 1]);
        down_left[c] = correlation(down_left[c], sa[c], sb[c - 1]);
        down[c] = correlation(down[c], sa[c], sb[c]);
        down_right[c] = correlation(down_right[c], sa[c], sb[c + 1]);
    }
}

// The local-correlation kernel's arithmetic, pixel for pixel: neighbour sum in
// reading order from +0.0 (adding the +0.0 of a neighbour outside the image
// leaves it unchanged, as the sum is never -0.0), a true division by the count,
// then the two-pass Pearson correlation.
template <bool kRound>
void local_correlation_row(Strip& strip, std::int64_t columns, const double* count,
                           double* result) {
    const std::int64_t frames = strip.frames;
    const std::int64_t pitch = strip.pitch;
    const double* above = strip.raw[0] + 1;
    const double* own = strip.raw[1] + 1;
    const double* below = strip.raw[2] + 1;
    double* y_all = strip.neighbour_mean + 1;
    auto s = [](double v) { return kRound ? as_float32(v) : v; };
    std::vector<double> sums(static_cast<std::size_t>(4 * (columns + 2)), 0.0);
    double* sum_x = sums.data();
    double* sum_y = sum_x + columns + 2;
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* a = above + t * pitch;
        const double* b = own + t * pitch;
        const double* d = below + t * pitch;
        double* y = y_all + t * pitch;
        for (std::int64_t c = 1; c <= columns; ++c) {
            double m = 0.0;
            m += s(a[c - 1]);
            m += s(a[c]);
            m += s(a[c + 1]);
            m += s(b[c - 1]);
            m += s(b[c + 1]);
            m += s(d[c - 1]);
            m += s(d[c]);
            m += s(d[c + 1]);
            m /= count[c];
            y[c] = m;
            sum_x[c] += s(b[c]);
            sum_y[c] += m;
        }
    }
    double* mean_x = sum_y + columns + 2;
    double* mean_y = mean_x + columns + 2;
    for (std::int64_t c = 1; c <= columns; ++c) {
        mean_x[c] = sum_x[c] / static_cast<double>(frames);
        mean_y[c] = sum_y[c] / static_cast<double>(frames);
    }
    std::vector<double> products(static_cast<std::size_t>(3 * (columns + 2)), 0.0);
    double* sxy = products.data();
    double* sxx = sxy + columns + 2;
    double* syy = sxx + columns + 2;
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* b = own + t * pitch;
        const double* y = y_all + t * pitch;
        for (std::int64_t c = 1; c <= columns; ++c) {
            const double dx = s(b[c]) - mean_x[c];
            const double dy = y[c] - mean_y[c];
            sxy[c] += dy * dx;
            sxx[c] += dx * dx;
            syy[c] += dy * dy;
        }
    }
    for (std::int64_t c = 1; c <= columns; ++c) {
        const double d = std::sqrt(syy[c] * sxx[c]);
        result[c] = d > 0.0 ? sxy[c] / d : 0.0;
    }
}

void extremes_row(const Strip& strip, std::int64_t columns, double* high, double* low) {
    const std::int64_t frames = strip.frames;
    const double* own = strip.raw[1] + 1;
    for (std::int64_t c = 1; c <= columns; ++c) {
        high[c] = low[c] = frames > 0 ? own[c] : kNaN;
    }
    for (std::int64_t t = 1; t < frames; ++t) {
        const double* v = own + t * strip.pitch;
        for (std::int64_t c = 1; c <= columns; ++c) {
            // A NaN sample wins and stays: no comparison with NaN is true.
            const bool nan = v[c] != v[c];
            high[c] = (nan || v[c] > high[c]) ? v[c] : high[c];
            low[c] = (nan || v[c] < low[c]) ? v[c] : low[c];
        }
    }
}

// One output row i of the strip starting at column j0 (slots 0, 1, 2 hold rows
// i - 1, i, i + 1; pairs[0] and pairs[1] those of rows i - 1 and i).
void output_row(const SummaryRequest& request, Strip& strip, std::int64_t i, std::int64_t j0,
                std::int64_t columns) {
    const MovieView& movie = request.movie;
    const std::int64_t frames = strip.frames;
    const std::int64_t pitch = strip.pitch;
    const std::int64_t width = movie.width;
    const std::int64_t rows_in = 1 + (i > 0 ? 1 : 0) + (i + 1 < movie.height ? 1 : 0);
    std::vector<double> lanes(static_cast<std::size_t>(4 * (columns + 2)), 0.0);
    double* count8 = lanes.data();
    double* count4 = count8 + columns + 2;
    double* first = count4 + columns + 2;
    double* second = first + columns + 2;
    for (std::int64_t c = 1; c <= columns; ++c) {
        const std::int64_t j = j0 + c - 1;
        const std::int64_t cols_in = 1 + (j > 0 ? 1 : 0) + (j + 1 < width ? 1 : 0);
        count8[c] = static_cast<double>(rows_in * cols_in - 1);
        count4[c] = static_cast<double>(rows_in + cols_in - 2);
    }
    const std::int64_t base = width * i + j0 - 1;  // image index of lane c is base + c
    auto store = [&](SummaryImage image, std::int64_t c, double value) {
        request.images_f32[image][base + c] = static_cast<float>(value);
    };

    if (wants(request, kLocalCorrelation)) {
        // Lanes without neighbours divide by 1 and are stored as 0.
        for (std::int64_t c = 1; c <= columns; ++c) second[c] = std::max(count8[c], 1.0);
        if (movie.kind == SampleKind::f64) {
            local_correlation_row<true>(strip, columns, second, first);
        } else {
            local_correlation_row<false>(strip, columns, second, first);
        }
        for (std::int64_t c = 1; c <= columns; ++c) {
            store(kLocalCorrelation, c, count8[c] > 0.0 ? first[c] : 0.0);
        }
    }
    if (wants(request, kNeighbourCorrelation)) {
        const double* const* up = strip.pairs[0];
        const double* const* own = strip.pairs[1];
        for (std::int64_t c = 1; c <= columns; ++c) {
            const std::int64_t p = c + 1;  // pairs are padded by one
            // Neighbours outside the image contribute +0.0, which leaves the sum
            // unchanged, and are not counted.
            double sum = 0.0;
            double count = count4[c];
            if (request.neighbours == 4) {
                sum += up[2][p];
                sum += own[0][p - 1];
                sum += own[0][p];
                sum += own[2][p];
            } else {
                count = count8[c];
                sum += up[3][p - 1];
                sum += up[2][p];
                sum += up[1][p + 1];
                sum += own[0][p - 1];
                sum += own[0][p];
                sum += own[1][p];
                sum += own[2][p];
                sum += own[3][p];
            }
            store(kNeighbourCorrelation, c, count > 0.0 ? sum / count : 0.0);
        }
    }
    if (wants(request, kMean) || wants(request, kStd)) {
        const double* mean = strip.mean[1] + 1;
        const double* sxx = strip.sxx[1] + 1;
        for (std::int64_t c = 1; c <= columns; ++c) {
            if (wants(request, kMean)) store(kMean, c, mean[c]);
            if (wants(request, kStd)) {
                store(kStd, c, std::sqrt(sxx[c] / static_cast<double>(frames)));
            }
        }
    }
    if (wants(request, kMax) || wants(request, kMin)) {
        extremes_row(strip, columns, first, second);
        for (std::int64_t c = 1; c <= columns; ++c) {
            if (wants(request, kMax)) store(kMax, c, first[c]);
            if (wants(request, kMin)) store(kMin, c, second[c]);
        }
    }

    const bool mode = wants(request, kHalfSampleMode);
    const bool peak = wants(request, kPeakToNoise);
    const bool lags = wants(request, kLjungBox);
    if (!mode && !peak && !lags) return;
    const double* own = strip.raw[1] + 1;
    const bool exact_is_float32 = movie.kind != SampleKind::f64;
    for (std::int64_t c = 1; c <= columns; ++c) {
        if (mode || (peak && exact_is_float32)) {
            strip.values.clear();
            for (std::int64_t t = 0; t < frames; ++t) {
                const double v = as_float32(own[t * pitch + c]);
                if (std::isfinite(v)) strip.values.push_back(v);
            }
            sort_finite(strip.values);
        }
        const auto n = static_cast<std::int64_t>(strip.values.size());
        if (mode) store(kHalfSampleMode, c, half_sample_mode_sorted(strip.values.data(), n));
        if (peak) {
            std::vector<double>* sorted = &strip.values;
            if (!exact_is_float32) {
                sorted = &strip.sorted_exact;
                sorted->clear();
                for (std::int64_t t = 0; t < frames; ++t) {
                    const double v = own[t * pitch + c];
                    if (std::isfinite(v)) sorted->push_back(v);
                }
                sort_finite(*sorted);
            }
            const auto m = static_cast<std::int64_t>(sorted->size());
            const double baseline = half_sample_mode_sorted(sorted->data(), m);
            store(kPeakToNoise, c,
                  m == 0 ? kNaN : peak_to_noise_sorted(sorted->data(), m, baseline));
        }
        if (lags) {
            for (std::int64_t t = 0; t < frames; ++t) {
                strip.trace[static_cast<std::size_t>(t)] = own[t * pitch + c];
            }
            request.ljung_box[base + c] =
                ljung_box_q_trace(strip.trace.data(), frames, request.n_exclude, request.max_lag,
                                  strip.lag_scratch.data());
        }
    }
}

}  // namespace

void summary_images_band(const SummaryRequest& request, RowBand band,
                         std::int64_t* samples_read) {
    const MovieView& movie = request.movie;
    *samples_read = 0;
    if (movie.width <= 0 || band.row_begin >= band.row_end) return;
    const std::int64_t strip_columns = std::max<std::int64_t>(1, request.strip_columns);
    Strip strip(std::min(strip_columns, movie.width), movie.frames);
    const bool pairs = wants(request, kNeighbourCorrelation);
    const bool moments = pairs || wants(request, kMean) || wants(request, kStd);
    std::int64_t read = 0;
    for (std::int64_t j0 = 0; j0 < movie.width; j0 += strip_columns) {
        const std::int64_t columns = std::min(strip_columns, movie.width - j0);
        // Rows i - 1 and i go into slots 1 and 2, so the first rotation below
        // puts them where the loop expects them.
        for (int k = 1; k <= 2; ++k) {
            read += load_row(movie, band.row_begin - 2 + k, j0, strip, k);
            if (moments) row_moments(strip, k, pairs);
        }
        if (pairs) forward_pairs(strip, 1, 1);
        for (std::int64_t i = band.row_begin; i < band.row_end; ++i) {
            strip.rotate();
            read += load_row(movie, i + 1, j0, strip, 2);
            if (moments) row_moments(strip, 2, pairs);
            if (pairs) forward_pairs(strip, 1, 1);
            output_row(request, strip, i, j0, columns);
        }
    }
    *samples_read = read;
}

}  // namespace velto::VELTO_ISA_NAMESPACE
