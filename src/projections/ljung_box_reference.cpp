#include <cstddef>
#include <vector>

#include "projections/ljung_box.hpp"

namespace velto {

void ljung_box_q_view_reference(const MovieTask<double>& task) {
    const MovieView& movie = task.movie;
    std::vector<double> trace(static_cast<std::size_t>(movie.frames));
    std::vector<double> centred(trace.size());
    for (std::int64_t i = task.band.row_begin; i < task.band.row_end; ++i) {
        for (std::int64_t j = 0; j < movie.width; ++j) {
            load_trace<double>(movie, i, j, 0, movie.frames, trace.data());
            task.image_data[movie.width * i + j] = ljung_box_q_trace(
                trace.data(), movie.frames, task.n_exclude, task.max_lag, centred.data());
        }
    }
}

}  // namespace velto
