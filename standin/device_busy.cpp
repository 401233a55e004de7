// Stand-in runtime: the clock time spent inside device operations, measured
// as the union of their intervals, so that operations on several host
// threads at once are not counted twice.
#include <mutex>

#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

std::mutex g_busy_mutex;
int g_inside = 0;            // operations in progress
int64_t g_busy_since = 0;    // when the first of them started
int64_t g_busy_ns = 0;       // closed intervals

}  // namespace

// Every device operation opens guarded device memory for its duration.
void busy_enter() {
    open_device_memory();
    std::lock_guard<std::mutex> lock(g_busy_mutex);
    if (g_inside++ == 0) g_busy_since = monotonic_ns();
}

void busy_leave() {
    {
        std::lock_guard<std::mutex> lock(g_busy_mutex);
        if (--g_inside == 0) g_busy_ns += monotonic_ns() - g_busy_since;
    }
    close_device_memory();
}

DeviceBusy::DeviceBusy() { busy_enter(); }

DeviceBusy::~DeviceBusy() { busy_leave(); }

}  // namespace detail

double device_busy_seconds() {
    std::lock_guard<std::mutex> lock(detail::g_busy_mutex);
    int64_t ns = detail::g_busy_ns;
    if (detail::g_inside > 0) ns += detail::monotonic_ns() - detail::g_busy_since;
    return 1e-9 * static_cast<double>(ns);
}

}  // namespace kav_standin
