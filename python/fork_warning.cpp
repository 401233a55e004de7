#include "fork_warning.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

namespace rf {

namespace {

// Read and written under the interpreter lock. A forked child inherits both.
pid_t process_of_first_fit = 0;
pid_t process_warned = 0;

const char* const kForkedAfterFit =
    "This process was forked from one that had already fitted a forest: OpenMP's worker "
    "threads do not survive a fork, so this fit may hang forever. Start worker processes with "
    "the 'spawn' method instead of 'fork' (multiprocessing.get_context('spawn'), or "
    "multiprocessing.set_start_method('spawn') before the first fit).";

}  // namespace

void warn_if_forked_after_a_fit() {
    const pid_t self = getpid();
    if (process_of_first_fit == 0) process_of_first_fit = self;
    if (process_of_first_fit == self || process_warned == self) return;
    process_warned = self;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, kForkedAfterFit, 1) != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace rf
