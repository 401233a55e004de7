// Stand-in runtime: counts of device operations, for tests that tell a device
// fit from a CPU one, and the injected failure of the k-th one of a kind.
#include <atomic>

#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

constexpr int kKinds = 4;
// Since the process started, and since the controls were last set.
std::atomic<int64_t> g_total[kKinds];
std::atomic<int64_t> g_since_controls[kKinds];
std::atomic<int64_t> g_resets{0};

int64_t fail_at(const Controls& c, Operation op) {
    switch (op) {
        case Operation::Malloc: return c.fail_malloc_at;
        case Operation::Copy: return c.fail_copy_at;
        case Operation::Launch: return c.fail_launch_at;
        case Operation::Sync: return c.fail_sync_at;
    }
    return 0;
}

}  // namespace

bool count_operation(Operation op) {
    const int kind = static_cast<int>(op);
    g_total[kind].fetch_add(1, std::memory_order_relaxed);
    const int64_t call = g_since_controls[kind].fetch_add(1, std::memory_order_relaxed) + 1;
    return call == fail_at(current_controls(), op);
}

void count_reset() { g_resets.fetch_add(1, std::memory_order_relaxed); }

void restart_failure_counts() {
    for (auto& count : g_since_controls) count.store(0, std::memory_order_relaxed);
}

}  // namespace detail

Counters counters() {
    using detail::g_total;
    using detail::Operation;
    Counters c;
    c.mallocs = g_total[static_cast<int>(Operation::Malloc)].load();
    c.copies = g_total[static_cast<int>(Operation::Copy)].load();
    c.launches = g_total[static_cast<int>(Operation::Launch)].load();
    c.syncs = g_total[static_cast<int>(Operation::Sync)].load();
    c.resets = detail::g_resets.load();
    c.live_allocations = static_cast<int64_t>(live_allocations());
    return c;
}

}  // namespace kav_standin
