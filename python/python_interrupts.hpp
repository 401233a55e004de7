// Ctrl-C during native work: the core's interrupt poll answered by Python's
// signal handlers, and the way back from rf::Interrupted to the Python
// exception the handler raised (KeyboardInterrupt by default).
#pragma once

#include <pybind11/pybind11.h>

namespace rf {

// Installs the poll and the translation of rf::Interrupted; called once, at
// module load.
void install_python_interrupts();

// For code that swallows Python failures (the reports and the progress bar):
// an exception that is not an Exception (KeyboardInterrupt, SystemExit) came
// from a signal handler, so it is kept, and the next interrupt check stops
// the work with it. Any other failure is dropped.
void keep_interrupt(pybind11::error_already_set& e) noexcept;

}  // namespace rf
