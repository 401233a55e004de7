// The CUDA context decision of this process: whether device 0 may be used,
// kept valid across fork(), repaired or reset on request. The operations the
// host calls are declared in gpu_services.hpp; these two are the rest.
#pragma once

namespace rf {
namespace cuda {

// Full probe of device 0; sets the usable flag to its answer.
bool probe_cuda_device();

// The context is marked usable and a current device can be queried.
bool cuda_context_valid();

}  // namespace cuda
}  // namespace rf
