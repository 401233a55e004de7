// A column forest's training rows taken from the imputation's matrix, which
// stays on the device for the whole run: the forest's fit then neither
// uploads its rows nor needs them sent again for every column.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "cuda/impute/impute_fill_backend.hpp"
#include "gpu_grower_seam.hpp"

namespace rf {
namespace cuda {

struct MatrixBins;

// Copies the `count` listed rows (device) of a row-major n x m device matrix,
// every column but `skip`, into out (count x (m - 1), row-major): the rows a
// column forest trains on. Throws on a failed step.
void gather_rows_without_column(const float* matrix, int32_t m, int32_t skip,
                                const int32_t* rows, int32_t count, DeviceBuffer<float>& out);

// While alive, a dense fit on host_rows (the observed rows of `column`
// without it, as gather_rows_without_column lays them out) reads them from
// the device matrix instead of uploading them, unless the device was reset
// since `resets` (device_resets() when the matrix went up). Other fits are
// untouched. A binned fit with the bins of `bins` (when given and binned)
// gathers its codes and edges from them instead of binning its rows. Installs
// itself in front of the batch grower; not re-entrant, like the imputation.
class ColumnForestRows : public ColumnRowsLease {
public:
    ColumnForestRows(const float* matrix, int32_t m, int32_t column,
                     const std::vector<int32_t>& observed, const float* host_rows,
                     unsigned long long resets, const MatrixBins* bins = nullptr);
    ~ColumnForestRows() override;
    ColumnForestRows(const ColumnForestRows&) = delete;
    ColumnForestRows& operator=(const ColumnForestRows&) = delete;

private:
    void lend(const GpuBatchCall& call) const;

    const float* matrix_;
    int32_t m_;
    int32_t column_;
    const std::vector<int32_t>& observed_;
    const float* host_rows_;
    unsigned long long resets_;
    const MatrixBins* bins_;
    GpuBatchGrower previous_;
};

}  // namespace cuda
}  // namespace rf
