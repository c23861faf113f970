// Several per-pixel images of one movie from a single read of it.
//
// The movie is read through a MovieView (any layout, strides and in-place element
// kind). Each worker walks its band of rows in strips of columns; every row of a
// strip is loaded once, widened exactly to double, into a ring of three rows, and
// every requested image is computed from that ring before the next row is loaded.
// So each sample is read from the movie once per call (plus the one-pixel halo
// that neighbouring strips and bands share), whichever images are asked for.
#pragma once

#include <cstdint>

#include "projections/isa.hpp"
#include "projections/movie_view.hpp"
#include "projections/row_bands.hpp"

namespace velto {

// The images one call can produce; a request is a bit set of them.
enum SummaryImage : std::uint32_t {
    kLocalCorrelation = 0,      // same bits as the local-correlation kernel
    kHalfSampleMode = 1,        // same bits as the half-sample-mode kernel
    kLjungBox = 2,              // same bits as the Ljung-Box Q kernel (float64 image)
    kNeighbourCorrelation = 3,  // mean of the Pearson correlations with each neighbour
    kMean = 4,
    kMax = 5,
    kMin = 6,
    kStd = 7,          // population standard deviation
    kPeakToNoise = 8,  // (max - half-sample mode) / robust noise
    kSummaryImageCount = 9,
};

constexpr std::uint32_t summary_bit(SummaryImage image) {
    return 1u << image;
}

struct SummaryRequest {
    MovieView movie;
    std::uint32_t images = 0;  // bit set of summary_bit(...)
    int neighbours = 8;        // neighbour_correlation: 8 or 4
    std::int32_t n_exclude = 0;
    std::int32_t max_lag = 20;
    // Output columns per strip, 1 to 22 (values outside are clamped). Any value
    // gives the same bits; the tests vary it.
    std::int64_t strip_columns = 22;
    // One (H, W) C-contiguous image per requested kind, float32 except the
    // Ljung-Box Q, which is float64. Unrequested entries are ignored.
    float* images_f32[kSummaryImageCount] = {};
    double* ljung_box = nullptr;
};

// Computes every requested image of `request.movie` on `threads` worker threads
// (0 counts as 1) over bands of rows. Returns the number of movie samples read,
// a figure the tests use to prove the single read.
//
// Inputs: any MovieView; n_exclude >= -1 (the caller checks). Allocations: per
// worker, about 1 KiB per sample (T) of strip rows, plus 23 T doubles for the
// peak-to-noise image (a strip row's frame-to-frame steps), plus the half-sample-mode and Ljung-Box
// kernels' own buffers per strip row (both run over a strip row's lanes as a one-row movie).
// Failures (std::bad_alloc) are rethrown on the calling thread after every worker has been joined.
//
// Values: samples are widened exactly to double. local_correlation and
// half_sample_mode first round each sample to float32 (as their own kernels do);
// ljung_box_q_statistic and the new images use the exact samples. Sums are single
// double accumulators in ascending time (or neighbour) order and each image is
// rounded to float32 once, so results do not depend on threads or strips.
//   mean, std: sum / T and sqrt(sum of squared deviations / T), two passes;
//     NaN for T = 0; a NaN or infinity makes them NaN or +-inf as in NumPy.
//   max, min: NaN for T = 0 or when the trace holds a NaN.
//   neighbour_correlation: each in-bounds neighbour's Pearson correlation with
//     the pixel (0 when its denominator is not > 0: no spread, NaN or infinity),
//     summed in reading order (row above, left, right, row below) and divided by
//     the number of in-bounds neighbours; 0 without neighbours.
//   peak_to_noise: the samples as half_sample_mode sees them (rounded to
//     float32), non-finite ones ignored. baseline b = the half_sample_mode
//     image's value; noise = median of |x[t + 1] - x[t]| over the adjacent
//     frames that are both finite (of an even count, the mean of the two
//     middle values), divided by sqrt(2) * 0.6744897501960817, which makes it
//     the standard deviation of white Gaussian noise; slow transients hardly
//     move it. result = (max - b) / noise: NaN without finite samples, 0 when
//     the noise is 0 or no two adjacent frames are finite (T = 1, a constant
//     trace).
// Cost: one read of the movie, O(T) work per pixel per image, plus a sort of the
// trace for half_sample_mode (which peak_to_noise runs too, unless asked for
// alongside it) and O(T * lags) for the Ljung-Box Q. A request of only
// half_sample_mode and peak_to_noise, where the half-sample-mode kernel sorts a
// vector of pixels at a time (lanes_pay_off), is that kernel's own pass over the
// band instead of strips (modes_and_peak_to_noise_by_lanes): the same bits.
std::int64_t summary_images(const SummaryRequest& request, unsigned threads);

// One band of rows; `samples_read` receives the band's count of samples read.
using SummaryBandKernel = void (*)(const SummaryRequest& request, RowBand band,
                                   std::int64_t* samples_read);
SummaryBandKernel summary_images_band_for(Isa isa);

// As summary_images, with the given variant (which must be usable here); with
// `stop`, each band is computed in pieces until the request stands
// (run_in_pieces), and the images are then incomplete.
std::int64_t summary_images_with(const SummaryRequest& request, unsigned threads,
                                 SummaryBandKernel kernel, StopRequest* stop = nullptr);

// The end of the peak-to-noise ratio of one trace, shared by every variant:
// steps[0 .. count) holds |x[t + 1] - x[t]| for the t where both samples are
// finite (`valid` of them, finite) and +inf for the others, in any order; peak
// is the largest finite sample (-inf when there is none) and baseline the
// half-sample mode. Reads steps; writes `count` keys (the steps' bits, which
// order as the values do) to `scratch`; allocates nothing. Cost: O(count), the
// median by a radix selection on the keys (no sort).
double peak_to_noise_from_steps(const double* steps, std::int64_t count, std::int64_t valid,
                                double peak, float baseline, std::uint64_t* scratch);

// The ratio from its parts, shared by every path: NaN when peak (the largest
// finite sample) is -inf, 0 without valid steps or when median / (sqrt(2) *
// 0.6744897501960817) is not > 0, else (peak - baseline) over that noise.
double peak_to_noise_ratio(double peak, std::int64_t valid, double median, float baseline);

}  // namespace velto
