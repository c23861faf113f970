// The refits of the robust spline baseline, 4 or 8 traces side by side. This
// file is compiled once per instruction set, with VELTO_ISA_NAMESPACE naming
// the variant; see isa.hpp.
//
// Lanes are traces: every sum of the lone fit (each band entry of the normal
// matrix, each right-hand side, each step of the Cholesky solve, each baseline
// sample) becomes one accumulator per lane, each adding its own trace's
// terms in the same order, so every lane gets the bits of a lone fit. A knot
// interval's band entries and right-hand sides stay in registers while its
// frames are added, which keeps each entry's order (frame by frame). A weight of
// zero adds +0 to entries that are never -0 (every term is >= +0, or the entry
// is a sum started at +0), which leaves them as the lone fit's skip does.
// Four or eight lanes are wider than a baseline register: the helpers here pass them by
// value only inside this file, where no ABI is at stake.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "projections/spline_baseline.hpp"
#include "projections/vector_lanes.hpp"

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

namespace {

// `a` where `m` is set, else `b`: moves bits only.
template <typename Lanes, typename Mask>
inline Lanes select(Mask m, Lanes a, Lanes b) {
    return reinterpret_cast<Lanes>((reinterpret_cast<Mask>(a) & m) |
                                   (reinterpret_cast<Mask>(b) & ~m));
}

template <typename Mask>
bool any(Mask m) {
    for (int l = 0; l < kLanesIn<Mask>; ++l) {
        if (m[l] != 0) return true;
    }
    return false;
}

enum class Weights { plain, huber, biweight };

template <int N>
struct Fit {
    using Lanes = Vec<double, N>;
    using Mask = Vec<std::int64_t, N>;
    static constexpr int kLanes = N;

    // A lane comparison's result as a Mask (compilers name its lane type differently).
    template <typename Compared>
    static Mask as_mask(Compared m) {
        return reinterpret_cast<Mask>(m);
    }
    static Lanes magnitude(Lanes v) {
        return reinterpret_cast<Lanes>(reinterpret_cast<Mask>(v) & ~(Mask{} + INT64_MIN));
    }
    static Lanes splat(double v) { return Lanes{} + v; }

    const SplineLanesTask& task;
    std::int64_t n;      // coefficients
    Lanes* band;         // 4 per coefficient
    Lanes* rhs;          // 1 per coefficient
    Lanes* coefficient;  // 1 per coefficient

    Lanes sample(std::int64_t t) const {
        if (task.count == kLanes) return load<Lanes>(task.x + t * task.stride);
        Lanes v{};
        for (int l = 0; l < task.count; ++l) v[l] = task.x[t * task.stride + l];
        return v;
    }

