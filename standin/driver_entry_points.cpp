// Stand-in runtime: the few driver functions a caller reaches through the
// runtime's entry-point query (the module links no driver library). The
// primary context of a device is active from the first device call on it
// until its cudaDeviceReset, as a driver reports it.
#include <cuda.h>

#include <cstring>

#include "standin/runtime.hpp"

namespace {

CUresult CUDAAPI standin_cu_init(unsigned int flags) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    return kav_standin::detail::current_controls().devices < 1 ? CUDA_ERROR_NO_DEVICE
                                                               : CUDA_SUCCESS;
}

CUresult CUDAAPI standin_cu_device_get(CUdevice* device, int ordinal) {
    if (device == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const int devices = kav_standin::detail::current_controls().devices;
    if (devices < 1) return CUDA_ERROR_NO_DEVICE;
    if (ordinal < 0 || ordinal >= devices) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult CUDAAPI standin_cu_primary_ctx_state(CUdevice device, unsigned int* flags, int* active) {
    if (flags == nullptr || active == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const int devices = kav_standin::detail::current_controls().devices;
    if (devices < 1) return CUDA_ERROR_NO_DEVICE;
    if (device < 0 || device >= devices) return CUDA_ERROR_INVALID_DEVICE;
    *flags = 0;
    *active = kav_standin::detail::primary_context_active(device) ? 1 : 0;
    return CUDA_SUCCESS;
}

void* find_symbol(const char* symbol) {
    if (symbol == nullptr) return nullptr;
    if (std::strcmp(symbol, "cuInit") == 0) return reinterpret_cast<void*>(&standin_cu_init);
    if (std::strcmp(symbol, "cuDeviceGet") == 0)
        return reinterpret_cast<void*>(&standin_cu_device_get);
    if (std::strcmp(symbol, "cuDevicePrimaryCtxGetState") == 0)
        return reinterpret_cast<void*>(&standin_cu_primary_ctx_state);
    return nullptr;
}

cudaError_t entry_point(const char* symbol, void** function,
                        cudaDriverEntryPointQueryResult* status) {
    if (symbol == nullptr || function == nullptr)
        return kav_standin::detail::record(cudaErrorInvalidValue);
    *function = find_symbol(symbol);
    if (status != nullptr)
        *status = *function != nullptr ? cudaDriverEntryPointSuccess
                                       : cudaDriverEntryPointSymbolNotFound;
    return cudaSuccess;
}

}  // namespace

extern "C" {

cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** function,
                                    unsigned long long /*flags*/,
                                    cudaDriverEntryPointQueryResult* status) {
    return entry_point(symbol, function, status);
}

cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** function,
                                             unsigned int /*version*/, unsigned long long /*flags*/,
                                             cudaDriverEntryPointQueryResult* status) {
    return entry_point(symbol, function, status);
}

}  // extern "C"
