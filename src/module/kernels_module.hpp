// The private module _kernels: the package's entry points over the same kernel
// library as _velto_native (caller's layouts and dtypes read in place, thread
// counts, batches of traces, running windows, several images from one read).
// Each subject registers its functions from a file of its own.
#pragma once

#include <pybind11/pybind11.h>

namespace velto::binding {

void register_projections(pybind11::module_& m);    // kernels_projections.cpp
void register_deconvolution(pybind11::module_& m);  // kernels_deconvolution.cpp
void register_baseline(pybind11::module_& m);       // kernels_baseline.cpp
void register_images(pybind11::module_& m);         // kernels_images.cpp

}  // namespace velto::binding
