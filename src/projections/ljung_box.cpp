#include "projections/ljung_box.hpp"

#include <algorithm>

namespace velto {

double ljung_box_q_trace(const double* x, std::int64_t T, std::int32_t n_exclude,
                         std::int32_t max_lag, double* scratch) {
    double sum = 0.0;
    for (std::int64_t e = 0; e < T; ++e) {
        sum += x[e];
    }
    const double mean = sum / static_cast<double>(T);

    double* c = scratch;
    double total = 0.0;
    for (std::int64_t e = 0; e < T; ++e) {
        c[e] = x[e] - mean;
        total += c[e] * c[e];
    }
    // Written as "not greater than" so a NaN total (a NaN or an infinity in the
    // trace) ends here too, as do a constant trace and T of 0.
    if (!(total > 0.0)) {
        return 0.0;
    }

    // In 64 bits, n_exclude + 1 cannot overflow. Lags below 0 would read before
    // the trace; the binding rejects them, and they are skipped here as well.
    const std::int64_t first_lag = std::max<std::int64_t>(std::int64_t{n_exclude} + 1, 0);
    // The lag loop ends after lag T: a longer lag has no overlapping samples, its
    // r is 0 and its term 0 / (T - k) is -0.0, which leaves the sum unchanged.
    const std::int64_t last_lag = std::min<std::int64_t>(std::int64_t{max_lag}, T);

    double q_sum = 0.0;
    for (std::int64_t k = first_lag; k <= last_lag; ++k) {
        const std::int64_t m = T - k;  // overlap length; 0 for lag T, whose term is 0 / 0
        double p = 0.0;
        for (std::int64_t e = 0; e < m; ++e) {
            p += c[e + k] * c[e];
        }
        const double r = p / total;
        q_sum += (r * r) / static_cast<double>(m);
    }
    // T + 2 and T are converted separately and multiplied in double, so the
    // factor is never formed in integer arithmetic.
    const double factor = static_cast<double>(T + 2) * static_cast<double>(T);
    return q_sum * factor;
}

}  // namespace velto
