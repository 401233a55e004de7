#include "fork_warning.hpp"

#include <omp.h>
#include <pthread.h>
#include <pybind11/pybind11.h>

#include "core/team_threads.hpp"

namespace rf {

namespace {

// Per thread, as libgomp's pools are: a fork from a thread that never led a
// parallel region inherits no pool and keeps every thread. A forked child
// inherits the forking thread's value.
thread_local bool ran_threaded_work = false;
// Set in a child forked after threaded work, until its warning is given.
// Read and written under the interpreter lock (and in the fork handler,
// where the child has one thread).
bool warning_due = false;

const char* const kForkedAfterThreadedWork =
    "This process was forked from one that had already run a fit or a query: OpenMP's worker "
    "threads do not survive a fork, so this process runs its fits and queries on one thread. "
    "Start worker processes with the 'spawn' method instead of 'fork' "
    "(multiprocessing.get_context('spawn'), or multiprocessing.set_start_method('spawn') "
    "before the first fit or query) to keep every core.";

// Runs in the child, on the thread that forked, before anything else can run.
// glibc keeps malloc usable there, which the thread count's record may need.
void after_fork_in_child() {
    if (!ran_threaded_work) return;
    // A team of one never asks the lost pool for a thread. Every region takes
    // its team from team_threads(), so a thread count the child sets later
    // (omp_set_num_threads, threadpoolctl) leaves them at one too.
    omp_set_num_threads(1);
    keep_teams_to_one_thread();
    warning_due = true;
}

}  // namespace

void install_fork_handler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }

void enter_threaded_call() {
    ran_threaded_work = true;
    if (!warning_due) return;
    warning_due = false;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, kForkedAfterThreadedWork, 1) != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace rf
