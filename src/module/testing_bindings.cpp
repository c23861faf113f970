// Test-only module _velto_testing: internals the tests and the benchmarks need
// to see directly. Built only with -DVELTO_BUILD_TESTING=ON.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>
#include <vector>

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
}
