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

inline std::uint32_t key_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return to_key(bits);
}

inline float value_of(std::uint32_t key) {
    const std::uint32_t bits = from_key(key);
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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

// The number of values of the sorted x[0 .. n) whose key is below `key`
// (kOrEqual: not above it). Without branches on the data: a search per frame
// would otherwise mispredict about half of its steps.
template <bool kOrEqual>
std::int64_t rank(const float* x, std::int64_t n, std::uint32_t key) {
    if (n <= 0) return 0;
    const float* base = x;
    while (n > 1) {
        const std::int64_t half = n / 2;
        const std::uint32_t probe = key_of(base[half - 1]);
        base += (kOrEqual ? probe <= key : probe < key) ? half : 0;
        n -= half;
    }
    const std::uint32_t probe = key_of(*base);
    return (base - x) + ((kOrEqual ? probe <= key : probe < key) ? 1 : 0);
}

// In the sorted values[0 .. n), replaces one value of key `leaving` (present)
// by that of key `entering`, shifting only the values between their positions.
void replace_sorted(float* values, std::int64_t n, std::uint32_t leaving, std::uint32_t entering) {
    const std::int64_t hole = rank<false>(values, n, leaving);
    if (entering >= leaving) {
        const std::int64_t slot = hole + 1 + rank<true>(values + hole + 1, n - hole - 1, entering);
        std::memmove(values + hole, values + hole + 1,
                     static_cast<std::size_t>(slot - hole - 1) * sizeof *values);
        values[slot - 1] = value_of(entering);
    } else {
        const std::int64_t slot = rank<true>(values, hole, entering);
        std::memmove(values + slot + 1, values + slot,
                     static_cast<std::size_t>(hole - slot) * sizeof *values);
        values[slot] = value_of(entering);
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
    merged_.resize(room);
    leaving_.resize(room + 1);  // + 1: room for a sentinel
    entering_.resize(room + 1);
    search_ = chosen_search(params_.search);
    if (search_ == nullptr) {
        widened_.resize(room);
    }
}

double RunningHalfSampleMode::exact(std::int64_t n) {
    if (search_ != nullptr) {
        return search_(window_.data(), n, params_.ties);
    }
    for (std::int64_t k = 0; k < n; ++k) {
        widened_[static_cast<std::size_t>(k)] =
            static_cast<double>(window_[static_cast<std::size_t>(k)]);
    }
    return half_sample_mode_sorted_ties(widened_.data(), n, params_.ties);
}

void RunningHalfSampleMode::sort_afresh(const double* trace, std::int64_t lo, std::int64_t hi) {
    std::uint32_t* keys = leaving_.data();
    count_ = gather_keys(trace, lo, hi, keys, 0);
    std::sort(keys, keys + count_);
    for (std::int64_t k = 0; k < count_; ++k) {
        window_[static_cast<std::size_t>(k)] = value_of(keys[k]);
    }
}

void RunningHalfSampleMode::slide(const double* trace, std::int64_t old_lo, std::int64_t old_hi,
                                  std::int64_t lo, std::int64_t hi) {
    float* window = window_.data();
    if (lo >= old_hi) {  // nothing kept (or the first window)
        sort_afresh(trace, lo, hi);
        return;
    }
    const std::int64_t leaving = gather_keys(trace, old_lo, lo, leaving_.data(), 0);
    const std::int64_t entering = gather_keys(trace, old_hi, hi, entering_.data(), 0);
    if (leaving == 1 && entering == 1) {
        replace_sorted(window, count_, leaving_[0], entering_[0]);
        return;
    }
    if (leaving + entering == 1) {  // a window growing or shrinking at an end
        if (leaving == 1) {
            const std::int64_t hole = rank<false>(window, count_, leaving_[0]);
            std::memmove(window + hole, window + hole + 1,
                         static_cast<std::size_t>(count_ - hole - 1) * sizeof *window);
            --count_;
        } else {
            const std::int64_t slot = rank<true>(window, count_, entering_[0]);
            std::memmove(window + slot + 1, window + slot,
                         static_cast<std::size_t>(count_ - slot) * sizeof *window);
            window[slot] = value_of(entering_[0]);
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
    float* merged = merged_.data();
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count_; ++i) {
        const float value = window[i];
        const std::uint32_t key = key_of(value);
        if (__builtin_expect(key == *out_keys, 0)) {
            ++out_keys;
            continue;
        }
        while (__builtin_expect(*in_keys < key, 0)) {
            merged[n++] = value_of(*in_keys++);
        }
        merged[n++] = value;
    }
    while (*in_keys != kSentinel) {
        merged[n++] = value_of(*in_keys++);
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
        const auto value = static_cast<float>(exact(count_));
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
    sort_afresh(trace, 0, frames_);
    return exact(count_);
}

}  // namespace velto
