// The bits of every kernel on fixed inputs, as one line per kernel and input:
// its name and a 64-bit FNV-1a hash of the result's bytes. Every instruction-set
// variant this processor runs must give the same bits (else the program fails),
// and the lines must be the same on every architecture: scripts/aarch64-check.sh
// compares those of an x86-64 build with those of an aarch64 build run under
// qemu. The inputs hold NaN, +-inf, +-0, subnormals, constant traces, ties and
// traces of 0 and 1 samples.
//
// Exit status 0 when the variants agree.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "deconvolution/deconvolve.hpp"
#include "deconvolution/oasis_ar1.hpp"
#include "native_movies.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/isa.hpp"
#include "projections/ljung_box.hpp"
#include "projections/local_correlation.hpp"
#include "projections/running_half_sample_mode.hpp"
#include "projections/spline_baseline.hpp"
#include "projections/summary_images.hpp"

namespace {

using velto::Isa;
using velto_native_tests::image_of;

constexpr Isa kIsas[] = {Isa::baseline, Isa::avx2, Isa::avx512};
constexpr const char* kIsaNames[] = {"baseline", "avx2", "avx512"};

int failures = 0;

using Bytes = std::vector<unsigned char>;

// The bytes of `values`, every NaN as one quiet NaN: which NaN a result carries
// is left open where two NaN operands meet or infinities cancel (and x86-64 and
// aarch64 make different default NaNs); every other bit is fixed.
template <typename Element>
void append_bytes(Bytes& bytes, const std::vector<Element>& values) {
    for (Element value : values) {
        if (std::isnan(value)) value = std::numeric_limits<Element>::quiet_NaN();
        unsigned char raw[sizeof(Element)];
        std::memcpy(raw, &value, sizeof raw);
        bytes.insert(bytes.end(), raw, raw + sizeof raw);
    }
}

template <typename Element>
Bytes bytes_of(const std::vector<Element>& values) {
    Bytes bytes;
    append_bytes(bytes, values);
    return bytes;
}

std::uint64_t hash_of(const Bytes& bytes) {
    std::uint64_t hash = 14695981039346656037u;
    for (unsigned char byte : bytes) {
        hash = (hash ^ byte) * 1099511628211u;
    }
    return hash;
}

// Prints `name` and the hash of the bytes `compute(isa)` returns, which must be
// the same for every usable instruction set.
template <typename Compute>
void report(const std::string& name, Compute compute) {
    std::uint64_t first = 0;
    for (int k = 0; k < 3; ++k) {
        if (!velto::isa_supported(kIsas[k])) continue;
        const std::uint64_t hash = hash_of(compute(kIsas[k]));
        if (k == 0) {
            first = hash;
        } else if (hash != first) {
            std::fprintf(stderr, "FAILED: %s: %s differs from baseline\n", name.c_str(),
                         kIsaNames[k]);
            ++failures;
        }
    }
    std::printf("%s %016llx\n", name.c_str(), static_cast<unsigned long long>(first));
}

struct Shape {
    std::int64_t height, width, frames;
    std::string name() const {
        return std::to_string(height) + "x" + std::to_string(width) + "x" + std::to_string(frames);
    }
    std::size_t size() const { return static_cast<std::size_t>(height * width * frames); }
};

// Random samples on a coarse grid (so the half-sample mode meets ties); every
// third pixel has special values strewn in, pixel 0 is constant and pixel 1 all
// NaN but one sample.
std::vector<double> awkward_movie(const Shape& shape, std::uint64_t seed) {
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {std::nan(""), inf, -inf, -0.0, 0.0, 1e-310, -4e-45};
    std::vector<double> movie(shape.size());
    std::uint64_t state = seed;
    const auto frames = static_cast<std::size_t>(shape.frames);
    for (std::size_t k = 0; k < movie.size(); ++k) {
        const double u = velto_native_tests::next_value(state);
        movie[k] = k % 3 == 0 ? std::round(u * 16.0) / 4.0 : u * 100.0;
        if ((k / frames) % 3 == 2 && k % 41 == 7) movie[k] = specials[(k / 41) % 7];
    }
    for (std::size_t t = 0; t < frames && shape.height * shape.width > 1; ++t) {
        movie[t] = 2.5;
        movie[frames + t] = t == frames / 2 ? 1.0 : std::nan("");
    }
    return movie;
}

std::vector<float> narrowed(const std::vector<double>& movie) {
    return std::vector<float>(movie.begin(), movie.end());
}

velto::SearchKind search_kind(Isa isa) {
    return isa == Isa::avx512 ? velto::SearchKind::avx512
           : isa == Isa::avx2 ? velto::SearchKind::avx2
                              : velto::SearchKind::baseline;
}

void movie_kernels(const Shape& s, std::uint64_t seed) {
    const std::vector<double> movie64 = awkward_movie(s, seed);
    const std::vector<float> movie32 = narrowed(movie64);
    const std::string shape = " " + s.name();
    report("local_correlation" + shape, [&](Isa isa) {
        return bytes_of(image_of<float>(movie32, s.height, s.width, s.frames,
                                        velto::local_correlation_view_for(isa), 3));
    });
    report("half_sample_mode" + shape, [&](Isa isa) {
        return bytes_of(image_of<float>(movie32, s.height, s.width, s.frames,
                                        velto::half_sample_mode_view_for(isa), 3));
    });
    report("half_sample_mode_middle" + shape, [&](Isa isa) {
        return bytes_of(image_of<float>(movie32, s.height, s.width, s.frames,
                                        velto::half_sample_mode_view_middle_for(isa), 3));
    });
    for (const auto& [n_exclude, max_lag] :
         {std::pair{0, 20}, std::pair{-1, 7}, std::pair{3, 300}}) {
        report("ljung_box_q" + shape + " lags " + std::to_string(n_exclude + 1) + ".." +
                   std::to_string(max_lag),
               [&](Isa isa) {
                   return bytes_of(image_of<double>(movie64, s.height, s.width, s.frames,
                                                    velto::ljung_box_q_view_for(isa), 3, n_exclude,
                                                    max_lag));
               });
    }
    report("summary_images" + shape, [&](Isa isa) {
        velto::SummaryRequest request;
        request.movie = velto::time_last_view(movie64.data(), s.height, s.width, s.frames);
        const auto pixels = static_cast<std::size_t>(s.height * s.width);
        std::vector<float> images(pixels * velto::kSummaryImageCount);
        std::vector<double> q(pixels);
        for (std::uint32_t k = 0; k < velto::kSummaryImageCount; ++k) {
            request.images |= velto::summary_bit(static_cast<velto::SummaryImage>(k));
            request.images_f32[k] = images.data() + k * pixels;
        }
        request.ljung_box = q.data();
        velto::summary_images_with(request, 3, velto::summary_images_band_for(isa));
        Bytes bytes = bytes_of(images);
        append_bytes(bytes, q);
        return bytes;
    });
    report("running_half_sample_mode" + shape + " window 9 step 2", [&](Isa isa) {
        std::vector<float> out(s.size());
        velto::FloatOut to{out.data(), s.width * s.frames, s.frames, 1};
        velto::running_half_sample_mode_movie(
            velto::time_last_view(movie32.data(), s.height, s.width, s.frames), to,
            velto::RunningWindow{9, 2, velto::TieRule::middle, search_kind(isa)}, 3);
        return bytes_of(out);
    });
}

void oasis_traces() {
    const Shape trace{1, 1, 3000};
    std::vector<double> y = awkward_movie(trace, 99);
    for (double& v : y) {
        if (!std::isfinite(v)) v = 0.0;
    }
    for (const auto& [g, lam, s_min] :
         {std::tuple{0.95, 0.0, 0.0}, std::tuple{0.7, 2.5, 0.1}, std::tuple{1.0, 0.0, 0.5}}) {
        report("oasis_ar1 g=" + std::to_string(g) + " lam=" + std::to_string(lam) +
                   " s_min=" + std::to_string(s_min),
               [&](Isa) {
                   std::vector<double> cs(2 * y.size());
                   velto::oasis_ar1(y.data(), static_cast<std::int64_t>(y.size()), g, lam, s_min,
                                    cs.data(), cs.data() + y.size());
                   return bytes_of(cs);
               });
    }
}

// The batch deconvolution with its parameters estimated (noise from Welch's
// spectrum, g from autocovariances, the AR(2) kernel fit, the refinement of g)
// and given, on traces with gaps: one worker thread, then two, must agree.
void deconvolution_traces() {
    const double nan = std::nan("");
    const Shape block{1, 4, 700};
    std::vector<double> y = awkward_movie(block, 7);
    for (std::size_t k = 0; k < y.size(); ++k) {
        if (!std::isfinite(y[k])) y[k] = k % 5 == 0 ? nan : 0.0;
    }
    const std::int64_t count = block.width, n = block.frames;
    std::vector<double> trace(y.begin(), y.begin() + n);
    for (auto& v : trace) v = 0.0;  // the last row: a flat trace
    std::copy(trace.begin(), trace.end(), y.end() - n);
    struct Case {
        const char* name;
        velto::TraceParameters given;
    };
    const Case cases[] = {
        {"ar1 estimated", {nan, 0.0, nan, nan, nan, 0.0, 1, false}},
        {"ar2 estimated", {nan, nan, nan, nan, nan, 0.0, 2, false}},
        {"order chosen, auto events", {nan, nan, nan, nan, nan, nan, 0, false}},
        {"ar1 refined, relative s_min", {nan, 0.0, nan, nan, nan, -2.0, 1, true}},
        {"ar1 given", {0.9, 0.0, 1.5, 0.0, 0.3, 0.2, 1, false}},
    };
    for (const Case& c : cases) {
        report(std::string("deconvolve ") + c.name, [&](Isa) {
            std::vector<velto::TraceParameters> given(count, c.given);
            Bytes first;
            for (unsigned threads : {1u, 2u}) {
                std::vector<velto::TraceEstimates> used(count);
                std::vector<double> cs(2 * y.size());
                velto::deconvolve_traces(y.data(), count, n, given.data(), used.data(), cs.data(),
                                         cs.data() + y.size(), threads);
                std::vector<double> estimates;
                for (const auto& e : used) {
                    estimates.insert(estimates.end(), {e.g, e.g2, e.sn, e.b, e.lam, e.s_min,
                                                       double(e.order), double(e.converged)});
                }
                Bytes bytes = bytes_of(cs);
                append_bytes(bytes, estimates);
                if (threads == 1) {
                    first = bytes;
                } else if (bytes != first) {
                    std::fprintf(stderr, "FAILED: deconvolve %s: 2 threads differ from 1\n",
                                 c.name);
                    ++failures;
                }
            }
            return first;
        });
    }
}

// The robust spline baseline (each instruction set) and the images of the movie
// it detrends (each call runs on the widest instruction set this processor has).
void detrended_kernels(const Shape& s, std::int64_t window) {
    const std::vector<double> movie = awkward_movie(s, 777u + static_cast<std::uint64_t>(window));
    const std::string name = " " + s.name() + " window " + std::to_string(window);
    const auto pixels = static_cast<std::size_t>(s.height * s.width);
    const velto::MovieView view = velto::time_last_view(movie.data(), s.height, s.width, s.frames);
    // The refits in each instruction set, 4 and 8 traces side by side: the
    // same bits.
    for (const int lanes : {4, 8}) {
        report("spline_baseline" + name + " lanes " + std::to_string(lanes), [&](Isa isa) {
            std::vector<double> baselines(movie.size());
            velto::spline_baseline_traces(movie.data(), baselines.data(),
                                          static_cast<std::int64_t>(pixels), s.frames, window, isa,
                                          lanes);
            return bytes_of(baselines);
        });
    }
    report("detrended local_correlation" + name, [&](Isa) {
        std::vector<float> image(pixels);
        velto::detrended_local_correlation(view, image.data(), window, 3);
        return bytes_of(image);
    });
    report("detrended ljung_box_q" + name, [&](Isa) {
        std::vector<double> image(pixels);
        velto::detrended_ljung_box_q(view, image.data(), window, 0, 20, 3);
        return bytes_of(image);
    });
}

}  // namespace

int main() {
    for (const Shape& shape :
         {Shape{7, 5, 40}, Shape{3, 4, 1}, Shape{2, 3, 0}, Shape{5, 37, 301}, Shape{2, 3, 2049}}) {
        movie_kernels(shape, 12345u + static_cast<std::uint64_t>(shape.frames));
    }
    oasis_traces();
    deconvolution_traces();
    for (const auto& [shape, window] : {std::pair{Shape{7, 5, 40}, std::int64_t{9}},
                                        std::pair{Shape{5, 37, 301}, std::int64_t{50}},
                                        std::pair{Shape{2, 3, 1}, std::int64_t{5}}}) {
        detrended_kernels(shape, window);
    }
    return failures == 0 ? 0 : 1;
}
