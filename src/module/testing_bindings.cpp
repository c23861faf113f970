// Test-only module _velto_testing: internals the tests and the benchmarks need
// to see directly, such as band planning, each instruction-set variant of the
// fast kernels and their straightforward twins. Built only with
// -DVELTO_BUILD_TESTING=ON; never part of what users install.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "deconvolution/oasis_ar1.hpp"
#include "module/array_calls.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/isa.hpp"
#include "projections/ljung_box.hpp"
#include "projections/local_correlation.hpp"
#include "projections/row_bands.hpp"
#include "projections/spline_baseline.hpp"

namespace py = pybind11;

namespace {

using velto::binding::InputArray;

velto::Isa parse_isa(const std::string& name) {
    if (name == "baseline") return velto::Isa::baseline;
    if (name == "avx2") return velto::Isa::avx2;
    if (name == "avx512") return velto::Isa::avx512;
    throw std::invalid_argument("unknown instruction set: " + name);
}

// Runs one variant of a movie kernel over the C-contiguous movie on `threads`
// bands (the count a machine with that many hardware threads would use), with the
// lock released: "reference" is the straightforward twin, any other name an
// instruction set.
template <typename Element>
py::array_t<Element> run_variant(const InputArray<Element>& movie, const std::string& variant,
                                 unsigned threads, velto::MovieKernel<Element> reference,
                                 velto::MovieKernel<Element> (*fast_for)(velto::Isa),
                                 std::int32_t n_exclude = 0, std::int32_t max_lag = 0) {
    velto::MovieKernel<Element> kernel = reference;
    if (variant != "reference") {
        const velto::Isa isa = parse_isa(variant);
        if (!velto::isa_supported(isa)) throw std::invalid_argument("not usable here: " + variant);
        kernel = fast_for(isa);
    }
    return velto::binding::project_movie<Element>(velto::binding::time_last_movie(movie), kernel,
                                                  threads, n_exclude, max_lag);
}

}  // namespace

PYBIND11_MODULE(_velto_testing, m) {
    m.doc() = "Test-only internals of velto_native.";

    m.def(
        "plan_row_bands",
        [](std::int64_t height, unsigned reported_threads) {
            std::vector<std::pair<std::int64_t, std::int64_t>> bands;
            for (const auto& band : velto::plan_row_bands(height, reported_threads)) {
                bands.emplace_back(band.row_begin, band.row_end);
            }
            return bands;
        },
        py::arg("height"), py::arg("reported_threads"),
        "The (row_begin, row_end) bands for a movie of `height` rows on `reported_threads` "
        "threads.");

    m.def(
        "spline_baseline",
        [](const InputArray<double>& traces, std::int64_t window, const std::string& variant,
           int lanes) {
            if (traces.ndim() != 2) throw std::invalid_argument("expected an (N, T) array");
            if (window < 1) throw std::invalid_argument("window must be 1 or more");
            const velto::Isa isa = parse_isa(variant);
            if (!velto::isa_supported(isa))
                throw std::invalid_argument("not usable here: " + variant);
            const std::int64_t count = traces.shape(0);
            const std::int64_t frames = traces.shape(1);
            py::array_t<double> out({count, frames});
            velto::spline_baseline_traces(traces.data(), out.mutable_data(), count, frames, window,
                                          isa, lanes);
            return out;
        },
        py::arg("traces"), py::arg("window"), py::arg("variant"), py::arg("lanes"),
        "Spline baselines of the rows of an (N, T) array by the refits of one instruction set, "
        "`lanes` (4 or 8) traces side by side.");

    m.def(
        "detrend_plan",
        [](std::int64_t frames, std::int64_t window, bool by_frame, std::int64_t output_size) {
            const velto::DetrendPlan plan =
                velto::plan_detrend(frames, window, by_frame, output_size);
            return py::make_tuple(plan.lanes, plan.group, plan.total_bytes());
        },
        py::arg("frames"), py::arg("window"), py::arg("by_frame"), py::arg("output_size"),
        "(lanes, pixels per group, scratch bytes per worker) of a detrended kernel: output_size 8 "
        "for "
        "the Ljung-Box Q, 4 for the local correlation.");

    m.def(
        "usable_isas",
        [] {
            std::vector<std::string> names{"baseline"};
            if (velto::isa_supported(velto::Isa::avx2)) names.emplace_back("avx2");
            if (velto::isa_supported(velto::Isa::avx512)) names.emplace_back("avx512");
            return names;
        },
        "The instruction-set variants this machine can run, narrowest first.");

    m.def(
        "local_correlation",
        [](const InputArray<float>& movie, const std::string& variant, unsigned threads) {
            return run_variant<float>(movie, variant, threads,
                                      &velto::local_correlation_view_reference,
                                      &velto::local_correlation_view_for);
        },
        py::arg("movie"), py::arg("variant"), py::arg("threads") = 1,
        "local_correlation with a chosen kernel variant ('reference' is the straightforward "
        "twin) on `threads` bands.");

    m.def(
        "half_sample_mode",
        [](const InputArray<float>& movie, const std::string& variant, unsigned threads) {
            return run_variant<float>(movie, variant, threads,
                                      &velto::half_sample_mode_view_reference,
                                      &velto::half_sample_mode_view_for);
        },
        py::arg("movie"), py::arg("variant"), py::arg("threads") = 1,
        "half_sample_mode with a chosen kernel variant ('reference' is the straightforward "
        "twin) on `threads` bands.");

    m.def(
        "ljung_box_q_statistic",
        [](const InputArray<double>& movie, std::int32_t n_exclude, std::int32_t max_lag,
           const std::string& variant, unsigned threads) {
            velto::binding::check_n_exclude(n_exclude);
            return run_variant<double>(movie, variant, threads, &velto::ljung_box_q_view_reference,
                                       &velto::ljung_box_q_view_for, n_exclude, max_lag);
        },
        py::arg("movie"), py::arg("n_exclude"), py::arg("max_lag"), py::arg("variant"),
        py::arg("threads") = 1,
        "ljung_box_q_statistic with a chosen kernel variant ('reference' is the straightforward "
        "twin) on `threads` bands.");

    m.def(
        "half_sample_mode_sorted",
        [](const py::array_t<double, py::array::c_style | py::array::forcecast>& x) {
            if (x.ndim() != 1) {
                throw std::runtime_error("expected a 1D array");
            }
            return velto::half_sample_mode_sorted(x.data(), static_cast<std::int64_t>(x.shape(0)));
        },
        py::arg("x"),
        "The half-sample mode of `x`, finite and sorted ascending (not checked), in double.");

    m.def(
        "oasis_ar1",
        [](const py::array_t<double, py::array::c_style | py::array::forcecast>& trace, double g,
           double lam, double s_min, const std::string& variant) {
            velto::binding::TraceKernel kernel = nullptr;
            if (variant == "reference") {
                kernel = &velto::oasis_ar1_reference;
            } else if (variant == "fast") {
                kernel = &velto::oasis_ar1;
            } else {
                throw std::invalid_argument("unknown oasis_ar1 variant: " + variant);
            }
            return velto::binding::deconvolve_trace(trace, g, lam, s_min, kernel);
        },
        py::arg("trace"), py::arg("g"), py::arg("lam"), py::arg("s_min"), py::arg("variant"),
        "oasis_ar1 with a chosen kernel: 'fast' (the one users get) or 'reference' (the "
        "straightforward twin calling std::pow at every merge test).");
}
