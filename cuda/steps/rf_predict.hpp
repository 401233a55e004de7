// Class with the most OOB votes per sample, on the device when the options
// say the GPU is in use and with the CPU engine's argmax_votes otherwise.
#pragma once

#include <cstdint>

#include "gpu_step_options.hpp"

namespace rf {

// votes n x nclass; out[i] is the first class with the largest vote, 0 for a
// sample that was never out of bag.
void gpu_predict_oob_classes(const float* votes, const int32_t* oob_counts, int32_t n,
                             int32_t nclass, int32_t* out, const GpuStepOptions& options);

}  // namespace rf
