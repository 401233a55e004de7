#include "model_file_errors.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cstring>
#include <string>
#include <system_error>

#include "embedded_script.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// str() is the message alone: OSError's own would print "[Errno 2] ...".
// Like OSError itself, the class gives an error with an errno its subclass
// for that errno: a missing file is a ModelFileError and a FileNotFoundError,
// caught by either. The message, errno, strerror and file name are the
// arguments, so a pickled error (from a worker process) is made anew by the
// same rule and comes back whole.
constexpr const char kModelFileErrorScript[] = R"KAVPY(
class ModelFileError(OSError, RuntimeError):
    """A model file that save() cannot write or load() cannot open.

    An OSError whose errno and strerror are the system's reason (None when it
    gave none) and whose filename is the file's path, and a RuntimeError, as
    these failures were before. Where OSError has a subclass for the errno
    (FileNotFoundError, PermissionError, IsADirectoryError, ...), the error is
    an instance of that subclass too.
    """

    _for_errno = {}

    def __new__(cls, message, errno=None, strerror=None, filename=None):
        if cls is ModelFileError and errno is not None:
            cls = ModelFileError._kind_of(errno)
        return super().__new__(cls, errno, strerror, filename)

    def __init__(self, message, errno=None, strerror=None, filename=None):
        self.args = (message, errno, strerror, filename)

    def __str__(self):
        return str(self.args[0])

    def __reduce__(self):
        return (ModelFileError, self.args, self.__dict__ or None)

    @staticmethod
    def _kind_of(errno):
        base = type(OSError(errno, ""))
        if base is OSError:
            return ModelFileError
        kind = ModelFileError._for_errno.get(base)
        if kind is None:
            kind = type("ModelFileError", (ModelFileError, base), {
                "__module__": ModelFileError.__module__,
                "__qualname__": "ModelFileError",
                "__doc__": f"A ModelFileError that is also a {base.__name__}.",
            })
            ModelFileError._for_errno[base] = kind
        return kind
)KAVPY";

PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> model_file_error_class;

py::object file_system_text(const std::string& bytes) {
    PyObject* text =
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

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

void raise_model_file_error(const std::runtime_error& e, const std::string& path) {
    const py::object& cls = model_file_error_class.get_stored();
    // The path (and the message that holds it) as os functions give paths:
    // str, with the bytes of a name that is not UTF-8 escaped.
    const py::object filename = file_system_text(path);
    const py::object message = file_system_text(e.what());
    py::object error;
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        const int code = system->code().value();
        error = cls(message, code, std::strerror(code), filename);
    } else {
        error = cls(message, py::none(), py::none(), filename);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace rf
