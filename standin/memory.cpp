// Stand-in runtime: device memory as host allocations in a registry, so every
// copy, fill and kernel argument can be checked as a GPU's MMU would.
//
// Guarded device memory (Controls::guarded): allocations made in that mode
// come from one arena of reserved address space, which is readable and
// writable only while a device operation runs (a launch, copy, fill,
// allocation, library call) and PROT_NONE between them. Host code that reads
// or writes device memory, which a GPU's host cannot, then faults here too,
// and the fault handler names it.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "standin/runtime.hpp"

namespace kav_standin {
namespace detail {
namespace {

constexpr size_t kAlignment = 256;  // cudaMalloc's guarantee

struct Allocation {
    size_t size;
    int device;  // current when it was allocated
};
std::mutex g_memory_mutex;
std::map<uintptr_t, Allocation> g_allocations;  // base -> allocation
std::array<uint64_t, kMaxDevices> g_live_bytes{};  // per device

// The guarded arena: address space reserved once (the first guarded
// allocation), handed out first fit in kAlignment steps. Its bookkeeping
// lives outside it, so the runtime never touches it while it is closed.
struct Arena {
    unsigned char* base = nullptr;
    size_t reserved = 0;
    size_t high = 0;                 // bytes below the highest allocation's end
    std::map<size_t, size_t> free;   // offset -> bytes, below `high`, coalesced
};
Arena g_arena;                       // guarded by g_memory_mutex
std::mutex g_access_mutex;           // device operations in progress, protection
int g_open_operations = 0;
bool g_arena_open = true;
struct sigaction g_previous_segv;

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t round_up(size_t bytes, size_t step) { return (bytes + step - 1) / step * step; }

bool in_arena(const void* p) {
    const auto* a = static_cast<const unsigned char*>(p);
    return g_arena.base != nullptr && a >= g_arena.base && a < g_arena.base + g_arena.reserved;
}

void guarded_fault(int signal, siginfo_t* info, void* context) {
    if (info != nullptr && in_arena(info->si_addr)) {
        static const char message[] =
            "stand-in guarded device memory: host code read or wrote device memory outside "
            "a device operation\n";
        ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
        (void)written;
        // The default action when the access repeats: the process ends there.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(signal, &plain, nullptr);
        return;
    }
    // Not ours: the handler that was there before answers the repeated access.
    (void)context;
    sigaction(signal, &g_previous_segv, nullptr);
}

// Sets the arena's protection: open while an operation runs or when the
// mode is off. Called with g_access_mutex held.
void protect_locked(bool open) {
    if (g_arena.base == nullptr || g_arena_open == open) return;
    const size_t bytes = round_up(g_arena.high, page_size());
    if (bytes != 0 &&
        mprotect(g_arena.base, bytes, open ? PROT_READ | PROT_WRITE : PROT_NONE) != 0)
        std::abort();
    g_arena_open = open;
}

bool guarded_now() { return current_controls().guarded; }

// Reserves the arena: address space only, no memory until pages are written.
bool reserve_arena(uint64_t capacity) {
    if (g_arena.base != nullptr) return true;
    const size_t bytes = std::max<uint64_t>(uint64_t{16} << 30, 2 * capacity);
    void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (base == MAP_FAILED) return false;
    g_arena.base = static_cast<unsigned char*>(base);
    g_arena.reserved = bytes;
    {
        // Reserved inside cudaMalloc: the arena opens with the operation.
        std::lock_guard<std::mutex> access(g_access_mutex);
        g_arena_open = false;
        protect_locked(g_open_operations > 0 || !guarded_now());
    }
    struct sigaction action {};
    action.sa_sigaction = guarded_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous_segv);
    return true;
}

// First fit in the arena; nullptr when it is full. g_memory_mutex held.
void* arena_allocate_locked(size_t size) {
    const size_t bytes = round_up(size, kAlignment);
    for (auto it = g_arena.free.begin(); it != g_arena.free.end(); ++it) {
        if (it->second < bytes) continue;
        const size_t offset = it->first;
        const size_t left = it->second - bytes;
        g_arena.free.erase(it);
        if (left != 0) g_arena.free.emplace(offset + bytes, left);
        return g_arena.base + offset;
    }
    if (bytes > g_arena.reserved - g_arena.high) return nullptr;
    const size_t offset = g_arena.high;
    {
        // New pages take the arena's current protection.
        std::lock_guard<std::mutex> access(g_access_mutex);
        const size_t old_end = round_up(g_arena.high, page_size());
        g_arena.high += bytes;
        const size_t new_end = round_up(g_arena.high, page_size());
        if (g_arena_open && new_end > old_end &&
            mprotect(g_arena.base + old_end, new_end - old_end, PROT_READ | PROT_WRITE) != 0)
            std::abort();
    }
    return g_arena.base + offset;
}

// Back to the free list, merged with its neighbours; whole pages are given
// back to the system. g_memory_mutex held.
void arena_release_locked(void* pointer, size_t size) {
    size_t offset = static_cast<size_t>(static_cast<unsigned char*>(pointer) - g_arena.base);
    size_t bytes = round_up(size, kAlignment);
    auto next = g_arena.free.lower_bound(offset);
    if (next != g_arena.free.end() && next->first == offset + bytes) {
        bytes += next->second;
        next = g_arena.free.erase(next);
    }
    if (next != g_arena.free.begin()) {
        auto before = std::prev(next);
        if (before->first + before->second == offset) {
            offset = before->first;
            bytes += before->second;
            g_arena.free.erase(before);
        }
    }
    const size_t first_page = round_up(offset, page_size());
    const size_t end_page = (offset + bytes) / page_size() * page_size();
    if (end_page > first_page) madvise(g_arena.base + first_page, end_page - first_page, MADV_DONTNEED);
    g_arena.free.emplace(offset, bytes);
}

// The allocation holding [p, p + bytes) (with bytes 0: p inside or one past
// its end), or nullptr.
const Allocation* holder_locked(uintptr_t p, size_t bytes) {
    auto it = g_allocations.upper_bound(p);
    if (it == g_allocations.begin()) return nullptr;
    --it;
    const uintptr_t base = it->first;
    const size_t size = it->second.size;
    const bool inside =
        bytes == 0 ? p <= base + size : p - base < size && bytes <= size - (p - base);
    return inside ? &it->second : nullptr;
}

}  // namespace

void open_device_memory() {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    if (g_open_operations++ == 0) protect_locked(true);
}

void close_device_memory() {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    if (--g_open_operations == 0) protect_locked(!guarded_now());
}

void apply_guard() {
    std::lock_guard<std::mutex> lock(g_access_mutex);
    protect_locked(g_open_operations > 0 || !guarded_now());
}

DeviceAccess::DeviceAccess() { open_device_memory(); }

DeviceAccess::~DeviceAccess() { close_device_memory(); }

bool in_allocation(const void* pointer, size_t bytes) {
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    return holder_locked(reinterpret_cast<uintptr_t>(pointer), bytes) != nullptr;
}

int allocation_device(const void* pointer) {
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    const Allocation* holder = holder_locked(reinterpret_cast<uintptr_t>(pointer), 0);
    return holder != nullptr ? holder->device : -1;
}

void release_device_allocations(int device) {
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    for (auto it = g_allocations.begin(); it != g_allocations.end();) {
        if (it->second.device != device) {
            ++it;
            continue;
        }
        void* block = reinterpret_cast<void*>(it->first);
        if (in_arena(block))
            arena_release_locked(block, it->second.size);
        else
            std::free(block);
        it = g_allocations.erase(it);
    }
    g_live_bytes[device] = 0;
}

}  // namespace detail

