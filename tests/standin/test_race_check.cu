// Kernels with a data race and their corrected forms. In every build the
// corrected ones compute the right thing; in the race-check build
// (KAV_STANDIN_RACECHECK) the racy ones are reported by ThreadSanitizer and
// the corrected ones are not. Each case runs in a child process of its own,
// so the races it is meant to show do not fail this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "cuda/common/launch.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// Thread i writes s[i] and thread i + 1 reads it, without or with the barrier
// between. (Two kernels, not a template: a template's static shared
// variable is emitted outside the section the runtime resets per block.)
__global__ void neighbour_without_barrier_kernel(int* out) {
    __shared__ int s[64];
    s[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x == 0 ? 0 : s[threadIdx.x - 1];
}

__global__ void neighbour_after_barrier_kernel(int* out) {
    __shared__ int s[64];
    s[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x == 0 ? 0 : s[threadIdx.x - 1];
}

// The same inside a warp: lane i reads lane i - 1's slot without or with the
// warp's barrier between.
__global__ void warp_neighbour_without_barrier_kernel(int* out) {
    __shared__ int s[64];
    s[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x % 32 == 0 ? 0 : s[threadIdx.x - 1];
}

__global__ void warp_neighbour_after_barrier_kernel(int* out) {
    __shared__ int s[64];
    s[threadIdx.x] = static_cast<int>(threadIdx.x) + 1;
    __syncwarp();
    out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x % 32 == 0 ? 0 : s[threadIdx.x - 1];
}

// Every block adds its count into one total: plainly (racy between blocks)
// or with an atomic.
template <bool kAtomic>
__global__ void total_over_blocks_kernel(int* total) {
    if (threadIdx.x != 0) return;
    if (kAtomic)
        atomicAdd(total, 1);
    else
        *total = *total + 1;
}

// Runs the kernel on a fresh device and returns what it wrote.
std::vector<int> neighbours(bool barrier, bool warp = false) {
    DeviceArray<int> out(2 * 64);
    void (*kernel)(int*) = warp ? (barrier ? warp_neighbour_after_barrier_kernel
                                           : warp_neighbour_without_barrier_kernel)
                                : (barrier ? neighbour_after_barrier_kernel
                                           : neighbour_without_barrier_kernel);
    rf::cuda::launch(kernel, dim3(2), dim3(64), 0, nullptr, out.get());
    cudaDeviceSynchronize();
    return out.to_host();
}

int total(bool atomic) {
    DeviceArray<int> out(1);
    cudaMemset(out.get(), 0, sizeof(int));
    if (atomic)
        rf::cuda::launch(total_over_blocks_kernel<true>, dim3(4), dim3(32), 0, nullptr, out.get());
    else
        rf::cuda::launch(total_over_blocks_kernel<false>, dim3(4), dim3(32), 0, nullptr, out.get());
    cudaDeviceSynchronize();
    return out.to_host()[0];
}

class RaceCheck : public DeviceTest {};

TEST_F(RaceCheck, CorrectedKernelsComputeTheirResults) {
    const std::vector<int> out = neighbours(true);
    for (int block = 0; block < 2; ++block)
        for (int t = 0; t < 64; ++t) EXPECT_EQ(out[block * 64 + t], t) << block << " " << t;
    const std::vector<int> in_warps = neighbours(true, true);
    for (int t = 0; t < 2 * 64; ++t) EXPECT_EQ(in_warps[t], t % 32 == 0 ? 0 : t % 64) << t;
    EXPECT_EQ(total(true), 4);
}

#if defined(KAV_STANDIN_RACECHECK)

bool failed(int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }

TEST_F(RaceCheck, RacyKernelsAreReportedAndCorrectedOnesAreClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const kRace = "ThreadSanitizer: data race";
    EXPECT_EXIT((neighbours(false), std::exit(0)), failed, kRace) << "race on shared memory";
    EXPECT_EXIT((total(false), std::exit(0)), failed, kRace) << "race between blocks";
    EXPECT_EXIT((neighbours(false, true), std::exit(0)), failed, kRace) << "race in a warp";
    EXPECT_EXIT((neighbours(true, true), std::exit(0)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT((neighbours(true), std::exit(0)), testing::ExitedWithCode(0), "");
    EXPECT_EXIT((total(true), std::exit(0)), testing::ExitedWithCode(0), "");
}

#endif  // KAV_STANDIN_RACECHECK

}  // namespace
