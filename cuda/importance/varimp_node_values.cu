// Node values of one tree on the device (see varimp_node_values.cuh).
// CPU counterpart: the batch driver's node_values (cuda/dense/rf_growtree.cu).
#include "cuda/importance/varimp_node_values.cuh"

#include <cmath>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/fixed_point.cuh"
#include "cuda/common/launch.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

// Cells per node: weighted target sum, in-bag count sum, members.
constexpr size_t kCells = 3;

}  // namespace

__global__ void gpu_node_value_sums_kernel(TreeNodeValueInput in, int32_t scale,
                                           unsigned long long* sums) {
    const int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= in.n) return;
    const int32_t c = in.nin[i];
    const int32_t k = in.nodextr[i];
    if (c <= 0 || k < 0 || k >= in.node_count || in.nodestatus[k] != kNodeTerminal) return;
    unsigned long long* cell = sums + static_cast<size_t>(k) * kCells;
    if (in.y != nullptr) {
        // The count multiplies the fixed-point target: exact, unlike w * y in float.
        const unsigned long long w = in.casewise ? static_cast<unsigned long long>(c) : 1ull;
        atomicAdd(&cell[0], fixed_point::to_fixed(in.y[i], scale) * w);
    }
    atomicAdd(&cell[1], static_cast<unsigned long long>(c));
    atomicAdd(&cell[2], 1ull);
}

__global__ void gpu_compute_tnodewt_kernel(const unsigned long long* sums,
                                           const int32_t* nodestatus, int32_t node_count,
                                           int32_t scale, bool casewise, float* means,
                                           float* mean_counts) {
    const int64_t k = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (k >= node_count) return;
    const unsigned long long* cell = sums + static_cast<size_t>(k) * kCells;
    const double members = static_cast<double>(cell[2]);
    const double counts = static_cast<double>(cell[1]);
    const bool reached = nodestatus[k] == kNodeTerminal && members > 0.0;
    if (means != nullptr) {
        const double total = fixed_point::times_power_of_two(
            static_cast<double>(static_cast<long long>(cell[0])), -scale);
        const double weight = casewise ? counts : members;
        means[k] = reached ? static_cast<float>(total / weight) : 0.0f;
    }
    if (mean_counts != nullptr) mean_counts[k] = reached ? static_cast<float>(counts / members) : 0.0f;
}

bool node_value_scale(const float* y, const int32_t* nin, int32_t n, bool casewise,
                      int32_t* scale) {
    double bound = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i] <= 0) continue;
        bound += (casewise ? static_cast<double>(nin[i]) : 1.0) * std::fabs(static_cast<double>(y[i]));
    }
    const float b = static_cast<float>(bound);
    if (!std::isfinite(b)) return false;
    *scale = fixed_point::scale_for(b);
    return true;
}

cudaError_t compute_tree_node_values(const TreeNodeValueInput& in, int32_t scale, float* means,
                                     float* mean_counts, cudaStream_t stream) {
    if (in.node_count < 1 || (means == nullptr && mean_counts == nullptr)) return cudaSuccess;
    DeviceBuffer<unsigned long long> sums;
    cudaError_t err = sums.allocate_zeroed(static_cast<size_t>(in.node_count) * kCells);
    if (err != cudaSuccess) return err;
    TreeNodeValueInput read = in;
    if (means == nullptr) read.y = nullptr;
    if (in.n > 0) {
        launch_n(gpu_node_value_sums_kernel, in.n, stream, read, scale, sums.get());
        if ((err = cudaGetLastError()) != cudaSuccess) return err;
    }
    launch_n(gpu_compute_tnodewt_kernel, in.node_count, stream,
             static_cast<const unsigned long long*>(sums.get()), in.nodestatus, in.node_count,
             scale, in.casewise, means, mean_counts);
    if ((err = cudaGetLastError()) != cudaSuccess) return err;
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
