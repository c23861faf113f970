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
#include <stdexcept>
#include <string>

#include "deconvolution/oasis_ar1.hpp"
#include "projections/half_sample_mode.hpp"
#include "projections/ljung_box.hpp"
#include "projections/local_correlation.hpp"
#include "projections/row_bands.hpp"

namespace py = pybind11;

namespace {

template <typename Element>
using InputArray = py::array_t<Element, py::array::c_style | py::array::forcecast>;

// Runs a movie projection: shape check and result allocation with the lock
// held, the row bands without it, and the result handed back with it again.
template <typename Element>
py::array_t<Element> project_movie(const InputArray<Element>& movie,
                                   velto::BandKernel<Element> kernel,
                                   std::int32_t n_exclude = 0, std::int32_t max_lag = 0) {
    if (movie.ndim() != 3) {
        throw std::runtime_error("expected a (H, W, T) array");
    }
    velto::BandTask<Element> task;
    task.height = static_cast<std::int64_t>(movie.shape(0));
    task.width = static_cast<std::int64_t>(movie.shape(1));
    task.frames = static_cast<std::int64_t>(movie.shape(2));
    task.n_exclude = n_exclude;
    task.max_lag = max_lag;

    py::array_t<Element> image({movie.shape(0), movie.shape(1)});
    task.movie_data = movie.data();
    task.image_data = image.mutable_data();
    {
        // Safe without the lock: the workers touch only the two raw buffers, both
        // kept alive by references held on this thread, and every worker is joined
        // (even on failure) before this scope retakes the lock.
        py::gil_scoped_release release;
        velto::run_row_bands(task, kernel);
    }
    return image;
}

py::array_t<float> local_correlation(const InputArray<float>& movie) {
    return project_movie<float>(movie, &velto::local_correlation_band);
}

py::array_t<float> half_sample_mode(const InputArray<float>& movie) {
    return project_movie<float>(movie, &velto::half_sample_mode_band);
}

py::array_t<double> ljung_box_q_statistic(const InputArray<double>& movie, int n_exclude,
                                          int max_lag) {
    // Lag n_exclude + 1 below 0 would read before the start of every trace, so it
    // is refused here, before the result exists and before any worker starts.
    if (n_exclude < -1) {
        throw std::invalid_argument("n_exclude must be in [-1, 2147483647], got " +
                                    std::to_string(n_exclude));
    }
    return project_movie<double>(movie, &velto::ljung_box_q_band, n_exclude, max_lag);
}

// Deconvolves one trace on the calling thread: shape check and both outputs with
// the lock held, the scan without it, the tuple built with it again.
py::tuple oasis_ar1(const InputArray<double>& trace, double g, double lam, double s_min) {
    if (trace.ndim() != 1) {
        throw std::runtime_error("expected a 1D array");
    }
    const py::ssize_t length = trace.shape(0);
    py::array_t<double> fitted(length);
    py::array_t<double> events(length);
    const double* y = trace.data();
    double* c = fitted.mutable_data();
    double* s = events.mutable_data();
    {
        // Safe without the lock: the scan reads and writes only the three raw buffers,
        // whose arrays this frame keeps referenced, and touches no Python object.
        py::gil_scoped_release release;
        velto::oasis_ar1(y, static_cast<std::int64_t>(length), g, lam, s_min, c, s);
    }
    return py::make_tuple(fitted, events);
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
