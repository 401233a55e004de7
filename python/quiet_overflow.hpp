// NumPy's overflow warning, silenced where the caller names the overflow.
#pragma once

#include <pybind11/pybind11.h>

namespace rf {

// Silences NumPy's "overflow encountered in cast" while it lives. For the
// fits' X, y and sample_weights: a fit refuses every value that float32 made
// infinite and says it overflowed, so NumPy's warning would only come first
// and say less.
class QuietFloat32Overflow {
public:
    QuietFloat32Overflow()
        : state_(pybind11::module_::import("numpy").attr("errstate")(
              pybind11::arg("over") = "ignore")) {
        state_.attr("__enter__")();
    }
    ~QuietFloat32Overflow() {
        try {
            state_.attr("__exit__")(pybind11::none(), pybind11::none(), pybind11::none());
        } catch (...) {
        }
    }
    QuietFloat32Overflow(const QuietFloat32Overflow&) = delete;
    QuietFloat32Overflow& operator=(const QuietFloat32Overflow&) = delete;

private:
    pybind11::object state_;
};

}  // namespace rf
