// Kernels of the imputation's initial stage. Every launch uses blocks of 256
// threads on the default stream: the categorical test one thread per column,
// the fills one thread per missing cell of the list that
// missing_cell_list.cuh makes, the sparse kernels one thread per stored
// cell. The compute-fill-values and the two sparse kernels are launched by
// no operation of the library.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace rf {
namespace cuda {

__global__ void detect_categorical_kernel(const float* data, bool* categorical, int* n_unique,
                                          int n, int m, int max_categories);
// values: each column's observed values sorted ascending, from offsets[j].
__global__ void compute_column_fill_values_kernel(const float* sorted_values, const int* counts,
                                                  const int* offsets, const bool* categorical,
                                                  float* fill_values, int m);
// One thread per listed missing cell: sets the cell and its entry of filled.
__global__ void rough_impute_kernel(float* data, const int32_t* missing_cells, int32_t count,
                                    const float* fill_values, int m, float* filled);
__global__ void random_impute_kernel(float* data, const int32_t* missing_cells, int32_t count,
                                     const float* pool_values, const int* pool_counts,
                                     const int64_t* pool_offsets, unsigned int seed, int m,
                                     float* filled);
// missing_count must be zeroed by the caller.
__global__ void find_missing_sparse_kernel(const float* data, const int* indices,
                                           const int* indptr, bool* missing, int* missing_count,
                                           int n_rows, int n_cols, int nnz);
__global__ void impute_sparse_kernel(float* data, const int* indices, const int* indptr,
                                     const bool* missing, const float* fill_values, int n_rows,
                                     int n_cols, int nnz);

}  // namespace cuda
}  // namespace rf
