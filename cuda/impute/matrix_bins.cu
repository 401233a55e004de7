// The imputation's matrix binned once per iteration, and the column forests'
// histogram layouts gathered from it.
// CPU counterpart: none; a CPU column forest bins its own rows (core/binning.cpp).
#include "cuda/impute/matrix_bins.cuh"

#include <stdexcept>
#include <string>

#include "cuda/common/error_policy.hpp"
#include "cuda/impute/impute_check.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/dense/dense_fit_layouts.cuh"

namespace rf {
namespace cuda {

namespace {


// One thread per cell: all of them (cells null) or the listed ones.
__global__ void code_cells_kernel(const float* matrix, int32_t n, int32_t m,
                                  const int32_t* cells, int64_t count, const float* edges,
                                  const int32_t* used, int32_t stride, uint8_t* codes) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= count) return;
    const int64_t k = cells != nullptr ? cells[t] : t;
    const int32_t f = static_cast<int32_t>(k % m);
    const int64_t i = k / m;
    codes[static_cast<int64_t>(f) * n + i] = static_cast<uint8_t>(
        bin_code(matrix[k], edges + static_cast<int64_t>(f) * stride, used[f]));
}

// One thread per code of the output, a feature's rows side by side.
__global__ void gather_column_codes_kernel(const uint8_t* codes, int32_t n, int32_t skip,
                                           const int32_t* rows, int32_t count, int64_t cells,
                                           uint8_t* out) {
    const int64_t t = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= cells) return;
    const int32_t c = static_cast<int32_t>(t / count);
    const int32_t r = static_cast<int32_t>(t % count);
    const int32_t column = c + (c >= skip ? 1 : 0);
    out[t] = codes[static_cast<int64_t>(column) * n + rows[r]];
}

void code_cells(const float* matrix, const int32_t* cells, int64_t count, MatrixBins& bins) {
    if (count <= 0) return;
    launch_n(code_cells_kernel, count, 0, matrix, bins.n, bins.m, cells, count,
             static_cast<const float*>(bins.edges.edges.get()),
             static_cast<const int32_t*>(bins.edges.edges_used.get()), bins.edges.n_bins + 1,
             bins.codes.get());
    check(cudaGetLastError(), __LINE__);
    check(cudaDeviceSynchronize(), __LINE__);
}

// Columns [from, to) of a per-column table of `width` entries, to place `at`.
template <typename T>
void copy_columns(const DeviceBuffer<T>& table, size_t width, int32_t from, int32_t to,
                  int32_t at, DeviceBuffer<T>& out) {
    if (to <= from) return;
    check(cudaMemcpy(out.get() + static_cast<size_t>(at) * width,
                     table.get() + static_cast<size_t>(from) * width,
                     static_cast<size_t>(to - from) * width * sizeof(T),
                     cudaMemcpyDeviceToDevice),
          __LINE__);
}

}  // namespace

void MatrixBins::forget() {
    edges.bins.release();
    edges.edges.release();
    edges.edges_used.release();
    edges.allocated = false;
    codes.release();
}

void bin_matrix(const float* matrix, int32_t n, int32_t m, int32_t n_bins, MatrixBins& bins) {
    bins.codes.reset();
    bins.n = n;
    bins.m = m;
    // The edges' unit throws a bare CUDA error: said as the imputation's failure.
    try {
        build_bin_edges_gpu(matrix, n, m, n_bins, &bins.edges, 0);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(check.what) + ": " + e.what());
    }
    // The codes are kept column after column instead.
    bins.edges.bins.reset();
    const int64_t cells = static_cast<int64_t>(n) * m;
    check(bins.codes.allocate(static_cast<size_t>(cells)), __LINE__);
    code_cells(matrix, nullptr, cells, bins);
}

void recode_cells(const float* matrix, const int32_t* cells, int32_t count, MatrixBins& bins) {
    if (bins.ready()) code_cells(matrix, cells, count, bins);
}

void gather_column_bins(const MatrixBins& bins, int32_t skip, const int32_t* rows,
                        int32_t count, DenseFitLayouts& out) {
    const int32_t kept = bins.m - 1;
    const int32_t n_bins = bins.edges.n_bins;
    const size_t stride = static_cast<size_t>(n_bins) + 1;
    GpuBinnedData& b = out.bins;
    b.bins.reset();
    b.n_samples = count;
    b.n_features = kept;
    b.n_bins = n_bins;
    check(b.edges.allocate(static_cast<size_t>(kept) * stride), __LINE__);
    check(b.edges_used.allocate(static_cast<size_t>(kept)), __LINE__);
    b.allocated = true;
    copy_columns(bins.edges.edges, stride, 0, skip, 0, b.edges);
    copy_columns(bins.edges.edges, stride, skip + 1, bins.m, skip, b.edges);
    copy_columns(bins.edges.edges_used, 1, 0, skip, 0, b.edges_used);
    copy_columns(bins.edges.edges_used, 1, skip + 1, bins.m, skip, b.edges_used);

    const int64_t cells = static_cast<int64_t>(count) * kept;
    check(out.feature_codes.allocate(static_cast<size_t>(cells)), __LINE__);
    if (cells > 0) {
        launch_n(gather_column_codes_kernel, cells, 0,
                 static_cast<const uint8_t*>(bins.codes.get()), bins.n, skip, rows, count,
                 cells, out.feature_codes.get());
        check(cudaGetLastError(), __LINE__);
        check(cudaDeviceSynchronize(), __LINE__);
    }
    out.edge_stride = n_bins;
}

}  // namespace cuda
}  // namespace rf