    // The weighted least-squares coefficients, weights from the residuals of
    // the baseline in task.base (`mode` plain: 1 for every finite sample).
    template <Weights mode>
    void solve(Lanes limit) {
        const double* basis = task.basis;
        const double* base = task.base;
        const Lanes zero{};
        const Lanes one = splat(1.0);
        const Lanes largest = splat(1.79769313486231570815e+308);
        for (std::int64_t i = 0; i < 4 * n; ++i) band[i] = zero;
        for (std::int64_t i = 0; i < n; ++i) rhs[i] = zero;
        for (std::int64_t k = 0; k < task.intervals; ++k) {
            Lanes a00 = band[4 * k], a01 = band[4 * k + 1], a02 = band[4 * k + 2],
                  a03 = band[4 * k + 3];
            Lanes a11 = band[4 * (k + 1)], a12 = band[4 * (k + 1) + 1], a13 = band[4 * (k + 1) + 2];
            Lanes a22 = band[4 * (k + 2)], a23 = band[4 * (k + 2) + 1];
            Lanes a33 = band[4 * (k + 3)];
            Lanes r0 = rhs[k], r1 = rhs[k + 1], r2 = rhs[k + 2], r3 = rhs[k + 3];
            for (std::int64_t t = task.start[k]; t < task.start[k + 1]; ++t) {
                const Lanes x = sample(t);
                const Mask finite = as_mask(magnitude(x) <= largest);
                Lanes w;
                if constexpr (mode == Weights::plain) {
                    w = select<Lanes, Mask>(finite, one, zero);
                } else if constexpr (mode == Weights::huber) {
                    const Lanes size = magnitude(x - load<Lanes>(base + kLanes * t));
                    w = select<Lanes, Mask>(
                        finite, select<Lanes, Mask>(as_mask(size <= limit), one, limit / size),
                        zero);
                } else {
                    const Lanes u = (x - load<Lanes>(base + kLanes * t)) / limit;
                    const Lanes v = one - u * u;
                    w = select<Lanes, Mask>(finite & as_mask(magnitude(u) < one), v * v, zero);
                }
                const Lanes xc = select<Lanes, Mask>(finite, x, zero);
                const double* b = basis + 4 * t;
                const Lanes b0 = splat(b[0]), b1 = splat(b[1]), b2 = splat(b[2]), b3 = splat(b[3]);
                const Lanes w0 = w * b0;
                a00 += w0 * b0;
                a01 += w0 * b1;
                a02 += w0 * b2;
                a03 += w0 * b3;
                r0 += w0 * xc;
                const Lanes w1 = w * b1;
                a11 += w1 * b1;
                a12 += w1 * b2;
                a13 += w1 * b3;
                r1 += w1 * xc;
                const Lanes w2 = w * b2;
                a22 += w2 * b2;
                a23 += w2 * b3;
                r2 += w2 * xc;
                const Lanes w3 = w * b3;
                a33 += w3 * b3;
                r3 += w3 * xc;
            }
            band[4 * k] = a00, band[4 * k + 1] = a01, band[4 * k + 2] = a02, band[4 * k + 3] = a03;
            band[4 * (k + 1)] = a11, band[4 * (k + 1) + 1] = a12, band[4 * (k + 1) + 2] = a13;
            band[4 * (k + 2)] = a22, band[4 * (k + 2) + 1] = a23;
            band[4 * (k + 3)] = a33;
            rhs[k] = r0, rhs[k + 1] = r1, rhs[k + 2] = r2, rhs[k + 3] = r3;
        }
        // Second-difference penalty: (c[j] - 2 c[j + 1] + c[j + 2])^2 per j.
        constexpr double v[3] = {1.0, -2.0, 1.0};
        for (std::int64_t j = 0; j + 2 < n; ++j) {
            for (int a = 0; a < 3; ++a) {
                for (int d = 0; a + d < 3; ++d) {
                    band[4 * (j + a) + d] += splat(SplineBaseline::kPenalty * (v[a] * v[a + d]));
                }
            }
        }
        for (std::int64_t i = 0; i < n; ++i) band[4 * i] += splat(SplineBaseline::kRidge);
        // Banded Cholesky A = U^T U, U over A (row i: U[i][i + d] at 4 i + d).
        Lanes* A = band;
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t d = 0; d < 4 && i + d < n; ++d) {
                Lanes s = A[4 * i + d];
                for (std::int64_t k = (i + d - 3 > 0 ? i + d - 3 : 0); k < i; ++k) {
                    s -= A[4 * k + (i - k)] * A[4 * k + (i + d - k)];
                }
                if (d == 0) {
                    for (int l = 0; l < kLanes; ++l) s[l] = std::sqrt(s[l]);
                    A[4 * i] = s;
                } else {
                    A[4 * i + d] = s / A[4 * i];
                }
            }
        }
        // U^T y = rhs, then U c = y.
        Lanes* c = coefficient;
        for (std::int64_t i = 0; i < n; ++i) {
            Lanes s = rhs[i];
            for (std::int64_t k = (i - 3 > 0 ? i - 3 : 0); k < i; ++k)
                s -= A[4 * k + (i - k)] * c[k];
            c[i] = s / A[4 * i];
        }
        for (std::int64_t i = n - 1; i >= 0; --i) {
            Lanes s = c[i];
            for (std::int64_t d = 1; d < 4 && i + d < n; ++d) s -= A[4 * i + d] * c[i + d];
            c[i] = s / A[4 * i];
        }
    }

    // The baseline of the coefficients into the lanes of `keep`; the largest
    // move of each lane.
    Lanes evaluate(Mask keep) {
        double* base = task.base;
        const Lanes* c = coefficient;
        Lanes move{};
        for (std::int64_t k = 0; k < task.intervals; ++k) {
            const Lanes c0 = c[k], c1 = c[k + 1], c2 = c[k + 2], c3 = c[k + 3];
            for (std::int64_t t = task.start[k]; t < task.start[k + 1]; ++t) {
                const double* b = task.basis + 4 * t;
                Lanes s{};
                s += splat(b[0]) * c0;
                s += splat(b[1]) * c1;
                s += splat(b[2]) * c2;
                s += splat(b[3]) * c3;
                const Lanes old = load<Lanes>(base + kLanes * t);
                const Lanes d = magnitude(s - old);
                move = select<Lanes, Mask>(as_mask(move < d), d, move);
                store(base + kLanes * t, select<Lanes, Mask>(keep, s, old));
            }
        }
        return move;
    }

    template <Weights mode>
    void refit(double k, int rounds, Mask active) {
        const Lanes scale = load<Lanes>(task.scale);
        const Lanes limit = splat(k) * scale;
        const Lanes tolerance = splat(SplineBaseline::kTolerance) * scale;
        for (int round = 0; round < rounds && any(active); ++round) {
            solve<mode>(limit);
            const Lanes move = evaluate(active);
            active &= ~as_mask(move <= tolerance);
        }
    }
};

template <int N>
void fit_lanes(const SplineLanesTask& task) {
    using F = Fit<N>;
    using Lanes = typename F::Lanes;
    using Mask = typename F::Mask;
    const std::int64_t n = task.intervals + 3;
    const auto size = static_cast<std::size_t>(6 * n);
    // The normal equations, 6 n vectors (SplineBaseline::scratch_doubles counts
    // them), aligned for the vectors.
    const std::unique_ptr<Lanes[]> owned(new Lanes[size]);
    Lanes* scratch = owned.get();
    F fit{task, n, scratch, scratch + 4 * n, scratch + 5 * n};
    fit.template solve<Weights::plain>(Lanes{});
    fit.evaluate(~Mask{});
    const Lanes scale = load<Lanes>(task.scale);
    const Mask usable = F::as_mask(scale > Lanes{}) &
                        F::as_mask(F::magnitude(scale) <= F::splat(1.79769313486231570815e+308));
    fit.template refit<Weights::huber>(SplineBaseline::kHuberK, SplineBaseline::kHuberRounds,
                                       usable);
    fit.template refit<Weights::biweight>(SplineBaseline::kBiweightC,
                                          SplineBaseline::kBiweightRounds, usable);
}

}  // namespace

void spline_fit_lanes(const SplineLanesTask& task) {
    if (task.lanes == 8) {
        fit_lanes<8>(task);
    } else {
        fit_lanes<4>(task);
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
