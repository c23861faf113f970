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

void local_correlation_band_isa(const BandTask<float>& task, Isa isa) {
    for_isa(isa, &baseline::local_correlation_band, &avx2::local_correlation_band,
            &avx512::local_correlation_band)(task);
}

void local_correlation_band(const BandTask<float>& task) {
    local_correlation_band_isa(task, best_isa());
}

}  // namespace velto
