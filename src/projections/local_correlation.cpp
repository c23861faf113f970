#include "projections/local_correlation.hpp"

namespace velto {

// One fast variant per instruction set, from local_correlation_strips.cpp.
namespace baseline {
void local_correlation_band(const BandTask<float>& task);
}
namespace avx2 {
void local_correlation_band(const BandTask<float>& task);
}
namespace avx512 {
void local_correlation_band(const BandTask<float>& task);
}

BandKernel<float> local_correlation_band_for(Isa isa) {
    return for_isa<BandKernel<float>>(isa, &baseline::local_correlation_band,
                                      &avx2::local_correlation_band,
                                      &avx512::local_correlation_band);
}

void local_correlation_band(const BandTask<float>& task) {
    local_correlation_band_for(best_isa())(task);
}

}  // namespace velto
