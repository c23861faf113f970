// _kernels: images entry points.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/array_calls.hpp"
#include "module/interruptible.hpp"
#include "module/kernels_module.hpp"
#include "module/movie_arrays.hpp"
#include "projections/summary_images.hpp"

namespace velto::binding {

namespace {

namespace py = pybind11;

// Python names of the images, indexed by SummaryImage.
constexpr std::array<const char*, kSummaryImageCount> kImageNames = {"local_correlation",
                                                                     "half_sample_mode",
                                                                     "ljung_box_q_statistic",
                                                                     "neighbour_correlation",
                                                                     "mean",
                                                                     "max",
                                                                     "min",
                                                                     "std",
                                                                     "peak_to_noise"};

SummaryImage image_named(const std::string& name) {
    for (std::uint32_t k = 0; k < kSummaryImageCount; ++k) {
        if (name == kImageNames[k]) return static_cast<SummaryImage>(k);
    }
    throw std::invalid_argument("unknown summary image " + name);
}

Isa isa_named(const std::string& name) {
    if (name == "best") return best_isa();
    const Isa isa = name == "avx512" ? Isa::avx512 : name == "avx2" ? Isa::avx2 : Isa::baseline;
    if ((name != "baseline" && isa == Isa::baseline) || !isa_supported(isa)) {
        throw std::invalid_argument("instruction set not usable here: " + name);
    }
    return isa;
}

// Returns ({name: image}, samples read from the movie). `isa` and
// `strip_columns` only exist for the tests: any value gives the same bits.
std::pair<py::dict, std::int64_t> summary_images(const py::array& movie, int time_axis,
                                                 const std::vector<std::string>& names,
                                                 int neighbours, std::int32_t n_exclude,
                                                 std::int32_t max_lag, int threads,
                                                 std::int64_t strip_columns,
                                                 const std::string& isa) {
    SummaryRequest request;
    request.movie = view_movie(movie, time_axis);
    const unsigned workers = worker_count(threads);
    if (neighbours != 4 && neighbours != 8) {
        throw std::invalid_argument("neighbours must be 4 or 8, got " + std::to_string(neighbours));
    }
    check_n_exclude(n_exclude);
    if (strip_columns < 1) throw std::invalid_argument("strip_columns must be >= 1");
    request.neighbours = neighbours;
    request.n_exclude = n_exclude;
    request.max_lag = max_lag;
    request.strip_columns = strip_columns;
    const SummaryBandKernel kernel = summary_images_band_for(isa_named(isa));

    const auto height = static_cast<py::ssize_t>(request.movie.height);
    const auto width = static_cast<py::ssize_t>(request.movie.width);
    py::dict result;
    for (const std::string& name : names) {
        const SummaryImage image = image_named(name);
        if (request.images & summary_bit(image)) continue;
        request.images |= summary_bit(image);
        if (image == kLjungBox) {
            py::array_t<double> out({height, width});
            request.ljung_box = out.mutable_data();
            result[py::str(name)] = out;
        } else {
            py::array_t<float> out({height, width});
            request.images_f32[image] = out.mutable_data();
            result[py::str(name)] = out;
        }
    }
    std::int64_t read = 0;
    // The workers read the movie (kept referenced by the caller) and write the
    // result buffers (kept by `result`).
    run_until_interrupted(
        [&](StopRequest& stop) { read = summary_images_with(request, workers, kernel, &stop); });
    return {result, read};
}

}  // namespace

void register_images(py::module_& m) {
    m.def("summary_images", &summary_images, py::arg("movie"), py::arg("time_axis"),
          py::arg("names"), py::arg("neighbours"), py::arg("n_exclude"), py::arg("max_lag"),
          py::arg("threads"), py::arg("strip_columns") = 22, py::arg("isa") = "best",
          "Several (H, W) images from one read of the movie: ({name: image}, samples read).");
}

}  // namespace velto::binding
