#include "model_file_errors.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstring>
#include <system_error>

#include "embedded_script.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// str() is the message alone: OSError's own would print "[Errno 2] ...". The
// message, errno and strerror are the arguments, so a pickled error (from a
// worker process) comes back whole.
constexpr const char kModelFileErrorScript[] = R"KAVPY(
class ModelFileError(OSError, RuntimeError):
    """A model file that save() cannot write or load() cannot open.

    An OSError whose errno and strerror are the system's reason (None when it
    gave none), and a RuntimeError, as these failures were before.
    """

    def __init__(self, message, errno=None, strerror=None):
        super().__init__(errno, strerror)
        self.args = (message, errno, strerror)

    def __str__(self):
        return str(self.args[0])
)KAVPY";

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> model_file_error_class;

}  // namespace

void bind_model_file_error(py::module_& m) {
    const py::object& cls = model_file_error_class
                                .call_once_and_store_result([&] {
                                    py::dict globals;
                                    globals["__builtins__"] = py::module_::import("builtins");
                                    globals["__name__"] = m.attr("__name__");
                                    run_embedded_script(kModelFileErrorScript, globals);
                                    return py::object(globals["ModelFileError"]);
                                })
                                .get_stored();
    m.attr("ModelFileError") = cls;
}

void raise_model_file_error(const std::runtime_error& e) {
    const py::object& cls = model_file_error_class.get_stored();
    py::object error;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        const int code = system->code().value();
        error = cls(e.what(), code, std::strerror(code));
    } else {
        error = cls(e.what());
    }
    PyErr_SetObject(cls.ptr(), error.ptr());
    throw py::error_already_set();
}

}  // namespace rf
