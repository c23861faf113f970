// _kernels: baseline entry points.
#include <pybind11/pybind11.h>

#include "module/kernels_module.hpp"

namespace velto::binding {

void register_baseline(pybind11::module_& m) {
    (void)m;
}

}  // namespace velto::binding
