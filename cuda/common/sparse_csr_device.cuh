// A CSR matrix in device memory, its entry lookup and the one descent rule
// of trees grown on CSR input, plus the per-tree terminal nodes and OOB votes
// of the sparse trainer.
//
// Kernels take CudaSparseMatrixCSR by value; DeviceCsrMatrix owns the three
// arrays behind it. Column indices ascend within a row (binary search), and
// an entry a row does not store reads as 0.0.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"
#include "sparse_matrix.hpp"

namespace rf {
namespace cuda {

struct CudaSparseMatrixCSR {
    const float* d_data = nullptr;
    const int32_t* d_indices = nullptr;
    const int32_t* d_indptr = nullptr;
    int32_t n_rows = 0;
    int32_t n_cols = 0;
    int32_t nnz = 0;
};

// Position of (r, v) among the stored values, -1 when the row does not store
// it or r, v lie outside the matrix.
__host__ __device__ inline int32_t csr_position(const CudaSparseMatrixCSR& m, int32_t r,
                                                int32_t v) {
    if (r < 0 || v < 0 || r >= m.n_rows || v >= m.n_cols) return -1;
    int32_t lo = m.d_indptr[r];
    int32_t hi = m.d_indptr[r + 1];
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t c = m.d_indices[mid];
        if (c == v) return mid;
        if (c < v) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

__host__ __device__ inline float csr_entry(const CudaSparseMatrixCSR& m, int32_t r, int32_t v) {
    const int32_t p = csr_position(m, r, v);
    return p < 0 ? 0.0f : m.d_data[p];
}

constexpr int32_t kDescentNodeOutOfRange = 4;
constexpr int32_t kDescentRowOutOfRange = 6;

// Values of row `row`, and of a row whose column m is read from a partner
// row (the walks of a permuted column).
struct CsrRowValues {
    const CudaSparseMatrixCSR* m;
    int32_t row;
    __host__ __device__ float operator()(int32_t v) const { return csr_entry(*m, row, v); }
};
struct CsrPermutedRowValues {
    const CudaSparseMatrixCSR* m;
    int32_t sample;
    int32_t partner;
    int32_t column;
    __host__ __device__ float operator()(int32_t v) const {
        return csr_entry(*m, v == column ? partner : sample, v);
    }
};

// Terminal node of row r after at most max_steps moves, by the descent every
// walk shares (every column numeric): a terminal node or a split on a column
// outside the matrix ends the walk; a value above the split or NaN goes
// right. error receives kDescentNodeOutOfRange when a child index leaves the
// tree (the index is returned), else stays untouched.
template <class Values>
__host__ __device__ inline int32_t sparse_descend_values(const Values& values, int32_t n_cols,
                                                         const DescentTree& t,
                                                         int32_t max_steps, int32_t* error) {
    const int32_t node = descend_tree(values, n_cols, t, nullptr, max_steps);
    if (node < 0 || node >= t.node_count) *error = kDescentNodeOutOfRange;
    return node;
}

__host__ __device__ inline int32_t sparse_descend(const CudaSparseMatrixCSR& m,
                                                  const DescentTree& t, int32_t r,
                                                  int32_t max_steps, int32_t* error) {
    return sparse_descend_values(CsrRowValues{&m, r}, m.n_cols, t, max_steps, error);
}

// Owner of a device copy of a host CSR matrix.
class DeviceCsrMatrix {
public:
    // Copies host (synchronously complete on return); on failure prints which
    // array could not be allocated (allocation failures) and returns the
    // runtime's code with nothing held.
    cudaError_t upload(const SparseMatrixCSR& host, cudaStream_t stream);
    void release();

    const CudaSparseMatrixCSR& view() const { return view_; }

    // The record, now owning the arrays (this holder is empty after);
    // adopt() takes a handed-over record back.
    CudaSparseMatrixCSR hand_over();
    void adopt(const CudaSparseMatrixCSR& m);

private:
    DeviceBuffer<float> data_;
    DeviceBuffer<int32_t> indices_;
    DeviceBuffer<int32_t> indptr_;
    CudaSparseMatrixCSR view_;
};

// The plain-record pair: upload_csr fills `out`, which then owns its three
// arrays until free_csr; copies of it handed to kernels own nothing. On
// failure (the allocation failures printed) `out` is left empty, sizes
// included, and the runtime's code is returned. Synchronous.
cudaError_t upload_csr(CudaSparseMatrixCSR& out, const SparseMatrixCSR& host,
                       cudaStream_t stream);
// Frees what `m` holds (null arrays allowed) and leaves it empty.
void free_csr(CudaSparseMatrixCSR& m);

// One tree's OOB pass: its node arrays, its in-bag row and where it adds.
struct SparseOobPass {
    DescentTree tree;  // every column numeric: no go-left rows
    const int32_t* nin = nullptr;
    int32_t n = 0;
    int32_t nclass = 0;
    int32_t max_depth = 0;
    int32_t* nodextr = nullptr;  // n, written
    float* votes = nullptr;      // n x nclass, or null
    int32_t* oob_counts = nullptr;
};

// Terminal node of every row of the pass's tree, its class in jtr (0
// outside the tree); errors by atomic exchange.
__global__ void gpu_find_terminal_node_sparse_kernel(CudaSparseMatrixCSR m, SparseOobPass pass,
                                                     int32_t* jtr, int32_t* error_flag);

// Both vote kernels add nothing when the descent's flag (device, may be
// null) is set.
__global__ void gpu_accumulate_oob_votes_kernel(SparseOobPass pass, const int32_t* error_flag);
__global__ void gpu_adjust_casewise_votes_kernel(SparseOobPass pass, const float* tnodewt,
                                                 const int32_t* error_flag);

// Terminal nodes of all samples, then (when the descent reported nothing
// and both accumulators are given) the tree's OOB votes and counts.
// *descent_code receives 0, kDescentNodeOutOfRange or kDescentRowOutOfRange.
// Returns the first failed runtime call's code; synchronises the stream.
cudaError_t gpu_sparse_oob_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                                 int32_t* descent_code, cudaStream_t stream);

// The same pass as launches only, for trees that follow one another on the
// stream: the descent's code lands in *descent_flag (device, zeroed by the
// caller) and the vote kernel reads it there; jtr is n ints of scratch. No
// allocation, copy or synchronisation; returns the first launch's error.
cudaError_t launch_sparse_oob_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                                    int32_t* descent_flag, int32_t* jtr, cudaStream_t stream);

// Replaces the tree's unit votes of OOB samples by the node weight, unless
// the descent's flag (device, or null) is set; no synchronisation. Returns
// the launch's error.
cudaError_t launch_adjust_casewise_votes(const SparseOobPass& pass, const float* tnodewt,
                                         const int32_t* descent_flag, cudaStream_t stream);

// A tree's votes as the trainer adds them: the OOB pass, then, with node
// weights (tnodewt not null), the case-weighted replacement of its votes;
// a tree whose descent failed added no votes, so nothing is replaced.
cudaError_t add_tree_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                           const float* tnodewt, int32_t* descent_code, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
