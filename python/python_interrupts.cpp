#include "python_interrupts.hpp"

#include <exception>
#include <utility>

#include "core/interrupt.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// The exception a signal handler raised, held (under the interpreter lock)
// until the work has unwound, then raised at the binding's edge.
PyObject* held_exception = nullptr;

void hold(PyObject* exception) noexcept {
    Py_XDECREF(held_exception);
    held_exception = exception;
}

bool python_interrupt_pending() {
    // Only the thread that holds the interpreter may run its signal
    // handlers; OpenMP workers have no thread state and never look.
    if (PyThreadState_GetUnchecked() == nullptr) return false;
    if (held_exception != nullptr) return true;
    if (PyErr_CheckSignals() == 0) return false;
    hold(PyErr_GetRaisedException());
    return true;
}

}  // namespace

void install_python_interrupts() {
    set_interrupt_poll(python_interrupt_pending);
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const Interrupted&) {
            PyObject* exception = std::exchange(held_exception, nullptr);
            if (exception != nullptr) {
                PyErr_SetRaisedException(exception);
            } else {
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            }
        }
    });
}

void keep_interrupt(py::error_already_set& e) noexcept {
    if (e.matches(PyExc_Exception)) return;
    e.restore();
    hold(PyErr_GetRaisedException());
}

}  // namespace rf
