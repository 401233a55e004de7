// Cost of barriers on the stand-in device: blocks of 256 threads passing 50
// barriers each. Every thread switches once per barrier and once at its end,
// so a block costs 256 x 51 fiber switches.
//
//   bench_standin_fibers [blocks]   (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cuda/common/launch.cuh"

namespace {

constexpr int kThreads = 256;
constexpr int kBarriers = 50;

__global__ void barrier_loop_kernel(int* out) {
    __shared__ int value[kThreads];
    value[threadIdx.x] = static_cast<int>(threadIdx.x);
    for (int i = 0; i < kBarriers; ++i) {
        __syncthreads();
        if (threadIdx.x == 0) value[0] += value[kThreads - 1];
    }
    if (threadIdx.x == 0) out[blockIdx.x] = value[0];
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 2000;
    int* out = nullptr;
    if (blocks < 1 || cudaMalloc(reinterpret_cast<void**>(&out), blocks * sizeof(int)) != cudaSuccess) {
        std::fprintf(stderr, "no device memory\n");
        return 1;
    }
    rf::cuda::launch(barrier_loop_kernel, dim3(1), dim3(kThreads), 0, nullptr, out);  // warm-up
    const auto start = std::chrono::steady_clock::now();
    rf::cuda::launch(barrier_loop_kernel, dim3(blocks), dim3(kThreads), 0, nullptr, out);
    const cudaError_t status = cudaDeviceSynchronize();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cudaFree(out);
    if (status != cudaSuccess) {
        std::fprintf(stderr, "launch failed: %s\n", cudaGetErrorString(status));
        return 1;
    }
    const double switches = static_cast<double>(blocks) * kThreads * (kBarriers + 1);
    std::printf("%d blocks of %d threads, %d barriers: %.3f s\n", blocks, kThreads, kBarriers, seconds);
    std::printf("fiber switches per second: %.1f million (goal: at least 10)\n", switches / seconds / 1e6);
    std::printf("one block: %.3f ms (goal: well under 1)\n", seconds / blocks * 1e3);
    return 0;
}
