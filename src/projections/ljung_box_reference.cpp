#include <cstddef>
#include <vector>

#include "projections/ljung_box.hpp"

namespace velto {

void ljung_box_q_band_reference(const BandTask<double>& task) {
    std::vector<double> centred(static_cast<std::size_t>(task.frames));
    for (std::int64_t i = task.band.row_begin; i < task.band.row_end; ++i) {
        for (std::int64_t j = 0; j < task.width; ++j) {
            const std::int64_t pixel = task.width * i + j;
            const double* trace = task.movie_data + task.frames * pixel;
            task.image_data[pixel] =
                ljung_box_q_trace(trace, task.frames, task.n_exclude, task.max_lag, centred.data());
        }
    }
}

}  // namespace velto
