// Readable argument errors for the constructors and methods of the estimators
// and of a loaded model, and for the module functions load and arborview.
//
// Each one is replaced by a native wrapper with the same name and docstring
// that calls it and, when pybind11 refuses the arguments, raises the error
// explain() builds instead (see argument_messages_script.hpp). The wrapper is
// native so that warnings raised by a call still point at the caller's line.
// Being the one layer every method call passes, it also counts the calls as
// threaded work for the fork handler (every method but the constructor: most
// run OpenMP regions, and counting a cheap one only costs a forked child its
// extra threads).
#include "argument_messages.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <string>
#include <utility>

#include "argument_messages_script.hpp"
#include "embedded_script.hpp"
#include "fork_warning.hpp"
#include "registration.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// The script's functions, run once.
const py::dict& script() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict globals;
            globals["__builtins__"] = py::module_::import("builtins");
            run_embedded_script(kArgumentMessagesScript, globals);
            return globals;
        })
        .get_stored();
}

// Calls callable(*leading, *args, **kwargs) and turns pybind11's refusal of
// the arguments into explain()'s error. `call` names the call in messages
// ("Class.method()" or "function()").
py::object call_explained(const py::object& callable, const py::str& call,
                          const py::object& signatures, const py::args& leading,
                          const py::args& args, const py::kwargs& kwargs) {
    try {
        return callable(*leading, *args, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        py::object clearer = py::none();
        try {
            clearer = script()["explain"](e.value(), call, signatures, args, kwargs);
        } catch (py::error_already_set& failed) {
            // No clearer message: the refusal stays as pybind11 raised it.
            // An interrupt meanwhile is the caller's.
            if (!failed.matches(PyExc_Exception)) throw;
        }
        if (clearer.is_none()) throw;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(clearer.ptr())), clearer.ptr());
        throw py::error_already_set();
    }
}

py::object signatures_of(const py::object& callable, const std::string& name) {
    return script()["overloads"](callable.attr("__doc__"), name);
}

void wrap_method(py::object cls, const std::string& name, py::object method) {
    const std::string class_name = cls.attr("__name__").cast<std::string>();
    const py::str call(name == "__init__" ? class_name + "()" : class_name + "." + name + "()");
    const std::string doc = py::str(method.attr("__doc__")).cast<std::string>();
    const py::object signatures = signatures_of(method, name);
    const bool threaded = name != "__init__";
    // The docstring already holds the rendered signatures of every overload.
    py::options options;
    options.disable_function_signatures();
    py::cpp_function wrapper(
        [method, call, signatures, threaded](py::object self, py::args args, py::kwargs kwargs) {
            if (threaded) enter_threaded_call();
            return call_explained(method, call, signatures, py::make_tuple(self), args, kwargs);
        },
        py::name(name.c_str()), py::is_method(cls), py::doc(doc.c_str()));
    py::setattr(cls, name.c_str(), wrapper);
}

void wrap_function(py::module_& m, const char* name) {
    const py::object function = m.attr(name);
    const py::str call(std::string(name) + "()");
    const std::string doc = py::str(function.attr("__doc__")).cast<std::string>();
    const py::object signatures = signatures_of(function, name);
    py::options options;
    options.disable_function_signatures();
    py::cpp_function wrapper(
        [function, call, signatures](py::args args, py::kwargs kwargs) {
            return call_explained(function, call, signatures, py::tuple(), args, kwargs);
        },
        py::name(name), py::scope(m), py::doc(doc.c_str()));
    m.attr(name) = wrapper;
}

}  // namespace

void refuse_argument(const std::string& call, const std::string& param, const char* kind,
                     py::handle value) {
    const py::object problem = script()["value_problem"](call, param, kind, value);
    if (problem.is_none()) {
        throw py::type_error(call + ": " + param + "=" + py::repr(value).cast<std::string>() +
                             " does not convert to " + kind);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(problem.ptr())), problem.ptr());
    throw py::error_already_set();
}

void install_argument_messages(py::module_& m) {
    for (const char* class_name : {"RandomForestClassifier", "RandomForestRegressor",
                                   "RandomForestUnsupervised", "LoadedModel"}) {
        py::object cls = m.attr(class_name);
        const py::dict members = cls.attr("__dict__").attr("copy")();
        for (const auto& [key, value] : members) {
            const std::string name = key.cast<std::string>();
            const std::string kind = py::type::of(value).attr("__name__").cast<std::string>();
            if (kind != "instancemethod" || name.rfind("_pybind11", 0) == 0) continue;
            wrap_method(cls, name, py::reinterpret_borrow<py::object>(value));
        }
    }
    for (const char* function : {"load", "arborview"}) wrap_function(m, function);
}

}  // namespace rf
