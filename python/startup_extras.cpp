// Optional start-up steps of the module: the notebook helper script, the
// kav_impute re-exports and the native notebook fallbacks.
#include "startup_extras.hpp"

#include <stdexcept>
#include <string>

#include "embedded_script.hpp"
#include "notebook_helpers_script.hpp"

namespace py = pybind11;

namespace {

// Runs `step`, swallowing every failure so the import goes on; no Python
// error indicator is left behind.
template <class Step>
void run_guarded(Step&& step) noexcept {
    try {
        step();
    } catch (py::error_already_set&) {
        // The exception object already took the Python error with it.
    } catch (...) {
    }
    PyErr_Clear();
}

// Executes the dedented notebook helper text. An empty (or None) local
// namespace means the global one serves as both.
void run_notebook_helpers(py::dict global_ns, py::object local_ns) {
    if (local_ns.is_none() || (py::isinstance<py::dict>(local_ns) && py::len(local_ns) == 0)) {
        local_ns = global_ns;
    }
    rf::run_embedded_script(rf::kNotebookHelpersScript, global_ns, local_ns);
}

// The script runs in the module's own namespace: run in the importing frame's
// globals, it would write its names into the import machinery.
void step_notebook_helpers(py::module_& m) {
    py::dict ns = py::reinterpret_borrow<py::dict>(m.attr("__dict__"));
    ns["_kav_module"] = m;
    run_notebook_helpers(ns, py::dict());
}

void step_impute_exports(py::module_& m) {
    // (name on this module, name in kav_impute), in copy order: a missing
    // attribute stops the copying there.
    static const char* const kExports[][2] = {
        {"impute", "kav_impute"},
        {"impute_rough", "kav_impute_rough"},
        {"impute_rand", "kav_impute_rand"},
        {"impute_proximity", "kav_impute_proximity"},
        {"impute_topk_mean", "kav_impute_topk_mean"},
        {"impute_topk_median", "kav_impute_topk_median"},
        {"impute_knn_mean", "kav_impute_knn_mean"},
        {"impute_knn_median", "kav_impute_knn_median"},
        {"Imputer", "Imputer"},
    };
    py::module_ impute = py::module_::import("kav_impute");
    for (const auto& names : kExports) {
        m.attr(names[0]) = impute.attr(names[1]);
    }
}

void step_notebook_fallbacks(py::module_& m) {
    try {
        m.attr("display_arborview_html") = m.attr("display_arborview_html");
        m.attr("load_arborview_selection") = m.attr("load_arborview_selection");
        return;
    } catch (py::error_already_set&) {
        // At least one is missing: register both fallbacks below.
    }
    // Positional arguments only, and no docstring of their own.
    m.def("display_arborview_html", [](const std::string&, int, int) -> bool {
        throw std::runtime_error(
            "display_arborview_html not available. Install IPython/pandas for notebook support.");
    });
    m.def("load_arborview_selection", [](const std::string&) -> py::object {
        throw std::runtime_error(
            "load_arborview_selection not available. Install IPython/pandas for notebook support.");
    });
}

}  // namespace

void run_startup_extras(py::module_& m) {
    run_guarded([&] { step_notebook_helpers(m); });
    run_guarded([&] { step_impute_exports(m); });
    run_guarded([&] { step_notebook_fallbacks(m); });
}
