// The imputation's device stage in a build without a GPU layer: there is no
// device, so the CPU path does the work.
#include "cuda/impute/impute_fill_backend.hpp"

namespace rf {
namespace cuda {

bool cuda_device_present() { return false; }

std::unique_ptr<ImputeFillBackend> make_device_fill_backend(const float*, int32_t, int32_t) {
    return nullptr;
}

}  // namespace cuda
}  // namespace rf
