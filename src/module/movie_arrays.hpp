// Binding helpers of the private module _kernels: a NumPy array as the caller
// holds it, turned into a MovieView (no copy), and the worker count. Only binding
// code includes this header.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "projections/movie_view.hpp"

namespace velto::binding {

namespace py = pybind11;

// The element kind of `array`, or an invalid_argument naming the dtype. The
// package decides which arrays are passed in place; this is the last guard.
inline SampleKind sample_kind(const py::array& array) {
    const py::dtype dtype = array.dtype();
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    // NumPy's own answer: a dtype may spell the native order explicitly ('<' on a
    // little-endian machine, as some stores make them), which is still native.
    if (!dtype.attr("isnative").cast<bool>()) {
        throw std::invalid_argument("byte-swapped arrays are not read in place");
    }
    if (kind == 'f' && size == 4) return SampleKind::f32;
    if (kind == 'f' && size == 8) return SampleKind::f64;
    if (kind == 'u' && size == 1) return SampleKind::u8;
    if (kind == 'i' && size == 1) return SampleKind::i8;
    if (kind == 'u' && size == 2) return SampleKind::u16;
    if (kind == 'i' && size == 2) return SampleKind::i16;
    throw std::invalid_argument("dtype " + std::string(py::str(dtype)) + " is not read in place");
}

// A view of a 3-D array with time on axis `time_axis` (0 or 2): (T, H, W) or
// (H, W, T). Strides must be whole elements; the array stays owned by the caller,
// who keeps it referenced for the whole call.
inline MovieView view_movie(const py::array& array, int time_axis) {
    if (array.ndim() != 3) {
        throw std::invalid_argument("expected a 3-D movie, got " + std::to_string(array.ndim()) +
                                    " dimensions");
    }
    if (time_axis != 0 && time_axis != 2) {
        throw std::invalid_argument("time_axis must be 0 or 2");
    }
    MovieView view;
    view.kind = sample_kind(array);
    view.data = array.data();
    const auto itemsize = static_cast<py::ssize_t>(array.itemsize());
    std::int64_t strides[3];
    for (int axis = 0; axis < 3; ++axis) {
        if (array.strides(axis) % itemsize != 0) {
            throw std::invalid_argument("strides must be whole elements");
        }
        strides[axis] = static_cast<std::int64_t>(array.strides(axis) / itemsize);
    }
    const int row_axis = time_axis == 0 ? 1 : 0;
    view.height = static_cast<std::int64_t>(array.shape(row_axis));
    view.width = static_cast<std::int64_t>(array.shape(row_axis + 1));
    view.frames = static_cast<std::int64_t>(array.shape(time_axis));
    view.row_stride = strides[row_axis];
    view.col_stride = strides[row_axis + 1];
    view.time_stride = strides[time_axis];
    return view;
}

// A worker count chosen by the package (>= 1); checked again here so that no
// caller of the private module can ask for zero or a negative count.
inline unsigned worker_count(int threads) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be >= 1, got " + std::to_string(threads));
    }
    return static_cast<unsigned>(threads);
}

}  // namespace velto::binding
