// Stand-in runtime: device memory as host allocations in a registry, so every
// copy, fill and kernel argument can be checked as a GPU's MMU would.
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

std::mutex g_memory_mutex;
std::map<uintptr_t, size_t> g_allocations;  // base -> size
uint64_t g_live_bytes = 0;

bool inside_locked(uintptr_t p, size_t bytes) {
    auto it = g_allocations.upper_bound(p);
    if (it == g_allocations.begin()) return false;
    --it;
    const uintptr_t base = it->first;
    const size_t size = it->second;
    if (bytes == 0) return p <= base + size;
    return p - base < size && bytes <= size - (p - base);
}

}  // namespace

bool in_allocation(const void* pointer, size_t bytes) {
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    return inside_locked(reinterpret_cast<uintptr_t>(pointer), bytes);
}

void release_all_allocations() {
    std::lock_guard<std::mutex> lock(g_memory_mutex);
    for (const auto& entry : g_allocations) std::free(reinterpret_cast<void*>(entry.first));
    g_allocations.clear();
    g_live_bytes = 0;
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
    const uint64_t capacity = controls.free_mb << 20;
    if (size > capacity || d::g_live_bytes > capacity - size) return record(cudaErrorMemoryAllocation);
    // Exactly `size` bytes, so AddressSanitizer sees a kernel's overrun.
    void* block = nullptr;
    if (posix_memalign(&block, d::kAlignment, size) != 0) return record(cudaErrorMemoryAllocation);
    // A GPU does not clear new memory; neither may a kernel rely on it here.
    std::memset(block, kav_standin::kPoisonByte, size);
    d::g_allocations.emplace(reinterpret_cast<uintptr_t>(block), size);
    d::g_live_bytes += size;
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
    d::g_live_bytes -= it->second;
    d::drop_copies_into(pointer, it->second);
    d::g_allocations.erase(it);
    std::free(pointer);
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
    *total_bytes = capacity;
    *free_bytes = d::g_live_bytes < capacity ? capacity - d::g_live_bytes : 0;
    return cudaSuccess;
}

cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* pointer) {
    if (attributes == nullptr) return record(cudaErrorInvalidValue);
    if (const cudaError_t gate = device_gate()) return gate;
    std::memset(attributes, 0, sizeof(*attributes));
    if (pointer != nullptr && in_allocation(pointer, 1)) {
        attributes->type = cudaMemoryTypeDevice;
        attributes->device = 0;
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
