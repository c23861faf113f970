// Sorting many short sequences at once, one per vector lane: lane l of every row
// belongs to sequence l, so one min and one max of two rows is a compare-exchange
// in every sequence at once. Include it from a source compiled once per
// instruction set, outside any namespace (see isa.hpp).
//
// The network is Batcher's bitonic sort. It only moves keys, so it gives each
// lane the same ascending sequence as any other correct sort; its comparisons do
// not depend on the data, so no lane waits on another.
#pragma once

#include <cstdint>
#include <utility>

#include "projections/vector_lanes.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

// One row: a signed 32-bit key per lane.
using LaneKeys = Vec<std::int32_t, kLanesOf<std::int32_t>>;
inline constexpr std::int64_t kSortLanes = kLanesOf<std::int32_t>;

namespace lane_sort {

// Rows held in registers while the short-distance stages run. Sixteen also
// where the register file has only sixteen: the few spills cost less than the
// extra passes over the rows that eight would take.
inline constexpr int kRegisterRows = 16;

// Compare-exchange of two rows: the smaller key of each lane to `a` (kUp) or to `b`.
template <bool kUp>
inline __attribute__((always_inline)) void exchange(LaneKeys& a, LaneKeys& b) {
    const LaneKeys low = a < b ? a : b;
    const LaneKeys high = a < b ? b : a;
    a = kUp ? low : high;
    b = kUp ? high : low;
}

// One stage of the network over the registers: rows I and I + kJ for every I
// with bit kJ clear, ascending where bit kK of I is clear (descending where it
// is set), everything reversed when the block as a whole is to end descending.
template <int kJ, int kK, bool kUp, int... I>
inline __attribute__((always_inline)) void stage(LaneKeys* r, std::integer_sequence<int, I...>) {
    (((I & kJ) == 0 ? (((I & kK) == 0) == kUp ? exchange<true>(r[I], r[I | kJ])
                                              : exchange<false>(r[I], r[I | kJ]))
                    : void()),
     ...);
}

// Stages kJ, kJ / 2, ..., 1 of the merge of blocks of kK rows.
template <int kJ, int kK, bool kUp>
inline __attribute__((always_inline)) void stages(LaneKeys* r) {
    if constexpr (kJ >= 1) {
        stage<kJ, kK, kUp>(r, std::make_integer_sequence<int, kRegisterRows>{});
        stages<kJ / 2, kK, kUp>(r);
    }
}

// Sorts the kRegisterRows rows r[0 ..) lane by lane, ascending (kUp) or descending.
template <bool kUp, int kK = 2>
inline __attribute__((always_inline)) void sort_registers(LaneKeys* r) {
    if constexpr (kK <= kRegisterRows) {
        stages<kK / 2, kK, kUp>(r);
        sort_registers<kUp, kK * 2>(r);
    }
}

template <bool kUp>
void sort_block(LaneKeys* rows) {
    LaneKeys r[kRegisterRows];
    for (int i = 0; i < kRegisterRows; ++i) r[i] = rows[i];
    sort_registers<kUp>(r);
    for (int i = 0; i < kRegisterRows; ++i) rows[i] = r[i];
}

// The last stages of a merge, distances kRegisterRows / 2 .. 1, on one block of
// rows held in registers; the direction is the same for the whole block.
template <bool kUp>
void finish_block(LaneKeys* rows) {
    LaneKeys r[kRegisterRows];
    for (int i = 0; i < kRegisterRows; ++i) r[i] = rows[i];
    stages<kRegisterRows / 2, 2 * kRegisterRows, kUp>(r);
    for (int i = 0; i < kRegisterRows; ++i) rows[i] = r[i];
}

// Stages j and j / 2 in one pass over the rows of [base, base + 2 j).
template <bool kUp>
void two_stages(LaneKeys* rows, std::int64_t base, std::int64_t j) {
    const std::int64_t h = j / 2;
    for (std::int64_t i = base; i < base + h; ++i) {
        LaneKeys a = rows[i];
        LaneKeys b = rows[i + h];
        LaneKeys c = rows[i + j];
        LaneKeys d = rows[i + j + h];
        exchange<kUp>(a, c);
        exchange<kUp>(b, d);
        exchange<kUp>(a, b);
        exchange<kUp>(c, d);
        rows[i] = a;
        rows[i + h] = b;
        rows[i + j] = c;
        rows[i + j + h] = d;
    }
}

template <bool kUp>
void one_stage(LaneKeys* rows, std::int64_t base, std::int64_t j) {
    for (std::int64_t i = base; i < base + j; ++i) exchange<kUp>(rows[i], rows[i + j]);
}

}  // namespace lane_sort

// Rows to pad a sequence of `length` keys to before sort_lanes: the next power
// of two, at least one register block.
inline std::int64_t lane_sort_rows(std::int64_t length) {
    std::int64_t rows = lane_sort::kRegisterRows;
    while (rows < length) rows *= 2;
    return rows;
}

// Sorts every lane of rows[0 .. n) ascending; n is a power of two of at least
// lane_sort::kRegisterRows (lane_sort_rows). Works in place, allocates nothing.
// Cost: n / 2 * log2(n) * (log2(n) + 1) / 2 compare-exchanges of two rows; the
// stages of distance kRegisterRows and more are taken two per pass over the rows,
// the shorter ones in registers.
inline void sort_lanes(LaneKeys* rows, std::int64_t n) {
    using namespace lane_sort;
    constexpr std::int64_t R = kRegisterRows;
    // Blocks of R rows, sorted alternately up and down: each pair is a bitonic run.
    for (std::int64_t b = 0; b < n; b += 2 * R) {
        sort_block<true>(rows + b);
        if (b + R < n) sort_block<false>(rows + b + R);
    }
    // Merging runs of k / 2 into runs of k, up where bit k of the row is clear.
    for (std::int64_t k = 2 * R; k <= n; k *= 2) {
        std::int64_t j = k / 2;
        for (; j >= 2 * R; j /= 4) {
            for (std::int64_t base = 0; base < n; base += 2 * j) {
                (base & k) == 0 ? two_stages<true>(rows, base, j)
                                : two_stages<false>(rows, base, j);
            }
        }
        if (j == R) {
            for (std::int64_t base = 0; base < n; base += 2 * R) {
                (base & k) == 0 ? one_stage<true>(rows, base, R) : one_stage<false>(rows, base, R);
            }
        }
        for (std::int64_t b = 0; b < n; b += R) {
            (b & k) == 0 ? finish_block<true>(rows + b) : finish_block<false>(rows + b);
        }
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
