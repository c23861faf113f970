#include "deconvolution/oasis_ar1.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace velto {

namespace {

// A run of consecutive samples fitted by one decaying amplitude. Its start is
// not stored: the pools tile the trace in order, so the reconstruction recovers
// each start as the running sum of the lengths before it.
struct Pool {
    std::int64_t length;  // number of samples, at least 1
    double weighted_sum;  // sum over k < length of g^k * y'[start + k]
    double weight;        // sum over k < length of g^(2k), never below 1
    // Left side of the merge test against the pool after this one,
    // (weighted_sum * g^length) / weight + s_min. It depends on this pool alone,
    // which does not change while it lies below the newest pool, so it is
    // computed once, when the pool is pushed, rather than at every test.
    double left;
};

// Bit pattern marking a table entry whose power has not been computed yet: a
// signalling NaN, which std::pow does not return. Were it ever returned, the
// entry would simply be computed again at every look-up, still exactly.
constexpr std::uint64_t kUnknown = 0x7ff0'dead'0000'0001ULL;

// g^e for exponents 0..capacity-1, each computed by std::pow(g, double(e)) on
// its first use and remembered as its bit pattern, so a look-up returns exactly
// the bits a fresh call would. Entries are marked unknown lazily, in growing
// chunks, so only the part of the table the scan reaches is ever touched.
class PowerMemo {
  public:
    PowerMemo(double g, std::uint64_t* bits, std::int64_t capacity)
        : g_(g), bits_(bits), capacity_(capacity) {}

    double operator()(std::int64_t exponent) {
        if (exponent >= marked_) {
            mark_through(exponent);
        }
        std::uint64_t pattern = bits_[exponent];
        if (pattern == kUnknown) {
            const double value = std::pow(g_, static_cast<double>(exponent));
            std::memcpy(&pattern, &value, sizeof value);
            bits_[exponent] = pattern;
            return value;
        }
        double value;
        std::memcpy(&value, &pattern, sizeof value);
        return value;
    }

  private:
    void mark_through(std::int64_t exponent) {
        std::int64_t end = marked_ < 256 ? 512 : 2 * marked_;
        if (end <= exponent) end = exponent + 1;
        if (end > capacity_) end = capacity_;
        for (std::int64_t e = marked_; e < end; ++e) {
            bits_[e] = kUnknown;
        }
        marked_ = end;
    }

    double g_;
    std::uint64_t* bits_;
    std::int64_t capacity_;
    std::int64_t marked_ = 0;  // entries [0, marked_) hold a power or kUnknown
};

bool same_bits(double a, double b) {
    std::uint64_t a_bits;
    std::uint64_t b_bits;
    std::memcpy(&a_bits, &a, sizeof a);
    std::memcpy(&b_bits, &b, sizeof b);
    return a_bits == b_bits;
}

}  // namespace

void oasis_ar1(const double* y, std::int64_t n, double g, double lam, double s_min, double* c,
               double* s) {
    if (n <= 0) {
        return;
    }
    // One allocation for all scratch: the pool stack (n records; every sample
    // pushes one) and the power table. A merge test needs g^(P.length) with
    // P.length <= n - 1, a merge also g^(2 P.length), so exponents stay below
    // 2n - 1. Neither part is written before the scan reaches it.
    const auto count = static_cast<std::size_t>(n);
    const std::size_t table_size = 2 * count - 1;
    if (count > std::numeric_limits<std::size_t>::max() / (sizeof(Pool) + 2 * sizeof(double))) {
        throw std::bad_alloc();
    }
    const std::size_t table_offset = count * sizeof(Pool);
    const std::unique_ptr<std::byte[]> scratch(
        new std::byte[table_offset + table_size * sizeof(std::uint64_t)]);
    auto* const stack = reinterpret_cast<Pool*>(scratch.get());
    PowerMemo power(g, reinterpret_cast<std::uint64_t*>(scratch.get() + table_offset),
                    static_cast<std::int64_t>(table_size));

    // The newest pool is kept in `top`, out of the stack; `depth` pools lie
    // below it. The arithmetic is the recurrence's own, operand for operand; the
    // only change is when each quantity is computed, never how.
    const double penalty = (1.0 - g) * lam;
    const auto adjusted = [&](std::int64_t t) { return t == n - 1 ? y[t] - lam : y[t] - penalty; };
    const auto left_side = [s_min](double weighted_sum, double decay, double weight) {
        return (weighted_sum * decay) / weight + s_min;
    };
    // A fresh pool {1, y', 1.0} has the value y' / 1.0 and the left side
    // (y' * g^1) / 1.0 + s_min; both are known as soon as its sample is read, so
    // they are formed then, ahead of the merge decisions of the samples before.
    const double decay_one = n >= 2 ? power(1) : 0.0;
    std::int64_t depth = 0;
    Pool top{1, adjusted(0), 1.0, 0.0};
    bool top_merged = false;
    for (std::int64_t t = 1; t < n; ++t) {
        top.left = top_merged ? left_side(top.weighted_sum, power(top.length), top.weight)
                              : left_side(top.weighted_sum, decay_one, 1.0);
        stack[depth++] = top;
        const double sample = adjusted(t);
        top = Pool{1, sample, 1.0, 0.0};
        top_merged = false;
        double value = sample / 1.0;
        // Written as one comparison so that a NaN on either side never merges.
        while (depth > 0 && stack[depth - 1].left > value) {
            const Pool& prev = stack[depth - 1];
            const double decay = power(prev.length);
            const double decay_squared = power(2 * prev.length);
            top.weighted_sum = decay * top.weighted_sum + prev.weighted_sum;
            top.weight = decay_squared * top.weight + prev.weight;
            top.length = prev.length + top.length;
            --depth;
            value = top.weighted_sum / top.weight;
            top_merged = true;
        }
    }
    stack[depth++] = top;

    // Reconstruction with the events and their thresholding folded in: c[t] is
    // the pool's value times the running product of g, s[t] = c[t] - g c[t-1]
    // (a separate product, then the subtraction: never fused), zeroed strictly
    // below s_min so that a NaN is kept. s[0] = c[0] has no predecessor.
    //
    // Once the running product stops changing (it reaches 0; the smallest
    // subnormal, which g times it rounds back to for 1/2 < g < 1; infinity; or
    // stays 1 for g = 1), every later c of the pool is the same product and every later
    // event the same difference, so the rest of the pool is filled with them.
    // Same bits, but long tails no longer pay a slow subnormal multiply per sample.
    const auto event_at = [g, s_min](double current, double previous) {
        const double event = current - g * previous;
        return event < s_min ? 0.0 : event;
    };
    std::int64_t t = 0;
    double previous = 0.0;
    for (std::int64_t i = 0; i < depth; ++i) {
        const Pool& pool = stack[i];
        const double value = pool.weighted_sum / pool.weight;
        const std::int64_t end = t + pool.length;
        double factor = 1.0;
        while (true) {
            const double current = factor * value;
            c[t] = current;
            s[t] = t == 0 ? (current < s_min ? 0.0 : current) : event_at(current, previous);
            previous = current;
            if (++t == end) break;
            const double next = factor * g;
            if (same_bits(next, factor)) {
                const double event = event_at(current, current);
                for (; t < end; ++t) {
                    c[t] = current;
                    s[t] = event;
                }
                break;
            }
            factor = next;
        }
    }
}

}  // namespace velto
