// The team size of every OpenMP parallel region of the library: each region
// asks for it through num_threads, so that one switch keeps them all on one
// thread in a forked child.
#pragma once

#include <cstdint>

namespace rf {

// Threads a parallel region takes: run_options.n_threads when above 0, else
// the runtime's count (omp_get_max_threads); 1 once
// keep_teams_to_one_thread has been called, whatever the process asks for
// after it.
int32_t team_threads();

// team_threads(), and no more than `most` (at least 1).
int32_t team_threads(int64_t most);

// For a child forked after its parent's thread led a parallel region: GNU
// OpenMP's pool of worker threads is copied without its threads, and a team
// of more than one would wait for them forever, even after the child raises
// its thread count (omp_set_num_threads, threadpoolctl).
void keep_teams_to_one_thread();

}  // namespace rf
