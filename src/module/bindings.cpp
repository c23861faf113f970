// The Python face of _velto_native: argument conversion, result arrays, the
// interpreter lock, and the function table. The kernels it calls are plain C++
// over raw pointers and extents and never see a Python object.
//
// Exceptions thrown below are translated by pybind11: std::runtime_error (and
// std::system_error, a thread that could not start) becomes RuntimeError,
// std::bad_alloc becomes MemoryError, std::invalid_argument becomes ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <thread>

#include "deconvolution/oasis_ar1.hpp"
#include "module/array_calls.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/ljung_box.hpp"
#include "projections/local_correlation.hpp"

namespace py = pybind11;

namespace {

using velto::binding::InputArray;

using velto::binding::project_movie;
using velto::binding::time_last_movie;

// Every worker count below is the machine's hardware thread count, asked on each
// call; the instruction-set variant is chosen once per call.
py::array_t<float> local_correlation(const InputArray<float>& movie) {
    return project_movie<float>(time_last_movie(movie),
                                velto::local_correlation_view_for(velto::best_isa()),
                                std::thread::hardware_concurrency());
}

py::array_t<float> half_sample_mode(const InputArray<float>& movie) {
    return project_movie<float>(time_last_movie(movie),
                                velto::half_sample_mode_view_for(velto::best_isa()),
                                std::thread::hardware_concurrency());
}

py::array_t<double> ljung_box_q_statistic(const InputArray<double>& movie, int n_exclude,
                                          int max_lag) {
    velto::binding::check_n_exclude(n_exclude);
    return project_movie<double>(time_last_movie(movie),
                                 velto::ljung_box_q_view_for(velto::best_isa()),
                                 std::thread::hardware_concurrency(), n_exclude, max_lag);
}

py::tuple oasis_ar1(const InputArray<double>& trace, double g, double lam, double s_min) {
    return velto::binding::deconvolve_trace(trace, g, lam, s_min, &velto::oasis_ar1);
}

}  // namespace

PYBIND11_MODULE(_velto_native, m) {
    m.doc() = "Optional native (C++) accelerators for velto's per-pixel projections.";

    m.def("local_correlation", &local_correlation,
          "Local-correlation image: Pearson correlation of each pixel's trace with the mean "
          "trace of its up-to-8 spatial neighbors.");
    m.def("half_sample_mode", &half_sample_mode,
          "Per-pixel half-sample mode across time (Bickel & Fruehwirth 2006).");
    m.def("oasis_ar1", &oasis_ar1, py::arg("trace"), py::arg("g"), py::arg("lam") = 0.0,
          py::arg("s_min") = 0.0, "Exact AR(1) OASIS deconvolution (pool-adjacent-violators).");
    m.def("ljung_box_q_statistic", &ljung_box_q_statistic, py::arg("movie"), py::arg("n_exclude"),
          py::arg("max_lag"), "Per-pixel Ljung-Box Q statistic across a movie.");
}
