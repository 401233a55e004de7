// The whole-forest proximity kernels of rf_proximity, for its driver, its
// tests and the benchmarks. Matrices are n x n doubles, row-major; rows
// start zeroed unless a kernel says otherwise.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {

// RF-GAP rows P(i, .) for the samples i below the limit (max_samples when
// in 1 .. n - 1, else n) by scanning all n samples of i's leaf in every
// tree where i is out of bag (O(ntree * n) per row). nin and nodextr are
// tree-major (t * n + i). Writes every entry of its rows.
__global__ void cuda_proximity_rfgap_kernel_optimized(const int32_t* nin, const int32_t* nodextr,
                                                      int32_t ntree, int32_t n,
                                                      double* proximity, int32_t max_samples);

// The same rows for every sample, with no limit; every out-of-bag tree of a
// sample counts, however many there are.
__global__ void cuda_proximity_rfgap_kernel(const int32_t* nin, const int32_t* nodextr,
                                            int32_t ntree, int32_t n, double* proximity);

// The forest's in-bag leaf tables on the device (build_inbag_leaf_tables).
struct RfgapLeafTables {
    const int32_t* nin = nullptr;     // ntree x n
    const int32_t* nodexb = nullptr;  // ntree x n, -1: no leaf
    const int64_t* ndbegin = nullptr;
    const int32_t* leaf_members = nullptr;
    int32_t ntree = 0;
    int32_t n = 0;
};

// The RF-GAP rows of cuda_proximity_rfgap_kernel_optimized, bit for bit,
// from the leaf tables: row i reads only the in-bag mates of its leaf in
// each tree (O(ntree + mates) per row). Writes the rows [first_row,
// end_row) below the limit, so a launch may take a slice of them; the rows
// must start zeroed.
__global__ void rfgap_leaf_mates_kernel(RfgapLeafTables leaves, double* proximity,
                                        int32_t max_samples, int32_t first_row, int32_t end_row);

// In-bag co-membership: for each tree t in turn, every sample i with
// v = counts[t * n + i] >= 1 adds 1/v (rounded to single precision) to
// element (k, i) of every other sample k with counts[t * n + k] >= 1.
// Column i is written by thread i alone, so the sums do not depend on
// scheduling. The three unnamed arrays are not read. Adds to the matrix.
__global__ void proximity_batch_kernel(const int32_t* /*unused*/, const int32_t* counts,
                                       int32_t n, int32_t ntree, const int32_t* /*unused*/,
                                       const int32_t* /*unused*/, double* proximity);

}  // namespace rf
