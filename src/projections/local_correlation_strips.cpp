// The fast local-correlation band kernel. This file is compiled once per
// instruction set, with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
//
// Lanes are pixels: kLanes neighbouring columns of one row are computed together,
// each lane carrying its own accumulators through time in ascending order, so
// vectorising across lanes never reorders a sum.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "projections/row_bands.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

// A strip is kColumns neighbouring columns of the image, transposed together:
// its first and last columns are the halo of the kValid pixels between them.
// Every lane group is a whole number of vectors, so even the halo goes through
// the register transpose; the lanes past kValid are computed and thrown away.
constexpr std::int64_t kColumns = 24;
constexpr std::int64_t kLanes = kColumns;      // lanes computed per strip row
constexpr std::int64_t kValid = kColumns - 2;  // lanes whose pixels are stored
// A transposed row keeps kStride doubles per sample: column c at c, then padding
// that the thrown-away lanes read as their right neighbours (zero, never written).
constexpr std::int64_t kStride = 32;

// Portable vectors (GCC/Clang extensions): each instruction-set variant lowers
// them to its own registers. Only moves and exact float -> double widenings.
typedef float Floats8 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));
// Unaligned views of movie and scratch memory, loaded and stored as one vector.
typedef float UnalignedFloats8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef double UnalignedDoubles8 __attribute__((vector_size(64), aligned(8), may_alias));
typedef std::int32_t Index8 __attribute__((vector_size(32)));

// Transposes 8 samples (t ... t + 7) of 8 traces into 8 time-major rows of 8
// doubles: dst[k * kStride + r] = src[r][t + k].
inline void transpose_8x8(const float* const* src, std::int64_t t, double* dst) {
    Floats8 r[8];
    for (int i = 0; i < 8; ++i) r[i] = *reinterpret_cast<const UnalignedFloats8*>(src[i] + t);
    const Index8 lo_pairs = {0, 8, 1, 9, 4, 12, 5, 13};
    const Index8 hi_pairs = {2, 10, 3, 11, 6, 14, 7, 15};
    const Index8 lo_quads = {0, 1, 8, 9, 4, 5, 12, 13};
    const Index8 hi_quads = {2, 3, 10, 11, 6, 7, 14, 15};
    const Index8 low_halves = {0, 1, 2, 3, 8, 9, 10, 11};
    const Index8 high_halves = {4, 5, 6, 7, 12, 13, 14, 15};
    Floats8 p[8];
    for (int i = 0; i < 8; i += 2) {
        p[i] = __builtin_shuffle(r[i], r[i + 1], lo_pairs);
        p[i + 1] = __builtin_shuffle(r[i], r[i + 1], hi_pairs);
    }
    Floats8 q[8];  // q[4h + k]: samples k and k + 4 of traces 4h ... 4h + 3
    for (int h = 0; h < 2; ++h) {
        q[4 * h + 0] = __builtin_shuffle(p[4 * h], p[4 * h + 2], lo_quads);
        q[4 * h + 1] = __builtin_shuffle(p[4 * h], p[4 * h + 2], hi_quads);
        q[4 * h + 2] = __builtin_shuffle(p[4 * h + 1], p[4 * h + 3], lo_quads);
        q[4 * h + 3] = __builtin_shuffle(p[4 * h + 1], p[4 * h + 3], hi_quads);
    }
    for (int k = 0; k < 4; ++k) {
        const Doubles8 early =
            __builtin_convertvector(__builtin_shuffle(q[k], q[4 + k], low_halves), Doubles8);
        const Doubles8 late =
            __builtin_convertvector(__builtin_shuffle(q[k], q[4 + k], high_halves), Doubles8);
        *reinterpret_cast<UnalignedDoubles8*>(dst + k * kStride) = early;
        *reinterpret_cast<UnalignedDoubles8*>(dst + (k + 4) * kStride) = late;
    }
}

// Copies the traces of columns j0 - 1 ... j0 + kColumns - 2 of `row` into `out`,
// time-major (out[t * kStride + c]), widened to double. Columns outside the
// image are read from `zero_trace` (T float zeros): adding +0.0 to a neighbour
// sum changes at most the sign of a zero sum, which reaches no result (see
// neighbour_means), so the padding is the same as skipping the neighbour.
void transpose_row(const BandTask<float>& task, std::int64_t row, std::int64_t j0,
                   const float* zero_trace, double* out) {
    const std::int64_t frames = task.frames;
    const float* sources[kColumns];
    for (std::int64_t c = 0; c < kColumns; ++c) {
        const std::int64_t col = j0 - 1 + c;
        const bool inside = col >= 0 && col < task.width;
        sources[c] = inside ? task.movie_data + frames * (task.width * row + col) : zero_trace;
    }
    // Eight whole traces at a time through the register transpose, then the last
    // samples one by one.
    const std::int64_t whole = frames - frames % 8;
    for (std::int64_t c0 = 0; c0 < kColumns; c0 += 8) {
        for (std::int64_t t = 0; t < whole; t += 8) {
            transpose_8x8(sources + c0, t, out + t * kStride + c0);
        }
        for (std::int64_t c = c0; c < c0 + 8; ++c) {
            for (std::int64_t t = whole; t < frames; ++t) {
                out[t * kStride + c] = static_cast<double>(sources[c][t]);
            }
        }
    }
}