size_t live_allocations() {
    std::lock_guard<std::mutex> lock(detail::g_memory_mutex);
    return detail::g_allocations.size();
}

}  // namespace kav_standin

using kav_standin::detail::device_gate;
using kav_standin::detail::in_allocation;
using kav_standin::detail::record;

namespace {

// Checks the device sides of a transfer of `bytes`; cudaMemcpyDefault takes
// each side from the registry.
cudaError_t check_copy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind) {
    if (bytes == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    bool dst_device = false;
    bool src_device = false;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: dst_device = true; break;
        case cudaMemcpyDeviceToHost: src_device = true; break;
        case cudaMemcpyDeviceToDevice: dst_device = src_device = true; break;
        case cudaMemcpyDefault: return cudaSuccess;
        default: return cudaErrorInvalidMemcpyDirection;
    }
    if (dst_device && !in_allocation(dst, bytes)) return cudaErrorInvalidValue;
    if (src_device && !in_allocation(src, bytes)) return cudaErrorInvalidValue;
    // Strict mode: a host end inside device memory is a caller's mistake that
    // a GPU does not forgive.
    if (kav_standin::detail::current_controls().strict &&
        ((!dst_device && in_allocation(dst, 1)) || (!src_device && in_allocation(src, 1))))
        return cudaErrorInvalidValue;
    return cudaSuccess;
}

