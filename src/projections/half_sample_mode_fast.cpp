// The fast half-sample-mode band kernels: each picks the sorting path that
// suits the trace length and the instruction set. This file is compiled once per
// instruction set, with VELTO_ISA_NAMESPACE naming the variant; see isa.hpp.
#include "projections/half_sample_mode.hpp"
#include "projections/half_sample_mode_paths.hpp"
#include "projections/lane_sort.hpp"

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

void modes_of_band(const MovieTask<float>& task, TieRule ties) {
    if (task.movie.width <= 0 || task.band.row_end <= task.band.row_begin) return;
    const std::int64_t frames = task.movie.frames;
    if (lanes_pay_off(frames, lane_sort_rows(frames))) {
        modes_by_lanes(task, ties);
    } else {
        modes_by_radix(task, ties);
    }
}

}  // namespace

void half_sample_mode_view(const MovieTask<float>& task) {
    modes_of_band(task, TieRule::lowest);
}

void half_sample_mode_view_middle(const MovieTask<float>& task) {
    modes_of_band(task, TieRule::middle);
}

}  // namespace velto::VELTO_ISA_NAMESPACE
