// The running half-sample mode of one trace: the window's finite samples are
// kept sorted as they slide, so each exact frame costs a merge or a shift and
// the search, never a fresh sort of the whole window.
#include "projections/running_half_sample_mode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velto {

namespace {

constexpr std::uint32_t kSignBit = 0x80000000u;
constexpr std::uint32_t kExponentBits = 0x7F800000u;

// float32 bits -> an unsigned key that orders like the value, -0.0 just below
// +0.0; equal keys are equal bit patterns, so the sorted window does not depend
// on the time order of its samples.
inline std::uint32_t to_key(std::uint32_t bits) {
    const auto negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(bits) >> 31);
    return bits ^ (negative | kSignBit);
}

// The inverse of to_key: float32 bits.
inline std::uint32_t from_key(std::uint32_t key) {
    const auto negative = static_cast<std::uint32_t>(static_cast<std::int32_t>(~key) >> 31);
    return key ^ (negative | kSignBit);
}

SortedSearch chosen_search(SearchKind kind) {
    switch (kind) {
        case SearchKind::twin:
            return nullptr;
        case SearchKind::baseline:
            return sorted_search_for(Isa::baseline);
        case SearchKind::avx2:
            return sorted_search_for(Isa::avx2);
        case SearchKind::avx512:
            return sorted_search_for(Isa::avx512);
        case SearchKind::best:
            break;
    }
    return sorted_search_for(best_isa());
}

// Appends the keys of the finite samples of trace[begin, end) to keys + n and
// returns the new count. The trace holds float32 values widened to double, so
// narrowing them back is exact; NaN and +-inf have all exponent bits set.
std::int64_t gather_keys(const double* trace, std::int64_t begin, std::int64_t end,
                         std::uint32_t* keys, std::int64_t n) {
    for (std::int64_t t = begin; t < end; ++t) {
        const float value = static_cast<float>(trace[t]);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        keys[n] = to_key(bits);
        n += (bits & kExponentBits) != kExponentBits ? 1 : 0;
    }
    return n;
}

// In the sorted keys[0 .. n), replaces one `leaving` key (present) by
// `entering`, shifting only the keys between their two positions.
void replace_sorted(std::uint32_t* keys, std::int64_t n, std::uint32_t leaving,
                    std::uint32_t entering) {
    std::uint32_t* end = keys + n;
    std::uint32_t* hole = std::lower_bound(keys, end, leaving);
    if (entering >= leaving) {
        std::uint32_t* slot = std::upper_bound(hole + 1, end, entering);
        std::memmove(hole, hole + 1, static_cast<std::size_t>(slot - hole - 1) * sizeof *keys);
        *(slot - 1) = entering;
    } else {
        std::uint32_t* slot = std::upper_bound(keys, hole, entering);
        std::memmove(slot + 1, slot, static_cast<std::size_t>(hole - slot) * sizeof *keys);
        *slot = entering;
    }
}

}  // namespace

RunningHalfSampleMode::RunningHalfSampleMode(std::int64_t frames, RunningWindow params)
    : frames_(std::max<std::int64_t>(frames, 0)), params_(params) {
    // A window of 2T + 1 frames already covers every frame from every frame, and
    // a step of T reaches the last frame directly: larger values change nothing.
    params_.window = std::clamp<std::int64_t>(params_.window, 1, 2 * frames_ + 1);
    params_.step = std::clamp<std::int64_t>(params_.step, 1, std::max<std::int64_t>(frames_, 1));
    const auto room = static_cast<std::size_t>(std::min(params_.window, frames_));
    window_.resize(room);
    merged_.resize(room + 1);  // + 1: room for a sentinel
    leaving_.resize(room + 1);
    entering_.resize(room + 1);
    search_ = chosen_search(params_.search);
    sorted_.resize(room);
    if (search_ == nullptr) {
        widened_.resize(room);
    }
}

double RunningHalfSampleMode::exact(const std::uint32_t* keys, std::int64_t n) {
    float* sorted = sorted_.data();
    for (std::int64_t k = 0; k < n; ++k) {
        const std::uint32_t bits = from_key(keys[k]);
        std::memcpy(sorted + k, &bits, sizeof bits);
    }
    if (search_ != nullptr) {
        return search_(sorted_.data(), n, params_.ties);
    }
    for (std::int64_t k = 0; k < n; ++k) {
        widened_[static_cast<std::size_t>(k)] =
            static_cast<double>(sorted_[static_cast<std::size_t>(k)]);
    }
    return half_sample_mode_sorted_ties(widened_.data(), n, params_.ties);
}

