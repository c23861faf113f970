// The straightforward twin of oasis_ar1: the scan written out as plainly as
// possible, calling std::pow afresh at every merge test. Built only into the
// test module, where it is the bit-exact oracle on long traces and the baseline
// of the benchmark.
#include <cmath>
#include <cstddef>
#include <vector>

#include "deconvolution/oasis_ar1.hpp"

namespace velto {

namespace {

// A run of consecutive samples fitted by one decaying amplitude.
struct Pool {
    std::int64_t start;   // index of the first sample
    std::int64_t length;  // number of samples, at least 1
    double weighted_sum;  // sum over k < length of g^k * y'[start + k]
    double weight;        // sum over k < length of g^(2k), never below 1
};

}  // namespace

void oasis_ar1_reference(const double* y, std::int64_t n, double g, double lam, double s_min,
                         double* c, double* s) {
    std::vector<Pool> pools;
    // Every sample pushes one pool and the stack never holds more than n, so this
    // single reservation is the only allocation of the call.
    pools.reserve(static_cast<std::size_t>(n));

    const double penalty = (1.0 - g) * lam;
    for (std::int64_t t = 0; t < n; ++t) {
        const double adjusted = t == n - 1 ? y[t] - lam : y[t] - penalty;
        pools.push_back(Pool{t, 1, adjusted, 1.0});
        while (pools.size() >= 2) {
            Pool& last = pools[pools.size() - 1];
            Pool& prev = pools[pools.size() - 2];
            const double decay = std::pow(g, static_cast<double>(prev.length));
            // Written as one comparison so that a NaN on either side never merges.
            if (!((prev.weighted_sum * decay) / prev.weight + s_min >
                  last.weighted_sum / last.weight)) {
                break;
            }
            const double decay_squared = std::pow(g, static_cast<double>(2 * prev.length));
            prev.weighted_sum = decay * last.weighted_sum + prev.weighted_sum;
            prev.weight = decay_squared * last.weight + prev.weight;
            prev.length += last.length;
            pools.pop_back();
        }
    }

    for (const Pool& pool : pools) {
        const double value = pool.weighted_sum / pool.weight;
        double factor = 1.0;
        double* out = c + pool.start;
        for (std::int64_t j = 0; j < pool.length; ++j) {
            out[j] = factor * value;
            factor *= g;
        }
    }

    if (n >= 1) {
        s[0] = c[0];
    }
    for (std::int64_t t = 1; t < n; ++t) {
        s[t] = c[t] - g * c[t - 1];
    }
    for (std::int64_t t = 0; t < n; ++t) {
        if (s[t] < s_min) {
            s[t] = 0.0;
        }
    }
}

}  // namespace velto