// Whether each side of a checked copy is device memory.
void copy_sides(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, bool& dst_device,
                bool& src_device) {
    dst_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    src_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind == cudaMemcpyDefault) {
        dst_device = in_allocation(dst, bytes);
        src_device = in_allocation(src, bytes);
    }
}

// `queued`: an asynchronous copy, which may wait for its stream (see
// Controls::deferred_copies); the work queued before it on the stream runs
// first either way.
cudaError_t copy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind,
                 cudaStream_t stream, bool queued) {
    namespace d = kav_standin::detail;
    const d::DeviceBusy busy;
    if (const cudaError_t gate = device_gate()) return gate;
    if (d::count_operation(d::Operation::Copy)) return record(cudaErrorIllegalAddress);
    if (!d::is_known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
    if (const cudaError_t error = check_copy(dst, src, bytes, kind)) return record(error);
    if (bytes == 0) return cudaSuccess;
    d::complete_copies(stream);
    bool dst_device = false;
    bool src_device = false;
    copy_sides(dst, src, bytes, kind, dst_device, src_device);
    if (queued && d::defer_copy(dst, src, bytes, dst_device, src_device, stream)) return cudaSuccess;
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t fill(void* dst, int value, size_t bytes, cudaStream_t stream) {
    namespace d = kav_standin::detail;
    const d::DeviceBusy busy;
    if (const cudaError_t gate = device_gate()) return gate;
    if (d::count_operation(d::Operation::Copy)) return record(cudaErrorIllegalAddress);
    if (!d::is_known_stream(stream)) return record(cudaErrorInvalidResourceHandle);
    if (bytes == 0) return cudaSuccess;
    if (dst == nullptr || !in_allocation(dst, bytes)) return record(cudaErrorInvalidValue);
    d::complete_copies(stream);
    std::memset(dst, value, bytes);
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaMalloc(void** pointer, size_t size) {
    namespace d = kav_standin::detail;
    if (pointer == nullptr) return record(cudaErrorInvalidValue);
    const d::DeviceBusy busy;
    *pointer = nullptr;
    if (const cudaError_t gate = device_gate()) return gate;
    const kav_standin::Controls& controls = d::current_controls();
    if (d::count_operation(d::Operation::Malloc)) return record(cudaErrorMemoryAllocation);
    std::lock_guard<std::mutex> lock(d::g_memory_mutex);
    if (size == 0) return cudaSuccess;
    const int device = d::current_device();
    const uint64_t capacity = controls.free_mb << 20;
    if (size > capacity || d::g_live_bytes[device] > capacity - size)
        return record(cudaErrorMemoryAllocation);
    void* block = nullptr;
    if (controls.guarded) {
        if (!d::reserve_arena(capacity)) return record(cudaErrorMemoryAllocation);
        block = d::arena_allocate_locked(size);
        if (block == nullptr) return record(cudaErrorMemoryAllocation);
    } else if (posix_memalign(&block, d::kAlignment, size) != 0) {
        // Exactly `size` bytes, so AddressSanitizer sees a kernel's overrun.
        return record(cudaErrorMemoryAllocation);
    }
    // A GPU does not clear new memory; neither may a kernel rely on it here.
    std::memset(block, kav_standin::kPoisonByte, size);
    d::g_allocations.emplace(reinterpret_cast<uintptr_t>(block), d::Allocation{size, device});
    d::g_live_bytes[device] += size;
    *pointer = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    namespace d = kav_standin::detail;
    if (pointer == nullptr) return cudaSuccess;
    const d::DeviceBusy busy;
    if (d::current_controls().devices < 1) return record(cudaErrorNoDevice);
    std::lock_guard<std::mutex> lock(d::g_memory_mutex);
    auto it = d::g_allocations.find(reinterpret_cast<uintptr_t>(pointer));
    if (it == d::g_allocations.end()) return record(cudaErrorInvalidValue);
    const size_t size = it->second.size;
    d::g_live_bytes[it->second.device] -= size;
    d::drop_copies_into(pointer, size);
    if (d::in_arena(pointer))
        d::arena_release_locked(pointer, size);
    else
        std::free(pointer);
    d::g_allocations.erase(it);
    // After a kernel fault a GPU answers the fault and keeps the memory until
    // the reset; the stand-in answers the same but lets the owner's release
    // count, so that live_allocations shows what an owner forgot.
    return record(d::sticky_fault());
}

// Page-locked host memory is plain host memory here: copies into it are
// checked on their device side only, as for any host pointer, and wait for
// their stream when copies are deferred.
cudaError_t cudaMallocHost(void** pointer, size_t size) {
    if (pointer == nullptr) return record(cudaErrorInvalidValue);
    *pointer = nullptr;
    if (const cudaError_t gate = device_gate()) return gate;
    if (size == 0) return cudaSuccess;
    void* block = nullptr;
    if (posix_memalign(&block, kav_standin::detail::kAlignment, size) != 0)
        return record(cudaErrorMemoryAllocation);
    kav_standin::detail::note_pinned(block, size);
    *pointer = block;
    return cudaSuccess;
}

cudaError_t cudaFreeHost(void* pointer) {
    if (pointer == nullptr) return cudaSuccess;
    // The copy engine would still write into (or read from) freed memory.
    if (!kav_standin::detail::forget_pinned(pointer))
        kav_standin::detail::raise_fault(cudaErrorIllegalAddress,
                                         "page-locked block freed while copies to or from it are queued");
    std::free(pointer);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    namespace d = kav_standin::detail;
    if (free_bytes == nullptr || total_bytes == nullptr) return record(cudaErrorInvalidValue);
    if (const cudaError_t gate = device_gate()) return gate;
    const uint64_t capacity = d::current_controls().free_mb << 20;
    std::lock_guard<std::mutex> lock(d::g_memory_mutex);
    const uint64_t live = d::g_live_bytes[d::current_device()];
    *total_bytes = capacity;
    *free_bytes = live < capacity ? capacity - live : 0;
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
    if (attributes == nullptr) return record(cudaErrorInvalidValue);
    if (const cudaError_t gate = device_gate()) return gate;
    std::memset(attributes, 0, sizeof(*attributes));
    int device = -1;
    if (pointer != nullptr) {
        std::lock_guard<std::mutex> lock(kav_standin::detail::g_memory_mutex);
        const auto* holder =
            kav_standin::detail::holder_locked(reinterpret_cast<uintptr_t>(pointer), 1);
        if (holder != nullptr) device = holder->device;
    }
    if (device >= 0) {
        attributes->type = cudaMemoryTypeDevice;
        attributes->device = device;
        attributes->devicePointer = const_cast<void*>(pointer);
    } else {
        attributes->type = cudaMemoryTypeUnregistered;
        attributes->device = -2;
        attributes->hostPointer = const_cast<void*>(pointer);
    }
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    return copy(dst, src, count, kind, nullptr, false);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return copy(dst, src, count, kind, stream, true);
}

cudaError_t cudaMemset(void* dst, int value, size_t count) { return fill(dst, value, count, nullptr); }

cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
    return fill(dst, value, count, stream);
}

}  // extern "C"
