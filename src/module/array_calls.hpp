// Shared by the two binding files: what happens between a converted NumPy
// argument and a kernel over raw buffers, and back. Only binding code includes
// this header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "projections/row_bands.hpp"

namespace velto::binding {

namespace py = pybind11;

template <typename Element>
using InputArray = py::array_t<Element, py::array::c_style | py::array::forcecast>;

// A movie projection: shape check and result allocation with the lock held,
// `run_bands(task)` without it, and the result handed back with it again.
// `run_bands` receives the whole movie's task (no band) and must have joined
// every thread it started when it returns or throws.
template <typename Element, typename RunBands>
py::array_t<Element> project_movie(const InputArray<Element>& movie, std::int32_t n_exclude,
                                   std::int32_t max_lag, RunBands run_bands) {
    if (movie.ndim() != 3) {
        throw std::runtime_error("expected a (H, W, T) array");
    }
    BandTask<Element> task;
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
        run_bands(task);
    }
    return image;
}

// Lag n_exclude + 1 below 0 would read before the start of every trace, so such
// an n_exclude is refused before the result exists and before any worker starts.
inline void check_n_exclude(std::int32_t n_exclude) {
    if (n_exclude < -1) {
        throw std::invalid_argument("n_exclude must be in [-1, 2147483647], got " +
                                    std::to_string(n_exclude));
    }
}

using TraceKernel = void (*)(const double* y, std::int64_t n, double g, double lam, double s_min,
                             double* c, double* s);

// Deconvolves one trace on the calling thread: shape check and both outputs with
// the lock held, the scan without it, the tuple built with it again.
inline py::tuple deconvolve_trace(const InputArray<double>& trace, double g, double lam,
                                  double s_min, TraceKernel kernel) {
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
        kernel(y, static_cast<std::int64_t>(length), g, lam, s_min, c, s);
    }
    return py::make_tuple(fitted, events);
}

}  // namespace velto::binding
