// Column forests' training rows from the imputation's device matrix.
// CPU counterpart: rows_without_column in rf_impute_driver.cpp.
#include <memory>
#include <utility>

#include "cuda/common/error_policy.hpp"
#include "cuda/impute/impute_check.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/context/cuda_context.hpp"
#include "cuda/dense/dense_fit_layouts.cuh"
#include "cuda/impute/column_forest_rows.cuh"
#include "cuda/impute/matrix_bins.cuh"

namespace rf {
namespace cuda {

namespace {


// One thread per cell of the output.
__global__ void gather_rows_without_column_kernel(const float* matrix, int32_t m, int32_t skip,
                                                  const int32_t* rows, int64_t cells,
                                                  float* out) {
    const int64_t k = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (k >= cells) return;
    const int32_t kept = m - 1;
    const int64_t r = k / kept;
    const int32_t c = static_cast<int32_t>(k % kept);
    out[k] = matrix[static_cast<int64_t>(rows[r]) * m + c + (c >= skip ? 1 : 0)];
}

}  // namespace

void gather_rows_without_column(const float* matrix, int32_t m, int32_t skip,
                                const int32_t* rows, int32_t count, DeviceBuffer<float>& out) {
    const int64_t cells = static_cast<int64_t>(count) * (m - 1);
    check(out.allocate(static_cast<size_t>(cells)), __LINE__);
    if (cells <= 0) return;
    launch_n(gather_rows_without_column_kernel, cells, 0, matrix, m, skip, rows, cells,
             out.get());
    check(cudaGetLastError(), __LINE__);
    check(cudaDeviceSynchronize(), __LINE__);
}

ColumnForestRows::ColumnForestRows(const float* matrix, int32_t m, int32_t column,
                                   const std::vector<int32_t>& observed, const float* host_rows,
                                   unsigned long long resets, const MatrixBins* bins)
    : matrix_(matrix),
      m_(m),
      column_(column),
      observed_(observed),
      host_rows_(host_rows),
      resets_(resets),
      bins_(bins) {
    previous_ = set_gpu_batch_grower([this](const GpuBatchCall& call) {
        lend(call);
        if (previous_) {
            previous_(call);
        } else {
            grow_tree_batch(call);
        }
    });
}

ColumnForestRows::~ColumnForestRows() { set_gpu_batch_grower(std::move(previous_)); }

// The first batch of the fit on host_rows finds the rows laid out already;
// later batches keep them, as they would keep rows they uploaded. Binned,
// they take the iteration's bins of the whole matrix: the edges come from
// every row of the column, not from the forest's rows alone.
void ColumnForestRows::lend(const GpuBatchCall& call) const {
    if (call.layouts == nullptr || call.layouts->dense != nullptr ||
        call.data.samples.x != host_rows_ || call.data.samples.m != m_ - 1 ||
        call.data.samples.n != static_cast<int32_t>(observed_.size()) ||
        device_resets() != resets_)
        return;
    auto rows = std::make_shared<DenseFitLayouts>();
    rows->source = call.data.samples.x;
    rows->n = call.data.samples.n;
    rows->m = call.data.samples.m;
    rows->binned = call.bins.use_binning;
    rows->n_bins = call.bins.n_bins;
    DeviceBuffer<int32_t> observed_d;
    check(observed_d.assign(observed_.data(), observed_.size()), __LINE__);
    gather_rows_without_column(matrix_, m_, column_, observed_d.get(), rows->n, rows->x);
    if (rows->binned && bins_ != nullptr && bins_->ready() && bins_->m == m_ &&
        bins_->edges.n_bins == clamp_histogram_bins(rows->n_bins)) {
        gather_column_bins(*bins_, column_, observed_d.get(), rows->n, *rows);
    } else {
        lay_out_device_rows(*rows, rows->n, 0);
    }
    call.layouts->dense = std::move(rows);
}

}  // namespace cuda
}  // namespace rf
