// Ctrl-C during native work: the core's interrupt poll answered by Python's
// signal handlers, and the way back from rf::Interrupted to the Python
// exception the handler raised (KeyboardInterrupt by default).
//
// An interrupt belongs to the call that met it: a fit keeps what its reports
// and bar meet in a record of its own, so a fit in another thread never sees
// it, and the record goes when the call returns.
#pragma once

#include <pybind11/pybind11.h>

#include "core/interrupt.hpp"

namespace rf {

// Installs the poll and the translation of rf::Interrupted; called once, at
// module load.
void install_python_interrupts();

// For code that swallows Python failures (the reports and the progress bar):
// an exception that is not an Exception (KeyboardInterrupt, SystemExit) came
// from a signal handler, so it is kept in the record of the innermost
// interruptible call of this thread, whose next interrupt check stops it.
// Any other failure is dropped.
void keep_interrupt(pybind11::error_already_set& e) noexcept;

// The interrupt one call keeps, on the thread that makes it (records nest: a
// fit run from another fit's bar has its own). Held under the interpreter
// lock; dropped with the record when the call fails for another reason.
class CallInterrupt {
public:
    CallInterrupt() noexcept;
    ~CallInterrupt();
    CallInterrupt(const CallInterrupt&) = delete;
    CallInterrupt& operator=(const CallInterrupt&) = delete;

    bool holds_interrupt() const noexcept { return kept_ != nullptr; }
    // Takes the exception over, replacing one kept before.
    void keep(PyObject* exception) noexcept;
    // Sets the kept exception (else the one the interrupt check met, else
    // KeyboardInterrupt) as the Python error and throws it.
    [[noreturn]] void raise();
    // The same for an interrupt kept after the call's last check.
    void raise_if_kept();

private:
    PyObject* kept_ = nullptr;
    CallInterrupt* outer_;
};

// Runs body() as one interruptible call: a stop it meets, or an interrupt
// kept while it ran, ends it with the Python exception, and nothing of it is
// left for the next call.
template <class Body>
void interruptible_call(Body&& body) {
    CallInterrupt call;
    try {
        body();
        call.raise_if_kept();
    } catch (const Interrupted&) {
        call.raise();
    }
}

}  // namespace rf
