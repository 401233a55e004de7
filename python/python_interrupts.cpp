#include "python_interrupts.hpp"

#include <exception>
#include <utility>

namespace rf {

namespace py = pybind11;

namespace {

thread_local CallInterrupt* innermost_call = nullptr;
// What the poll met (a signal handler's exception): the stop it causes
// unwinds at once, and the call it ends raises it.
thread_local PyObject* met_by_poll = nullptr;

void hold(PyObject** slot, PyObject* exception) noexcept {
    Py_XDECREF(*slot);
    *slot = exception;
}

bool python_interrupt_pending() {
    // Only the thread that holds the interpreter may run its signal
    // handlers; OpenMP workers have no thread state and never look.
    if (PyThreadState_GetUnchecked() == nullptr) return false;
    if (innermost_call != nullptr && innermost_call->holds_interrupt()) return true;
    if (PyErr_CheckSignals() == 0) return false;
    hold(&met_by_poll, PyErr_GetRaisedException());
    return true;
}

// Sets `first` (else what the poll met, else KeyboardInterrupt) as the Python
// error, and lets go of the rest.
void set_interrupt_error(PyObject* first) {
    PyObject* met = std::exchange(met_by_poll, nullptr);
    if (first != nullptr) {
        Py_XDECREF(met);
        PyErr_SetRaisedException(first);
    } else if (met != nullptr) {
        PyErr_SetRaisedException(met);
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

CallInterrupt::CallInterrupt() noexcept : outer_(innermost_call) { innermost_call = this; }

CallInterrupt::~CallInterrupt() {
    innermost_call = outer_;
    Py_XDECREF(kept_);
}

void CallInterrupt::keep(PyObject* exception) noexcept { hold(&kept_, exception); }

void CallInterrupt::raise() {
    set_interrupt_error(std::exchange(kept_, nullptr));
    throw py::error_already_set();
}

void CallInterrupt::raise_if_kept() {
    if (kept_ != nullptr) raise();
}

void install_python_interrupts() {
    set_interrupt_poll(python_interrupt_pending);
    // A stop in a call that keeps no record of its own.
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const Interrupted&) {
            set_interrupt_error(nullptr);
        }
    });
}

void keep_interrupt(py::error_already_set& e) noexcept {
    if (e.matches(PyExc_Exception)) return;
    e.restore();
    PyObject* exception = PyErr_GetRaisedException();
    if (innermost_call != nullptr) {
        innermost_call->keep(exception);
    } else {
        // Outside any fit nothing checks again: gone with the failure.
        Py_XDECREF(exception);
    }
}

}  // namespace rf
