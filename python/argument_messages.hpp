// Readable argument errors: the constructors and methods of the estimators
// and of a loaded model, the module functions load and arborview, and the
// arguments a body converts itself.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace rf {

// Raises the error a call of an estimator raises for `value` given as `param`
// of the kind "int", "float", "bool" or "str": a TypeError naming the value
// and the kind it takes, a ValueError for an int out of range.
[[noreturn]] void refuse_argument(const std::string& call, const std::string& param,
                                  const char* kind, pybind11::handle value);

}  // namespace rf
