// Shared by the two binding files: what happens between a converted NumPy
// argument and a kernel over raw buffers, and back. Only binding code includes
// this header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "projections/movie_view.hpp"

namespace velto::binding {

namespace py = pybind11;

template <typename Element>
using InputArray = py::array_t<Element, py::array::c_style | py::array::forcecast>;

// The compiled module's movie argument, already a C-contiguous (H, W, T) array
// of Element, as a view; "expected a (H, W, T) array" for any other dimension.
template <typename Element>
MovieView time_last_movie(const InputArray<Element>& movie) {
    if (movie.ndim() != 3) {
        throw std::runtime_error("expected a (H, W, T) array");
    }
    return time_last_view(movie.data(), static_cast<std::int64_t>(movie.shape(0)),
                          static_cast<std::int64_t>(movie.shape(1)),
                          static_cast<std::int64_t>(movie.shape(2)));
}

// A movie projection: the (H, W) result allocated with the lock held, `kernel`
// run on at most `threads` workers without it, the result handed back with it
// again. The caller keeps the array behind `movie` referenced for the call.
template <typename Element>
py::array_t<Element> project_movie(const MovieView& movie, MovieKernel<Element> kernel,
                                   unsigned threads, std::int32_t n_exclude = 0,
                                   std::int32_t max_lag = 0) {
    MovieTask<Element> task;
    task.movie = movie;
    task.n_exclude = n_exclude;
    task.max_lag = max_lag;
    py::array_t<Element> image(
        {static_cast<py::ssize_t>(movie.height), static_cast<py::ssize_t>(movie.width)});
    task.image_data = image.mutable_data();
    {
        // Safe without the lock: the workers touch only the two raw buffers, both
        // kept alive by references held on this thread, and every worker is joined
        // (even on failure) before this scope retakes the lock.
        py::gil_scoped_release release;
        run_movie_bands(task, kernel, threads);
    }
    return image;
}

// The one lag check of both compiled modules (every Ljung-Box entry point and the
// summary images): lag n_exclude + 1 below 0 would read before the start of every
// trace, so such an n_exclude is refused before the result exists and before any
// worker starts. Any 32-bit max_lag is taken (lags above T add nothing).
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
