// One tree's proximity contribution as a packed upper triangle: every
// out-of-bag sample i paired with the in-bag samples j of its leaf, weight 1
// or, with case weighting, nin[j] over the leaf's in-bag total. Elements are
// FP16, INT8 codes or NF4 codes; (lo, hi) with lo <= hi lives at
// lo*m - lo*(lo+1)/2 + hi, in 64-bit arithmetic.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "core/gpu_step_options.hpp"

namespace rf {
namespace cuda {

__host__ __device__ inline int64_t triangle_index(int64_t lo, int64_t hi, int64_t m) {
    return lo * m - lo * (lo + 1) / 2 + hi;
}

__host__ __device__ inline int64_t triangle_elements(int64_t m) { return m * (m + 1) / 2; }

// Leaves of one tree as the producers see them. Only in-bag samples with a
// valid leaf are members; slots past the filled ones hold -1.
struct TriangleLeafTables {
    int32_t nleaves = 0;
    int32_t members = 0;               // filled slots (in-bag samples with a leaf)
    std::vector<int32_t> nodexb;       // n: leaf number of each sample, -1 for none
    std::vector<int32_t> ndbegin;      // nleaves + 1 offsets into leaf_members
    std::vector<int32_t> leaf_members; // n slots, ascending sample order within a leaf
};

TriangleLeafTables build_leaf_tables(const int32_t* nodestatus, int32_t node_count,
                                     const int32_t* nodextr, const int32_t* nin, int32_t n);

// Side of the triangles: the real rows when real_samples is set (never more
// than n), else n.
int32_t triangle_side(int32_t n, int32_t real_samples);

// Arguments' kind, for every producer below: the tree (nodestatus, nodextr)
// and the in-bag counts (nin) are host arrays, read by host loops; a producer
// handed device memory for any of them produces nothing (fill_fp16_triangle
// answers cudaErrorInvalidValue). The triangle is device memory for FP16,
// device or host memory for INT8 and NF4, host memory for RF-GAP.

// Fills (after zeroing) a device FP16 triangle of side m <= n; returns the
// first CUDA failure.
cudaError_t fill_fp16_triangle(const int32_t* nodestatus, int32_t node_count,
                               const int32_t* nodextr, const int32_t* nin, int32_t n, int32_t m,
                               bool use_weights, __half* triangle);

// Producers as the forest's GPU code calls them; they report nothing. They
// read the options' n_real_samples (the side) and use_casewise (the
// weights; INT8 always weighs).
void tree_proximity_upper_triangle_fp16(const int32_t* nodestatus, const int32_t* nodextr,
                                        const int32_t* nin, int32_t n, int32_t node_count,
                                        void* triangle, const GpuStepOptions& options);
void tree_proximity_upper_triangle_int8(const int32_t* nodestatus, const int32_t* nodextr,
                                        const int32_t* nin, int32_t n, int32_t node_count,
                                        void* triangle, float scale, float zero,
                                        const GpuStepOptions& options);
void tree_proximity_upper_triangle_nf4(const int32_t* nodestatus, const int32_t* nodextr,
                                       const int32_t* nin, int32_t n, int32_t node_count,
                                       void* triangle, const GpuStepOptions& options);
void tree_proximity_upper_triangle(const int32_t* nodestatus, const int32_t* nodextr,
                                   const int32_t* nin, int32_t n, int32_t node_count,
                                   int32_t level, void* triangle, const GpuStepOptions& options);
// RF-GAP weights of one tree into a host FP16 triangle (overwritten).
void rfgap_proximity_upper_triangle_fp16(const int32_t* nin, const int32_t* nodextr, int32_t n,
                                         void* triangle, const GpuStepOptions& options);

// Full n x n FP16 accumulation (lower triangle, diagonal included) and its
// packing into a triangle; no host operation launches them.
__global__ void cuda_proximity_fp16_full_kernel(const int32_t* nodexb, const int32_t* nin,
                                                int32_t n, int32_t nleaves,
                                                const int32_t* ndbegin,
                                                const int32_t* leaf_members, __half* full,
                                                bool use_weights);
__global__ void convert_full_to_upper_triangle_kernel(const __half* full, __half* triangle,
                                                      int32_t n);

}  // namespace cuda
}  // namespace rf
