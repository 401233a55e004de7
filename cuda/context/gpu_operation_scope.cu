// The library's GPU operations in progress, the one device they run on, and
// the caller's current device they give back.
#include <cuda_runtime.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "cuda/common/error_policy.hpp"
#include "cuda/context/cuda_context.hpp"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

namespace {

// Taken by every scope on entry and exit and by the reset for its whole run,
// so that no operation starts while a reset frees the devices.
std::mutex operations_mutex;
int operations_in_progress = 0;
// Scopes the calling thread holds: only the outermost gives the device back.
thread_local int scopes_held = 0;

}  // namespace

int current_device_or_none() {
    int device = -1;
    if (cudaGetDevice(&device) != cudaSuccess) {
        clear_cuda_error();
        return -1;
    }
    return device;
}

void make_current(int device) {
    if (device < 0 || current_device_or_none() == device) return;
    if (cudaSetDevice(device) != cudaSuccess) clear_cuda_error();
}

std::unique_lock<std::mutex> exclude_gpu_operations(const char* what) {
    std::unique_lock<std::mutex> lock(operations_mutex);
    if (operations_in_progress > 0)
        throw std::runtime_error(
            std::string(what) +
            " refused: a GPU fit or query of this module is running (in another thread, or "
            "the caller is its progress callback), and the reset would free its device "
            "memory. Call it again once the fit or query has returned.");
    return lock;
}

GpuOperationScope::GpuOperationScope() {
    {
        std::lock_guard<std::mutex> lock(operations_mutex);
        ++operations_in_progress;
    }
    // Asking for the current device makes no context active; selecting one
    // does. A device 0 nobody has used yet is left to the probe, which may
    // reset it only while its context is unused and selects it itself.
    if (scopes_held++ == 0) caller_device_ = current_device_or_none();
    if (!primary_context_unused()) make_current(kLibraryDevice);
}

void reselect_library_device() { make_current(kLibraryDevice); }

GpuOperationScope::~GpuOperationScope() {
    if (--scopes_held == 0) make_current(caller_device_);
    std::lock_guard<std::mutex> lock(operations_mutex);
    --operations_in_progress;
}

}  // namespace cuda
}  // namespace rf
