// A movie as the caller holds it: any of the element types read in place, either
// layout, any strides. Kernels that take a MovieView read their samples through
// the loaders below, which convert one small block at a time into the kernel's
// own working type, so no movie-sized copy is ever made.
//
// Conversion rule: a sample is first converted to the kernel's element type
// (float32 for the local correlation and the half-sample mode, float64 for the
// Ljung-Box Q) with round-to-nearest, exactly as NumPy's astype does, and then
// widened to double. That is what makes a result on the caller's array equal, bit
// for bit, to the result on np.ascontiguousarray(movie, dtype=ELEMENT).
#pragma once

#include <cstdint>

namespace velto {

// Element types read in place. Each converts exactly to float64; the integer
// kinds of at most 16 bits convert exactly to float32 too (float64 input is
// rounded to float32 on the way in, which is the cast the caller would make).
enum class SampleKind : std::int32_t { f32, f64, u8, i8, u16, i16 };

// Strides are in elements, not bytes, and may be any value (negative included);
// pixel (i, j) at time t is element i * row_stride + j * col_stride + t * time_stride.
struct MovieView {
    const void* data = nullptr;
    SampleKind kind = SampleKind::f32;
    std::int64_t height = 0;  // H
    std::int64_t width = 0;   // W
    std::int64_t frames = 0;  // T
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;
    std::int64_t time_stride = 0;

    std::int64_t offset(std::int64_t i, std::int64_t j, std::int64_t t) const {
        return i * row_stride + j * col_stride + t * time_stride;
    }
    // Whether a pixel's samples are adjacent in memory (the (H, W, T) layout).
    bool time_last() const { return time_stride == 1; }
};

namespace detail {
template <typename Element, typename Stored>
inline double widen(Stored value) {
    return static_cast<double>(static_cast<Element>(value));
}

template <typename Element, typename Stored, typename Visit>
inline void for_samples(const MovieView& movie, std::int64_t start, std::int64_t step,
                        std::int64_t count, Visit visit) {
    const Stored* base = static_cast<const Stored*>(movie.data) + start;
    for (std::int64_t n = 0; n < count; ++n) {
        visit(n, widen<Element, Stored>(base[n * step]));
    }
}
}  // namespace detail

// Calls visit(n, value) for n = 0 .. count - 1 with the sample at element
// start + n * step, converted to Element and widened to double.
template <typename Element, typename Visit>
inline void visit_samples(const MovieView& movie, std::int64_t start, std::int64_t step,
                          std::int64_t count, Visit visit) {
    switch (movie.kind) {
        case SampleKind::f32:
            return detail::for_samples<Element, float>(movie, start, step, count, visit);
        case SampleKind::f64:
            return detail::for_samples<Element, double>(movie, start, step, count, visit);
        case SampleKind::u8:
            return detail::for_samples<Element, std::uint8_t>(movie, start, step, count, visit);
        case SampleKind::i8:
            return detail::for_samples<Element, std::int8_t>(movie, start, step, count, visit);
        case SampleKind::u16:
            return detail::for_samples<Element, std::uint16_t>(movie, start, step, count, visit);
        case SampleKind::i16:
            return detail::for_samples<Element, std::int16_t>(movie, start, step, count, visit);
    }
}

// Samples [t_begin, t_end) of pixel (i, j), converted to Element and widened,
// into out[0 .. t_end - t_begin).
template <typename Element>
inline void load_trace(const MovieView& movie, std::int64_t i, std::int64_t j,
                       std::int64_t t_begin, std::int64_t t_end, double* out) {
    visit_samples<Element>(movie, movie.offset(i, j, t_begin), movie.time_stride,
                           t_end - t_begin, [out](std::int64_t n, double v) { out[n] = v; });
}

// Samples [t_begin, t_end) of the pixels (i, j_begin .. j_begin + count), time-major:
// sample t of pixel j_begin + p goes to out[(t - t_begin) * lead + p].
template <typename Element>
inline void load_row_time_major(const MovieView& movie, std::int64_t i, std::int64_t j_begin,
                                std::int64_t count, std::int64_t t_begin, std::int64_t t_end,
                                double* out, std::int64_t lead) {
    for (std::int64_t t = t_begin; t < t_end; ++t) {
        double* row = out + (t - t_begin) * lead;
        visit_samples<Element>(movie, movie.offset(i, j_begin, t), movie.col_stride, count,
                               [row](std::int64_t n, double v) { row[n] = v; });
    }
}

}  // namespace velto
