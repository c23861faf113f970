// Run-time choice of the instruction set for the kernels compiled more than once.
//
// Each such kernel is built from one source file per instruction set (baseline
// x86-64, AVX2, AVX-512F) into its own namespace, and the widest one the CPU and
// the operating system support is chosen at run time. Every variant performs the
// same IEEE operations in the same order on each lane (no fused multiply-add:
// the build forbids contraction), so all of them give the same bits.
#pragma once

namespace velto {

enum class Isa { baseline = 0, avx2 = 1, avx512 = 2 };

// The widest instruction set usable on this machine (queried once).
Isa best_isa();

// Whether `isa` can run here: the tests run every usable variant.
bool isa_supported(Isa isa);

// Of a kernel's three compiled variants, the one for `isa`.
template <typename Kernel>
Kernel for_isa(Isa isa, Kernel baseline, Kernel avx2, Kernel avx512) {
    switch (isa) {
        case Isa::avx512:
            return avx512;
        case Isa::avx2:
            return avx2;
        case Isa::baseline:
            break;
    }
    return baseline;
}

}  // namespace velto

// Declares the three compiled variants of a kernel, one per instruction-set
// namespace (velto::baseline, velto::avx2, velto::avx512), and defines
// `name_for(isa)`, which returns the one for `isa`. `Function` is the kernel's
// function type. Used once per kernel, inside namespace velto.
#define VELTO_ISA_VARIANTS(name, Function)                                                  \
    using name##_function = Function;                                                       \
    namespace baseline {                                                                    \
    name##_function name;                                                                   \
    }                                                                                       \
    namespace avx2 {                                                                        \
    name##_function name;                                                                   \
    }                                                                                       \
    namespace avx512 {                                                                      \
    name##_function name;                                                                   \
    }                                                                                       \
    inline name##_function* name##_for(Isa isa) {                                           \
        return for_isa<name##_function*>(isa, &baseline::name, &avx2::name, &avx512::name); \
    }
