// The CUDA context decision of this process: whether device 0 may be used,
// kept valid across fork(), repaired or reset on request. The operations the
// host calls are declared in gpu_services.hpp; these are the rest.
#pragma once

namespace rf {
namespace cuda {

// Full probe of device 0; sets the usable flag to its answer.
bool probe_cuda_device();

// The context is marked usable and a current device can be queried.
bool cuda_context_valid();

// Device resets this process has made. A reset frees every allocation, so
// device memory kept across calls into the library is gone once it changes.
unsigned long long device_resets();

}  // namespace cuda
}  // namespace rf
