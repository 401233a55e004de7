#include "run_options.hpp"

#include <omp.h>

namespace rf {

RunOptions run_options;

MtState global_mt19937;

void apply_thread_count() {
    // Inside the tree-parallel region the count would only reach nested
    // regions, which stay serial there.
    if (run_options.n_threads > 0 && !omp_in_parallel()) omp_set_num_threads(run_options.n_threads);
}

}  // namespace rf
