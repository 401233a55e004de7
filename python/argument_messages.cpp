// Readable argument errors for the constructors and methods of the estimators
// and of a loaded model.
//
// Each one is replaced by a native wrapper with the same name and docstring
// that calls it and, when pybind11 refuses the arguments, raises the error
// explain() builds instead (see argument_messages_script.hpp). The wrapper is
// native so that warnings raised by a call still point at the caller's line.
// Being the one layer every method call passes, it also counts the calls as
// threaded work for the fork handler (every method but the constructor: most
// run OpenMP regions, and counting a cheap one only costs a forked child its
// extra threads).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "argument_messages_script.hpp"
#include "fork_warning.hpp"
#include "registration.hpp"

namespace rf {

namespace py = pybind11;

namespace {

void wrap_method(py::object cls, const std::string& name, py::object method, py::object explain,
                 py::object signatures) {
    const std::string class_name = cls.attr("__name__").cast<std::string>();
    const py::str call(name == "__init__" ? class_name + "()" : class_name + "." + name + "()");
    const std::string doc = py::str(method.attr("__doc__")).cast<std::string>();
    const bool threaded = name != "__init__";
    // The docstring already holds the rendered signatures of every overload.
    py::options options;
    options.disable_function_signatures();
    py::cpp_function wrapper(
        [method, explain, call, signatures, threaded](py::object self, py::args args,
                                                      py::kwargs kwargs) {
            if (threaded) enter_threaded_call();
            try {
                return method(self, *args, **kwargs);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                py::object clearer = py::none();
                try {
                    clearer = explain(e.value(), call, signatures, args, kwargs);
                } catch (py::error_already_set&) {
                    // No clearer message: the refusal stays as pybind11 raised it.
                }
                if (clearer.is_none()) throw;
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(clearer.ptr())), clearer.ptr());
                throw py::error_already_set();
            }
        },
        py::name(name.c_str()), py::is_method(cls), py::doc(doc.c_str()));
    py::setattr(cls, name.c_str(), wrapper);
}

}  // namespace

void install_argument_messages(py::module_& m) {
    py::dict globals;
    globals["__builtins__"] = py::module_::import("builtins");
    py::exec(kArgumentMessagesScript, globals);
    const py::object overloads = globals["overloads"];
    for (const char* class_name : {"RandomForestClassifier", "RandomForestRegressor",
                                   "RandomForestUnsupervised", "LoadedModel"}) {
        py::object cls = m.attr(class_name);
        const py::dict members = cls.attr("__dict__").attr("copy")();
        for (const auto& [key, value] : members) {
            const std::string name = key.cast<std::string>();
            const std::string kind = py::type::of(value).attr("__name__").cast<std::string>();
            if (kind != "instancemethod" || name.rfind("_pybind11", 0) == 0) continue;
            wrap_method(cls, name, py::reinterpret_borrow<py::object>(value), globals["explain"],
                        overloads(value.attr("__doc__"), name));
        }
    }
}

}  // namespace rf
