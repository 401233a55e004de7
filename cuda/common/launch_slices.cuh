// Launches cut by the launch budget (launch_budget.hpp): a kernel over
// many independent items (trees, rows, samples) launched on consecutive
// ranges of them, each range the most whose modelled time keeps to the
// budget on the current device. Ranges that own their outputs, or that add
// into them in the order one launch would, keep the results' bits.
#pragma once

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>

#include "cuda/common/launch_budget.hpp"

namespace rf {
namespace cuda {

// Multiprocessors of the current device; 1 when it cannot be read (the
// smallest launches then).
inline int32_t current_device_multiprocessors() {
    int device = 0;
    cudaDeviceProp props{};
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaGetDeviceProperties(&props, device) != cudaSuccess) {
        cudaGetLastError();
        return 1;
    }
    return std::max(props.multiProcessorCount, 1);
}

// launch_range(first, count) over consecutive ranges of `items`, `per` a
// range (items_per_launch; 0: one range), in order; stops at the first
// error a range returns.
template <class LaunchRange>
cudaError_t launch_in_slices(int64_t items, int64_t per, const LaunchRange& launch_range) {
    if (per <= 0) per = std::max<int64_t>(items, 1);
    for (int64_t first = 0; first < items; first += per) {
        const cudaError_t err = launch_range(first, std::min(per, items - first));
        if (err != cudaSuccess) return err;
    }
    return cudaSuccess;
}

}  // namespace cuda
}  // namespace rf
