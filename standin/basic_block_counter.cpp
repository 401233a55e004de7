// Stand-in runtime: the basic-block counter behind the profiler's default
// clock. Device units are compiled with -fsanitize-coverage=trace-pc, so the
// compiler calls the hook below at the head of every basic block they run.
// The profiler reads the count around each slice a GPU thread runs: work and
// paths are then counts of the kernel's own steps, the same on every machine
// and under any load. This file is not instrumented (the hook would call
// itself).
#include <cstdint>

#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {

int64_t g_basic_blocks = 0;

}  // namespace detail
}  // namespace kav_standin

// Relaxed atomic accesses rather than a locked add: only the launching thread
// reads the count, and host code of the same units that runs on other threads
// at the same time may lose an increment, but never makes this a data race.
extern "C" void __sanitizer_cov_trace_pc() {
    int64_t& count = kav_standin::detail::g_basic_blocks;
    __atomic_store_n(&count, __atomic_load_n(&count, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}
