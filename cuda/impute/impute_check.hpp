// How the imputation's units answer a failed step: print the imputation's
// line and stop the run, whichever unit the step is in.
#pragma once

#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

constexpr PrintAndThrowOnCudaError check{"cuda/rf_impute", "GPU imputation failed"};

}  // namespace cuda
}  // namespace rf
