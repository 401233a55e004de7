// How the dense fit's units answer a failed step: one text for all of them,
// "GPU tree growing failed (STEP): TEXT", whichever unit the step is in.
#pragma once

#include "cuda/common/error_policy.hpp"

namespace rf {
namespace cuda {

constexpr ThrowOnCudaError check{"GPU tree growing failed"};

}  // namespace cuda
}  // namespace rf
