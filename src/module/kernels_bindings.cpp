// Module definition of the private _kernels module; the functions live with
// their subjects (kernels_module.hpp).
#include <pybind11/pybind11.h>

#include "module/kernels_module.hpp"

PYBIND11_MODULE(_kernels, m) {
    m.doc() = "Private native entry points of velto_native (not a public API).";
    velto::binding::register_projections(m);
    velto::binding::register_deconvolution(m);
    velto::binding::register_baseline(m);
    velto::binding::register_images(m);
}
