// _kernels: deconvolution entry points.
#include <pybind11/pybind11.h>

#include "module/kernels_module.hpp"

namespace velto::binding {

void register_deconvolution(pybind11::module_& m) {
    (void)m;
}

}  // namespace velto::binding
