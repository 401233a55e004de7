// The status every step of a sparse GPU fit returns when the device fails:
// the fit's callers read it as "the device failed", not as a bad input.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

constexpr int32_t kTrainingFailed = 10;

}  // namespace cuda
}  // namespace rf
