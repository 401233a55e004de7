// Device state that the orderly GPU clean-up (release_gpu_state) hands back,
// one hook per unit that keeps state between calls.
#pragma once

namespace rf {

// Frees the bootstrap unit's generator states; only the first call acts.
void release_bootstrap_states();

// Releases what the proximity unit keeps on the device.
void cleanup_proximity_gpu();

}  // namespace rf
