// The one way the kernels compiled once per instruction set declare vectors:
// include it from such a source file, outside any namespace; it defines its
// names in that variant's namespace (see isa.hpp).
//
// Vec<T, N> is N lanes of T as a vector-extension type that GCC and Clang both
// accept. Its operators work lane by lane and round each lane exactly as the
// scalar operation would (no contraction: the build forbids it), so vectorising
// across pixels or lags keeps every sum's order and bits. A kernel sizes its
// vectors from kVectorBytes, the widest register of the variant, or fixes N when
// its data has a shape of its own (an 8 x 8 transpose); a vector wider than a
// register is split into several by the compiler. Lanes are rearranged only with
// __builtin_shufflevector and widened only with __builtin_convertvector (both
// compilers have them); such moves and exact widenings never change a value.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#ifndef VELTO_ISA_NAMESPACE
#error "compile with -DVELTO_ISA_NAMESPACE=<variant>"
#endif

namespace velto::VELTO_ISA_NAMESPACE {

// Bytes in the widest vector register of this variant.
#if defined(__AVX512F__)
inline constexpr int kVectorBytes = 64;
#elif defined(__AVX__)
inline constexpr int kVectorBytes = 32;
#else
inline constexpr int kVectorBytes = 16;
#endif

// How many T one such register holds.
template <typename T>
inline constexpr int kLanesOf = kVectorBytes / static_cast<int>(sizeof(T));

namespace vector_types {
// The attribute must sit on a declaration: on an alias template it is dropped.
template <typename T, int N>
struct Of {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};
}  // namespace vector_types

template <typename T, int N>
using Vec = typename vector_types::Of<T, N>::type;

// The type of V's lanes, and how many it has.
template <typename V>
using LaneOf = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<V&>()[0])>>;
template <typename V>
inline constexpr int kLanesIn = static_cast<int>(sizeof(V) / sizeof(LaneOf<V>));

// The lanes of v from p (any address aligned for a lane).
template <typename V>
inline void load(const LaneOf<V>* p, V& v) {
    std::memcpy(&v, p, sizeof v);
}

template <typename V>
inline V load(const LaneOf<V>* p) {
    V v;
    load(p, v);
    return v;
}

// The lanes of v from stored values at p, each converted to v's lane type (the
// conversion static_cast makes).
template <typename Stored, typename V>
inline void load_converted(const Stored* p, V& v) {
    if constexpr (std::is_same_v<Stored, LaneOf<V>>) {
        load(p, v);
    } else {
        Vec<Stored, kLanesIn<V>> stored;
        std::memcpy(&stored, p, sizeof stored);
        v = __builtin_convertvector(stored, V);
    }
}

// The lanes of v written to p (any address aligned for a lane).
template <typename V>
inline void store(LaneOf<V>* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

namespace transpose_steps {
// Lane k of one interleaving step of a transpose (see transpose_square): it takes
// element `block` * 2 * (k / (2 * block)) + k % block of the first operand (even
// blocks of `block` lanes) or of the second (odd ones), shifted by `block` for
// the high half. Lanes `lanes` and up of a shuffle name the second operand.
constexpr int interleave_index(int lanes, int block, bool high, int k) {
    const int element = (k / (2 * block)) * 2 * block + (high ? block : 0) + k % block;
    return element + ((k / block) % 2) * lanes;
}

template <int kBlock, bool kHigh, typename V, int... K>
inline V interleave(V a, V b, std::integer_sequence<int, K...>) {
    return __builtin_shufflevector(a, b, interleave_index(kLanesIn<V>, kBlock, kHigh, K)...);
}
}  // namespace transpose_steps

// Transposes the square block held in r[0 .. kLanesIn<V>) (r[i] lane j is
// element (i, j)) in place, in log2(kLanesIn<V>) stages of interleaving pairs of
// rows. Shuffles move values untouched, so the bits are those of plain copies.
template <int kBlock = 1, typename V>
inline void transpose_square(V* r) {
    constexpr int kSide = kLanesIn<V>;
    if constexpr (kBlock < kSide) {
        constexpr auto lanes = std::make_integer_sequence<int, kSide>{};
#pragma GCC unroll 16
        for (int i = 0; i < kSide; ++i) {
            if ((i & kBlock) != 0) continue;
            const V a = r[i];
            const V b = r[i + kBlock];
            r[i] = transpose_steps::interleave<kBlock, false>(a, b, lanes);
            r[i + kBlock] = transpose_steps::interleave<kBlock, true>(a, b, lanes);
        }
        transpose_square<kBlock * 2>(r);
    }
}

}  // namespace velto::VELTO_ISA_NAMESPACE
