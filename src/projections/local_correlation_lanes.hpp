// The per-lane arithmetic of the local correlation, for kernels compiled once
// per instruction set: include it from such a source file, outside any
// namespace; it defines its names in that variant's namespace. Lanes are pixels
// of one strip row, each with its own accumulators taken in time order, so a
// kernel that feeds them converted rows (any layout, any tiling of time) gets the
// bits of the one-pixel form.
#pragma once

#include <cstdint>

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

// A strip is kColumns neighbouring columns of the image, converted together:
// its first and last columns are the halo of the kValid pixels between them.
// Every lane group is a whole number of vectors, so even the halo goes through
// the register transpose; the lanes past kValid are computed and thrown away.
constexpr std::int64_t kColumns = 24;
constexpr std::int64_t kLanes = kColumns;      // lanes computed per strip row
constexpr std::int64_t kValid = kColumns - 2;  // lanes whose pixels are stored
// A converted row keeps kStride doubles per sample: column c at c, then padding
// that the thrown-away lanes read as their right neighbours (zero, never written).
constexpr std::int64_t kStride = 32;

// Per-lane state of one strip row: its neighbour count and its running sums.
struct RowSums {
    double sum_x[kLanes];
    double sum_y[kLanes];
    double mean_x[kLanes];
    double mean_y[kLanes];
    double sxy[kLanes];
    double sxx[kLanes];
    double syy[kLanes];
    void clear() { *this = RowSums{}; }
    void take_means(std::int64_t frames) {
        for (std::int64_t l = 0; l < kLanes; ++l) {
            mean_x[l] = sum_x[l] / static_cast<double>(frames);
            mean_y[l] = sum_y[l] / static_cast<double>(frames);
        }
    }
};

// The neighbour counts of the lanes of row i of the strip at j0 (lanes without
// neighbours count 1: their result is 0 anyway), and whether all are eight.
struct LaneCounts {
    double count[kLanes];
    bool all_eight = true;
    LaneCounts(std::int64_t height, std::int64_t width, std::int64_t i, std::int64_t j0) {
        const std::int64_t rows_in = 1 + (i > 0 ? 1 : 0) + (i + 1 < height ? 1 : 0);
        for (std::int64_t l = 0; l < kLanes; ++l) {
            const std::int64_t j = j0 + l;
            const std::int64_t cols_in = 1 + (j > 0 ? 1 : 0) + (j + 1 < width ? 1 : 0);
            const std::int64_t n = (l < kValid && j < width) ? rows_in * cols_in - 1 : 8;
            count[l] = static_cast<double>(n > 0 ? n : 1);
            all_eight = all_eight && n == 8;
        }
    }
};

// First pass over `frames` samples of one strip row: the lanes' neighbour means,
// stored in `mean` (for the second pass), and the running sums of the own and the
// mean traces, continued from `sum_x` and `sum_y`. Rows outside the image are
// read as rows of +0.0, which leaves every sum unchanged bit for bit.
template <bool kAllEight>
inline void neighbour_means(const double* __restrict above, const double* __restrict own,
                            const double* __restrict below, std::int64_t frames,
                            const double* __restrict count, double* __restrict mean,
                            double* __restrict sum_x_io, double* __restrict sum_y_io) {
    // Local accumulators, so that they live in registers rather than memory.
    double sum_x[kLanes];
    double sum_y[kLanes];
    for (std::int64_t l = 0; l < kLanes; ++l) {
        sum_x[l] = sum_x_io[l];
        sum_y[l] = sum_y_io[l];
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* a = above + t * kStride;
        const double* b = own + t * kStride;
        const double* c = below + t * kStride;
        double* m = mean + t * kLanes;
        for (std::int64_t l = 0; l < kLanes; ++l) {
            // The running sum starts at the first neighbour instead of at +0.0 + it.
            // The two differ only when that neighbour is -0.0 and so is every later
            // partial sum: y is then -0.0 instead of +0.0, and the sign of a zero y
            // reaches no result (the sums it enters start at +0.0, the squares and
            // products it forms are zeros added to them).
            double y = a[l];
            y += a[l + 1];
            y += a[l + 2];
            y += b[l];
            y += b[l + 2];
            y += c[l];
            y += c[l + 1];
            y += c[l + 2];
            // Dividing by 8 and multiplying by 0.125 round the same exact quotient
            // (8 is a power of two); other counts keep the true division.
            y = kAllEight ? y * 0.125 : y / count[l];
            m[l] = y;
            sum_x[l] += b[l + 1];
            sum_y[l] += y;
        }
    }
    for (std::int64_t l = 0; l < kLanes; ++l) {
        sum_x_io[l] = sum_x[l];
        sum_y_io[l] = sum_y[l];
    }
}

// Second pass over `frames` samples: the centred products of the own trace and
// the neighbour mean, continued from the row's sums.
inline void centred_sums(const double* __restrict own, const double* __restrict mean,
                         std::int64_t frames, RowSums& sums) {
    double sxy[kLanes];
    double sxx[kLanes];
    double syy[kLanes];
    double mean_x[kLanes];
    double mean_y[kLanes];
    for (std::int64_t l = 0; l < kLanes; ++l) {
        sxy[l] = sums.sxy[l];
        sxx[l] = sums.sxx[l];
        syy[l] = sums.syy[l];
        mean_x[l] = sums.mean_x[l];
        mean_y[l] = sums.mean_y[l];
    }
    for (std::int64_t t = 0; t < frames; ++t) {
        const double* b = own + t * kStride + 1;
        const double* m = mean + t * kLanes;
        for (std::int64_t l = 0; l < kLanes; ++l) {
            const double dx = b[l] - mean_x[l];
            const double dy = m[l] - mean_y[l];
            sxy[l] += dy * dx;
            sxx[l] += dx * dx;
            syy[l] += dy * dy;
        }
    }
    for (std::int64_t l = 0; l < kLanes; ++l) {
        sums.sxy[l] = sxy[l];
        sums.sxx[l] = sxx[l];
        sums.syy[l] = syy[l];
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
