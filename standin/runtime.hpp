// State shared by the stand-in runtime's own sources (not for kernels or tests).
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdio>

#include "standin/standin_control.hpp"

namespace kav_standin {
namespace detail {

// Current controls (read once from the environment, then as tests set them).
Controls& current_controls();

// Sets the calling thread's last error when `error` is not success; returns it.
cudaError_t record(cudaError_t error);
// The sticky fault of the device, cudaSuccess while there is none.
cudaError_t sticky_fault();
// Makes `error` sticky (the first fault wins) and prints why.
void raise_fault(cudaError_t error, const char* why);
// Gate of every device call: no device, or a sticky fault, answers for it.
cudaError_t device_gate();

bool is_known_stream(cudaStream_t stream);
void forget_streams();

// Whether [pointer, pointer + bytes) lies inside one live allocation; with
// bytes 0, whether the pointer lies inside or one past the end of one.
bool in_allocation(const void* pointer, size_t bytes);
void release_all_allocations();
void restart_shuffle();

enum class Operation { Malloc, Copy, Launch, Sync };
// Counts one operation; true when the controls ask this one to fail.
bool count_operation(Operation op);
void restart_failure_counts();

// Kernel profiling (profiler.cpp). Per block: every thread's slices, and the
// block's path (per barrier interval the slowest slice), in nanoseconds.
struct BlockTiming {
    int64_t work_ns = 0;
    int64_t path_ns = 0;
};
struct LaunchTiming {
    const void* kernel = nullptr;
    int64_t blocks = 0;
    int64_t threads = 0;
    int64_t work_ns = 0;
    int64_t critical_path_ns = 0;
    int64_t block_path_ns = 0;
    double slot_ns = 0;  // sum over blocks of threads x block path
};
void record_launch(const LaunchTiming& launch);
// Writes the table to the file KAV_STANDIN_PROFILE names, when it names one, at exit.
void write_profile_at_exit();
int64_t monotonic_ns();

// Whether the pointer lies inside the static or the dynamic shared memory.
bool in_shared_memory(const void* pointer);

}  // namespace detail
}  // namespace kav_standin
