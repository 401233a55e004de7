// Test controls of the stand-in device. The runtime reads them from the
// environment when it starts (KAV_STANDIN_DEVICES, KAV_STANDIN_FREE_MB,
// KAV_STANDIN_SM, KAV_STANDIN_CC, KAV_STANDIN_FAIL_MALLOC,
// KAV_STANDIN_SCHEDULE = fixed | shuffle:SEED, KAV_STANDIN_STRICT); C++ tests
// may change them here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <driver_types.h>

namespace kav_standin {

// Fill byte of new allocations and of shared memory at the start of a block.
constexpr unsigned char kPoisonByte = 0xCD;

struct Controls {
    int devices = 1;                 // 0: a machine without a usable device
    uint64_t free_mb = 8192;         // free device memory with nothing allocated
    int multiprocessors = 40;
    int compute_major = 8;
    int64_t fail_malloc_at = 0;      // the k-th cudaMalloc (from 1) fails; 0: none
    bool shuffle = false;            // blocks, and fibers at barriers, in a seeded random order
    uint64_t shuffle_seed = 0;
    bool strict = false;             // barrier and kernel-pointer checks
};

Controls controls();
// Replaces the controls and restarts the cudaMalloc count and the shuffle
// generator.
void set_controls(const Controls& controls);
// The controls the environment gives.
Controls controls_from_environment();

// The next cudaSetDevice returns `code` once (e.g. 216 or 46).
void fail_next_set_device(cudaError_t code);

// Device allocations not yet freed.
size_t live_allocations();

}  // namespace kav_standin
