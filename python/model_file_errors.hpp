// Failures of a model file itself (a missing folder or file, no permission, a
// full disk) reach Python as ModelFileError: an OSError carrying errno and
// strerror where the system gave them (and OSError's subclass for that errno,
// FileNotFoundError for a missing file), and still the RuntimeError that
// save() and load() raised before, with the same message.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace rf {

// Adds the class ModelFileError to the module.
void bind_model_file_error(pybind11::module_& m);

// Raises ModelFileError with e's message and the file's path, and with its
// errno (and so OSError's subclass for it) when e is a std::system_error.
[[noreturn]] void raise_model_file_error(const std::runtime_error& e, const std::string& path);

}  // namespace rf
