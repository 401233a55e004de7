// The one check of large host allocations (full proximity matrices, the MDS
// workspace) against the memory this process can still get, made before any
// work so that a fit too large for the machine fails at once with a clear
// message instead of being ended by the kernel's OOM killer.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>

namespace rf {

// Bytes this process can still allocate: MemAvailable of /proc/meminfo (4 GiB
// when it cannot be read), lowered to the address space left under the
// process's RLIMIT_AS when one is set.
uint64_t available_host_memory();

// An allocation refused before it was tried. A std::bad_alloc, so that Python
// sees a MemoryError carrying the text.
class HostMemoryShortage : public std::bad_alloc {
public:
    explicit HostMemoryShortage(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws HostMemoryShortage with message(available) when `required` bytes are
// more than available_host_memory().
void require_host_memory(uint64_t required,
                         const std::function<std::string(uint64_t available)>& message);

// Gibibytes of `bytes`, for messages.
double gib(uint64_t bytes);

}  // namespace rf
