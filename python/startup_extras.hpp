// The parts of the module definition that sit outside the core registrations:
// the arborview function, and the three optional start-up steps that run once
// everything else is registered.
#pragma once

#include <pybind11/pybind11.h>

// Registers the module function `arborview` (arborview.cpp).
void bind_arborview(pybind11::module_& m);

// Runs the optional start-up steps in order: the notebook helper script, the
// kav_impute re-exports and the native notebook fallbacks. Each step is
// guarded on its own; a failure ends that step silently and never the import.
void run_startup_extras(pybind11::module_& m);

namespace rf {
using ::bind_arborview;
using ::run_startup_extras;
}  // namespace rf
