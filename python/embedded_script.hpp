// Running the Python texts the module carries (the arborview figure, the
// argument messages, the notebook helpers, ModelFileError).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace rf {

// Runs `text` (statements, dedented) with `globals` (given the builtins when
// it has none) and `locals` (globals when null). Compiled, then evaluated:
// PyRun_String, which py::exec and exec() of a string use, marks the
// interpreter when a KeyboardInterrupt leaves it, and the process then ends
// as interrupted (status 130) even when the caller caught it and went on.
inline void run_embedded_script(const char* text, pybind11::dict globals,
                                pybind11::object locals = pybind11::object()) {
    namespace py = pybind11;
    if (!locals) locals = globals;
    if (!globals.contains("__builtins__")) globals["__builtins__"] = py::module_::import("builtins");
    const py::str source = py::module_::import("textwrap").attr("dedent")(py::str(text));
    const py::object code = py::reinterpret_steal<py::object>(
        Py_CompileString(source.cast<std::string>().c_str(), "<string>", Py_file_input));
    if (!code) throw py::error_already_set();
    const py::object result =
        py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
    if (!result) throw py::error_already_set();
}

}  // namespace rf
