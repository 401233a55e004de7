/*
 * Takes the kernel's estimate of available memory and, when the process has an address space
 * limit, lowers it to the room left under that limit. A request is compared with the result and
 * refused by an exception if larger. Nothing is cached or reserved, so each check reads the
 * current state and two requests can pass against the same free memory.
 */
#include "host_memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace rf {

namespace {

constexpr uint64_t kDefaultAvailable = 4ull << 30;

// MemAvailable in bytes; 4 GiB when it cannot be read.
uint64_t meminfo_available() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return kDefaultAvailable;
    char line[256];
    uint64_t result = kDefaultAvailable;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t kb = 0;
        // Gives 1 only for a line that starts with this label and has a number after it, so other
        // lines are skipped.
        if (std::sscanf(line, "MemAvailable: %zu kB", &kb) == 1) {
            result = static_cast<uint64_t>(kb) * 1024u;
            break;
        }
    }
    std::fclose(f);
    return result;
}

// Address space mapped by this process now (the first field of statm).
uint64_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long long pages = 0;
    const bool read = std::fscanf(f, "%llu", &pages) == 1;
    std::fclose(f);
    const long page = sysconf(_SC_PAGESIZE);
    // A failed read gives 0, which makes the caller count the whole limit as room.
    return read && page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

}  // namespace

uint64_t available_host_memory() {
    uint64_t available = meminfo_available();
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
        const uint64_t used = mapped_bytes();
        // The limit can be below what is already mapped, and the unsigned difference would then
        // wrap to a huge value. A cap of 8 GiB with 3 GiB mapped leaves 5 GiB.
        const uint64_t room = cap > used ? cap - used : 0;
        if (room < available) available = room;
    }
    return available;
}

void require_host_memory(uint64_t required,
                         const std::function<std::string(uint64_t available)>& message) {
    const uint64_t available = available_host_memory();
    // A request equal to the available amount passes, and the message is built only on refusal.
    if (required > available) throw HostMemoryShortage(message(available));
}

double gib(uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

}  // namespace rf