struct StripScratch {
    std::vector<double> storage;    // ring of three rows, a row of zeros, the means
    std::vector<float> zero_trace;  // stands in for a column outside the image
    double* ring;                   // three transposed rows, kStride * T each
    double* zeros;                  // stands in for a row outside the image
    double* mean;                   // the lanes' neighbour means, kLanes * T
    std::int64_t row_size;
    explicit StripScratch(std::int64_t frames)
        : zero_trace(static_cast<std::size_t>(frames)), row_size(kStride * frames) {
        // Value-initialised once: the row of zeros and the padding columns, which
        // the thrown-away lanes read, stay zero. 64-byte aligned rows.
        storage.resize(static_cast<std::size_t>(4 * row_size + kLanes * frames + 8));
        const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
        const std::size_t skip = (64 - address % 64) % 64 / sizeof(double);
        ring = storage.data() + skip;
        zeros = ring + 3 * row_size;
        mean = zeros + row_size;
    }
    // Row i's transposed traces, indexed t * kStride + column (0 ... kColumns - 1).
    double* row(std::int64_t i) { return ring + (i % 3) * row_size; }
    const double* zero_row() const { return zeros; }
};

// First pass over one row of a strip: the lanes' neighbour means, stored for the
// second pass, and the sums of the own and the mean traces. Rows outside the
// image are read as rows of +0.0, which leaves every sum unchanged bit for bit.
template <bool kAllEight>
void neighbour_means(const double* __restrict above, const double* __restrict own,
                     const double* __restrict below, std::int64_t frames,
                     const double* __restrict count, double* __restrict mean,
                     double* __restrict sum_x_out, double* __restrict sum_y_out) {
    // Local accumulators, so that they live in registers rather than memory.
    double sum_x[kLanes] = {};
    double sum_y[kLanes] = {};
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
        sum_x_out[l] = sum_x[l];
        sum_y_out[l] = sum_y[l];
    }
}

// One row of a strip: pixels (i, j0 + l) for l < lanes_used.
void correlate_strip_row(const BandTask<float>& task, std::int64_t i, std::int64_t j0,
                         StripScratch& scratch) {
    const std::int64_t frames = task.frames;
    const bool has_above = i > 0;
    const bool has_below = i + 1 < task.height;
    const double* above = has_above ? scratch.row(i - 1) : scratch.zero_row();
    const double* own = scratch.row(i);
    const double* below = has_below ? scratch.row(i + 1) : scratch.zero_row();
    double* mean = scratch.mean;

    // Neighbour count per lane, and whether every lane has all eight.
    const std::int64_t rows_in = 1 + (has_above ? 1 : 0) + (has_below ? 1 : 0);
    double count[kLanes];
    bool all_eight = true;
    for (std::int64_t l = 0; l < kLanes; ++l) {
        const std::int64_t j = j0 + l;
        const std::int64_t cols_in = 1 + (j > 0 ? 1 : 0) + (j + 1 < task.width ? 1 : 0);
        const std::int64_t n = (l < kValid && j < task.width) ? rows_in * cols_in - 1 : 8;
        count[l] = static_cast<double>(n > 0 ? n : 1);  // lanes without neighbours end as 0
        all_eight = all_eight && n == 8;
    }

    double sum_x[kLanes] = {};
    double sum_y[kLanes] = {};
    if (all_eight) {
        neighbour_means<true>(above, own, below, frames, count, mean, sum_x, sum_y);
    } else {
        neighbour_means<false>(above, own, below, frames, count, mean, sum_x, sum_y);
    }

    double mean_x[kLanes];
    double mean_y[kLanes];
    for (std::int64_t l = 0; l < kLanes; ++l) {
        mean_x[l] = sum_x[l] / static_cast<double>(frames);
        mean_y[l] = sum_y[l] / static_cast<double>(frames);
    }
    double sxy[kLanes] = {};
    double sxx[kLanes] = {};
    double syy[kLanes] = {};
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

    const std::int64_t lanes_used = std::min(kValid, task.width - j0);
    float* out = task.image_data + task.width * i + j0;
    const bool has_neighbours = task.height > 1 || task.width > 1;
    for (std::int64_t l = 0; l < lanes_used; ++l) {
        const double d = std::sqrt(syy[l] * sxx[l]);
        const double r = (has_neighbours && d > 0.0) ? sxy[l] / d : 0.0;
        out[l] = static_cast<float>(r);
    }
}

}  // namespace

void local_correlation_band(const BandTask<float>& task) {
    const RowBand band = task.band;
    if (task.width <= 0 || band.row_begin >= band.row_end) return;
    StripScratch scratch(task.frames);
    for (std::int64_t j0 = 0; j0 < task.width; j0 += kValid) {
        // Walk down the strip: rows i - 1 and i are already transposed from the
        // previous row, so only row i + 1 is new.
        for (std::int64_t i = band.row_begin; i < band.row_end; ++i) {
            const std::int64_t first_new =
                i == band.row_begin ? std::max<std::int64_t>(i - 1, 0) : i + 1;
            for (std::int64_t r = first_new; r <= i + 1 && r < task.height; ++r) {
                transpose_row(task, r, j0, scratch.zero_trace.data(), scratch.row(r));
            }
            correlate_strip_row(task, i, j0, scratch);
        }
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
