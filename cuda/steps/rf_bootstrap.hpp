// Bootstrap entry of the GPU engine. The tree growers draw their bootstraps
// with their own kernels; this entry hands every bootstrap to the CPU
// routine, and the unit's generator slot is released by the GPU clean-up
// (release_bootstrap_states, gpu_cleanup_hooks.hpp).
#pragma once

#include <cstdint>

namespace rf {

// Same arguments, same order and same results as bootstrap_sample.
void gpu_bootstrap_sample(const float* weights, int32_t n, float* win, int32_t* nin,
                          int32_t* oob_count, int32_t* jinbag, int32_t* joob, int32_t* ninbag,
                          int32_t* noob, int32_t seed, const float* sample_weights,
                          bool casewise);

}  // namespace rf
