#include "team_threads.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>

#include "run_options.hpp"

namespace rf {

namespace {
// Set in the fork handler, where the child has one thread; read by every
// region after it.
std::atomic<bool> one_thread_teams{false};
}  // namespace

int32_t team_threads() {
    if (one_thread_teams.load(std::memory_order_relaxed)) return 1;
    const int32_t wanted =
        run_options.n_threads > 0 ? run_options.n_threads : omp_get_max_threads();
    return std::max(wanted, 1);
}

int32_t team_threads(int64_t most) {
    return static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(team_threads(), most)));
}

void keep_teams_to_one_thread() { one_thread_teams.store(true, std::memory_order_relaxed); }

}  // namespace rf
