// The imputation's matrix binned once per iteration: quantile edges of every
// column from all of its rows (filled cells included) and every cell's code.
// The iteration's column forests gather their features' codes and edges from
// it instead of sorting and binning their own rows again.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

struct DenseFitLayouts;

struct MatrixBins {
    int32_t n = 0, m = 0;
    GpuBinnedData edges;          // edges and bins in use of every column
    DeviceBuffer<uint8_t> codes;  // m x n, column after column

    bool ready() const { return !codes.empty(); }
    // After a device reset: the buffers are forgotten, not freed.
    void forget();
};

// Bins the row-major n x m device matrix; n_bins is clamped as a fit clamps
// it. Throws on a failed step ("GPU imputation failed").
void bin_matrix(const float* matrix, int32_t n, int32_t m, int32_t n_bins, MatrixBins& bins);

// Codes the listed cells (row-major indices) again: their values changed.
void recode_cells(const float* matrix, const int32_t* cells, int32_t count, MatrixBins& bins);

// A column forest's histogram layout (feature-major codes, edges, bins in
// use) of the listed device rows, every column but `skip`, into out.
void gather_column_bins(const MatrixBins& bins, int32_t skip, const int32_t* rows,
                        int32_t count, DenseFitLayouts& out);

}  // namespace cuda
}  // namespace rf