void RunningHalfSampleMode::slide(const double* trace, std::int64_t old_lo, std::int64_t old_hi,
                                  std::int64_t lo, std::int64_t hi) {
    std::uint32_t* window = window_.data();
    if (lo >= old_hi) {  // nothing kept (or the first window): sort afresh
        count_ = gather_keys(trace, lo, hi, window, 0);
        std::sort(window, window + count_);
        return;
    }
    const std::int64_t leaving = gather_keys(trace, old_lo, lo, leaving_.data(), 0);
    const std::int64_t entering = gather_keys(trace, old_hi, hi, entering_.data(), 0);
    if (leaving == 1 && entering == 1) {
        replace_sorted(window, count_, leaving_[0], entering_[0]);
        return;
    }
    if (leaving + entering == 1) {  // a window growing or shrinking at an end
        std::uint32_t* end = window + count_;
        if (leaving == 1) {
            std::uint32_t* hole = std::lower_bound(window, end, leaving_[0]);
            std::memmove(hole, hole + 1, static_cast<std::size_t>(end - hole - 1) * sizeof *hole);
            --count_;
        } else {
            std::uint32_t* slot = std::upper_bound(window, end, entering_[0]);
            std::memmove(slot + 1, slot, static_cast<std::size_t>(end - slot) * sizeof *slot);
            *slot = entering_[0];
            ++count_;
        }
        return;
    }
    std::sort(leaving_.begin(), leaving_.begin() + leaving);
    std::sort(entering_.begin(), entering_.begin() + entering);
    // Few samples enter or leave against the many that stay, so one pass copies
    // the window and branches only on the rare sample that leaves or enters
    // before the next kept one. Each short list ends in a sentinel above every
    // finite key (0xFFFFFFFF is the key of a NaN, never stored); every leaving
    // key is in the window, and all three lists ascend.
    constexpr std::uint32_t kSentinel = 0xFFFFFFFFu;
    leaving_[static_cast<std::size_t>(leaving)] = kSentinel;
    entering_[static_cast<std::size_t>(entering)] = kSentinel;
    const std::uint32_t* out_keys = leaving_.data();
    const std::uint32_t* in_keys = entering_.data();
    std::uint32_t* merged = merged_.data();
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count_; ++i) {
        const std::uint32_t key = window[i];
        if (__builtin_expect(key == *out_keys, 0)) {
            ++out_keys;
            continue;
        }
        while (__builtin_expect(*in_keys < key, 0)) {
            merged[n++] = *in_keys++;
        }
        merged[n++] = key;
    }
    while (*in_keys != kSentinel) {
        merged[n++] = *in_keys++;
    }
    window_.swap(merged_);
    count_ = n;
}

void RunningHalfSampleMode::run(const double* trace, float* f0, std::int64_t f0_stride) {
    const std::int64_t T = frames_;
    const std::int64_t before = params_.window / 2;
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    count_ = 0;
    std::int64_t previous = -1;
    float previous_value = 0.0f;
    for (std::int64_t t = 0; t < T;) {
        const std::int64_t new_lo = std::max<std::int64_t>(t - before, 0);
        const std::int64_t new_hi = std::min(t - before + params_.window, T);
        slide(trace, lo, hi, new_lo, new_hi);
        lo = new_lo;
        hi = new_hi;
        const auto value = static_cast<float>(exact(window_.data(), count_));
        f0[t * f0_stride] = value;
        if (previous >= 0 && t - previous > 1) {
            const auto a = static_cast<double>(previous_value);
            const auto b = static_cast<double>(value);
            const auto span = static_cast<double>(t - previous);
            for (std::int64_t u = previous + 1; u < t; ++u) {
                const double fraction = static_cast<double>(u - previous) / span;
                f0[u * f0_stride] = static_cast<float>(a + (b - a) * fraction);
            }
        }
        previous = t;
        previous_value = value;
        if (t == T - 1) {
            break;
        }
        t = std::min(t + params_.step, T - 1);
    }
}

double RunningHalfSampleMode::whole(const double* trace) {
    const std::int64_t n = gather_keys(trace, 0, frames_, window_.data(), 0);
    std::sort(window_.begin(), window_.begin() + n);
    return exact(window_.data(), n);
}

}  // namespace velto
