#include "deconvolution/oasis_ar1.hpp"

#include <algorithm>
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

// g^k and g^(2k) for k = 0..capacity-1, each computed by std::pow(g, double(e))
// for its exponent e, so a look-up returns exactly the bits a fresh call would.
// The two tables are filled in order, a few k at a time, only as far as the
// scan reaches: the scan asks for the lengths ahead (reach) whenever its newest
// pool grows, so a look-up is a plain load with no check of its own. A merge
// needs g^L and g^(2L) for the lengths L of its pools, so the two tables hold
// the exponents it uses and few others (a batch computes at most kBatch - 1 k
// never looked up), and no power is computed twice.
class PowerMemo {
  public:
    PowerMemo(double g, double* values, std::int64_t capacity)
        : g_(g), single_(values), double_(values + capacity), capacity_(capacity) {}

    // Makes every k up to length valid for operator() and twice().
    void reach(std::int64_t length) {
        if (length >= filled_) {
            fill_through(length);
        }
    }

    // g^k; needs reach(k) called before.
    double operator()(std::int64_t k) const { return single_[k]; }
    // g^(2k); needs reach(k) called before.
    double twice(std::int64_t k) const { return double_[k]; }

    // The memory of both tables (2 * capacity doubles), for another use once
    // no more powers are needed.
    double* release() { return single_; }

  private:
    static constexpr std::int64_t kBatch = 4;

    void fill_through(std::int64_t length) {
        std::int64_t end = length + kBatch;
        if (end > capacity_) end = capacity_;
        for (std::int64_t k = filled_; k < end; ++k) {
            double_[k] = std::pow(g_, static_cast<double>(2 * k));
            // An even exponent is the same call as the entry of half of it.
            single_[k] = k % 2 == 0 ? double_[k / 2] : std::pow(g_, static_cast<double>(k));
        }
        filled_ = end;
    }

    double g_;
    double* single_;
    double* double_;
    std::int64_t capacity_;
    std::int64_t filled_ = 0;  // k in [0, filled_) hold their powers
};

// Whether left > sum / weight, the quotient rounded as a division rounds it,
// mostly without the division. `scale` is 2^-64 where 1 <= weight <= n < 2^62
// is known (|g| <= 1), else NaN. Scaled down by 2^-64, left weight stays below
// 2^1022 and nothing overflows. gap = fl(fl(left 2^-64) weight - fl(sum 2^-64))
// then lies within 2^-52 |gap| + 2^-53 |left weight| 2^-64 + 2^-1075 (weight
// + 3) of (left weight - sum) 2^-64 (relative errors of at most 2^-53, absolute
// ones of 2^-1075 below the normal range), and the rounded quotient within
// 2^-53 |sum| / weight + 2^-1075 of sum / weight. Wherever |gap| exceeds the
// margin 2^-112 |sum| + 2^-1000 weight (2^-48 |sum| scaled, plus far more than
// any absolute error), those errors together are a small fraction of it, so the
// sign of gap decides the comparison exactly as the division would. Only near
// a tie, or with a NaN anywhere (both tests false), is the division done.
bool exceeds_quotient(double left, double sum, double weight, double scale) {
    const double gap = (left * scale) * weight - sum * scale;
    const double margin = 0x1p-112 * std::fabs(sum) + 0x1p-1000 * weight;
    if (gap > margin) return true;
    if (gap < -margin) return false;
    return left > sum / weight;
}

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
    // pushes one) and the power tables. A pool is at most n samples long, so
    // g^k and g^(2k) for k <= n cover every merge test and merge. Neither part
    // is written before the scan reaches it.
    const auto count = static_cast<std::size_t>(n);
    if (count >= std::numeric_limits<std::size_t>::max() / (sizeof(Pool) + 2 * sizeof(double))) {
        throw std::bad_alloc();
    }
    const std::size_t table_size = 2 * (count + 1);
    const std::size_t table_offset = count * sizeof(Pool);
    const std::unique_ptr<std::byte[]> scratch(
        new std::byte[table_offset + table_size * sizeof(double)]);
    auto* const stack = reinterpret_cast<Pool*>(scratch.get());
    PowerMemo power(g, reinterpret_cast<double*>(scratch.get() + table_offset),
                    static_cast<std::int64_t>(count + 1));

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
    std::int64_t depth = 0;
    power.reach(1);
    const double decay_one = n >= 2 ? power(1) : 0.0;
    const auto fresh = [&](double sample) {
        return Pool{1, sample, 1.0, left_side(sample, decay_one, 1.0)};
    };
    Pool top = fresh(adjusted(0));
    const double scale = std::fabs(g) <= 1.0 ? 0x1p-64 : std::numeric_limits<double>::quiet_NaN();
    // One sample: merged into the newest pool while the pool below it, carried
    // past its end, exceeds it. Comparisons are written so that a NaN on either
    // side never merges.
    const auto scan = [&](double sample) {
        if (!(top.left > sample / 1.0)) {
            stack[depth++] = top;
            top = fresh(sample);
            return;
        }
        const std::int64_t length = top.length;
        top.weighted_sum = power(length) * sample + top.weighted_sum;
        top.weight = power.twice(length) * 1.0 + top.weight;
        top.length = length + 1;
        while (depth > 0 &&
               exceeds_quotient(stack[depth - 1].left, top.weighted_sum, top.weight, scale)) {
            const Pool& prev = stack[depth - 1];
            top.weighted_sum = power(prev.length) * top.weighted_sum + prev.weighted_sum;
            top.weight = power.twice(prev.length) * top.weight + prev.weight;
            top.length = prev.length + top.length;
            --depth;
        }
        power.reach(top.length);
        top.left = left_side(top.weighted_sum, power(top.length), top.weight);
    };
    for (std::int64_t t = 1; t + 1 < n; ++t) scan(y[t] - penalty);
    if (n >= 2) scan(y[n - 1] - lam);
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
    //
    // The running products 1, g, (g g), ((g g) g), ... are the same for every
    // pool, so they are formed once, up to the longest pool or to the first one
    // equal to its predecessor, in the memory of the power table (no longer
    // needed); the samples of a pool then do not wait on one another.
    std::int64_t longest = 0;
    for (std::int64_t i = 0; i < depth; ++i) longest = std::max(longest, stack[i].length);
    double* const running = power.release();
    running[0] = 1.0;
    std::int64_t stable = longest;
    for (std::int64_t k = 1; k < longest; ++k) {
        const double next = running[k - 1] * g;
        if (same_bits(next, running[k - 1])) {
            stable = k;
            break;
        }
        running[k] = next;
    }
    std::int64_t t = 0;
    double previous = 0.0;
    for (std::int64_t i = 0; i < depth; ++i) {
        const Pool& pool = stack[i];
        const double value = pool.weighted_sum / pool.weight;
        const std::int64_t changing = std::min(pool.length, stable);
        const double first = running[0] * value;
        c[t] = first;
        s[t] = t == 0 ? (first < s_min ? 0.0 : first) : event_at(first, previous);
        double* const cp = c + t;
        double* const sp = s + t;
        for (std::int64_t k = 1; k < changing; ++k) {
            const double current = running[k] * value;
            cp[k] = current;
            sp[k] = event_at(current, running[k - 1] * value);
        }
        const double last = running[changing - 1] * value;
        if (changing < pool.length) {
            const double event = event_at(last, last);
            for (std::int64_t k = changing; k < pool.length; ++k) {
                cp[k] = last;
                sp[k] = event;
            }
        }
        previous = last;
        t += pool.length;
    }
}

}  // namespace velto
