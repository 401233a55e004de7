#include "python_interrupts.hpp"

#include <exception>
#include <utility>

namespace rf {

namespace py = pybind11;

namespace {

thread_local CallInterrupt* innermost_call = nullptr;
// What a stop outside any interruptible call met: raised at once by the
// translation of rf::Interrupted on the way out of the same call.
thread_local PyObject* outside_calls = nullptr;

void hold(PyObject** slot, PyObject* exception) noexcept {
    Py_XDECREF(*slot);
    *slot = exception;
}

}  // namespace

PyObject** held_interrupt_slot() noexcept {
    return innermost_call != nullptr ? &innermost_call->held_ : &outside_calls;
}

namespace {

bool python_interrupt_pending() {
    // Only the thread that holds the interpreter may run its signal
    // handlers; OpenMP workers have no thread state and never look.
    if (PyThreadState_GetUnchecked() == nullptr) return false;
    PyObject** slot = held_interrupt_slot();
    if (*slot != nullptr) return true;
    if (PyErr_CheckSignals() == 0) return false;
    hold(slot, PyErr_GetRaisedException());
    return true;
}

void set_held_as_error(PyObject** slot) {
    PyObject* exception = std::exchange(*slot, nullptr);
    if (exception != nullptr) {
        PyErr_SetRaisedException(exception);
    } else {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

}  // namespace

CallInterrupt::CallInterrupt() noexcept : outer_(innermost_call) { innermost_call = this; }

CallInterrupt::~CallInterrupt() {
    innermost_call = outer_;
    Py_XDECREF(held_);
}

void CallInterrupt::raise() {
    set_held_as_error(&held_);
    throw py::error_already_set();
}

void CallInterrupt::raise_if_held() {
    if (held_ != nullptr) raise();
}

void install_python_interrupts() {
    set_interrupt_poll(python_interrupt_pending);
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const Interrupted&) {
            set_held_as_error(&outside_calls);
        }
    });
}

void keep_interrupt(py::error_already_set& e) noexcept {
    if (e.matches(PyExc_Exception)) return;
    e.restore();
    hold(held_interrupt_slot(), PyErr_GetRaisedException());
}

}  // namespace rf
