// Native calls in a process forked from one whose thread had run OpenMP work.
// GNU OpenMP keeps a pool of worker threads for each thread that ran a
// parallel region; a fork copies the pool's records but not its threads, so
// the child's first parallel region would wait for them forever. The child
// runs its parallel regions on one thread instead and says so once.
#pragma once

namespace rf {

// Installs the fork handler; called once, at module load.
void install_fork_handler();

// Called at the start of every native call that may run OpenMP work (fits,
// predictions and the other queries): records that this thread ran such
// work, and in a process forked after it warns once (RuntimeWarning) that
// the work runs on one thread. A warnings filter set to "error" ends the call
// there.
void enter_threaded_call();

}  // namespace rf
