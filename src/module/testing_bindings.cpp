// Test-only module _velto_testing: internals the tests and the benchmarks need
// to see directly. Built only with -DVELTO_BUILD_TESTING=ON.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "projections/half_sample_mode.hpp"
#include "projections/row_bands.hpp"

namespace py = pybind11;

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
        "The (row_begin, row_end) bands for a movie of `height` rows on `reported_threads` threads.");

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
}
