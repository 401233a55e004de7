// Device CSR upload, terminal nodes of trees grown on CSR input and their
// OOB votes.
// CPU counterpart: core/predict.cpp (the descent) and core/fit_sparse.cpp (OOB votes).
#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/common/error_policy.hpp"

#include <cstdio>

namespace rf {
namespace cuda {

namespace {

cudaError_t allocation(cudaError_t err, const char* what) {
    if (err != cudaSuccess) {
        std::fprintf(stderr, "Failed to allocate %s: %s\n", what, cudaGetErrorString(err));
    }
    return err;
}

}  // namespace

cudaError_t DeviceCsrMatrix::upload(const SparseMatrixCSR& host, cudaStream_t stream) {
    release();
    const size_t nnz = host.nnz > 0 ? static_cast<size_t>(host.nnz) : 0;
    const size_t offsets = static_cast<size_t>(host.n_rows) + 1;
    if (host.indptr.size() < offsets || host.data.size() < nnz || host.indices.size() < nnz)
        return cudaErrorInvalidValue;
    cudaError_t err = cudaSuccess;
    // A matrix without stored values keeps only its row offsets: every row
    // reads as empty.
    if (nnz > 0) {
        if ((err = allocation(data_.allocate(nnz), "d_data")) != cudaSuccess ||
            (err = allocation(indices_.allocate(nnz), "d_indices")) != cudaSuccess) {
            release();
            return err;
        }
    }
    if ((err = allocation(indptr_.allocate(offsets), "d_indptr")) != cudaSuccess) {
        release();
        return err;
    }
    if (nnz > 0) {
        err = cudaMemcpyAsync(data_.get(), host.data.data(), nnz * sizeof(float),
                              cudaMemcpyHostToDevice, stream);
        if (err == cudaSuccess)
            err = cudaMemcpyAsync(indices_.get(), host.indices.data(), nnz * sizeof(int32_t),
                                  cudaMemcpyHostToDevice, stream);
    }
    if (err == cudaSuccess)
        err = cudaMemcpyAsync(indptr_.get(), host.indptr.data(), offsets * sizeof(int32_t),
                              cudaMemcpyHostToDevice, stream);
    if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
    if (err != cudaSuccess) {
        clear_cuda_error();
        release();
        return err;
    }
    view_.d_data = data_.get();
    view_.d_indices = indices_.get();
    view_.d_indptr = indptr_.get();
    view_.n_rows = host.n_rows;
    view_.n_cols = host.n_cols;
    view_.nnz = host.nnz;
    return cudaSuccess;
}

void DeviceCsrMatrix::release() {
    data_.reset();
    indices_.reset();
    indptr_.reset();
    view_ = CudaSparseMatrixCSR{};
}

CudaSparseMatrixCSR DeviceCsrMatrix::hand_over() {
    const CudaSparseMatrixCSR m = view_;
    data_.release();
    indices_.release();
    indptr_.release();
    view_ = CudaSparseMatrixCSR{};
    return m;
}

void DeviceCsrMatrix::adopt(const CudaSparseMatrixCSR& m) {
    release();
    const size_t nnz = m.nnz > 0 ? static_cast<size_t>(m.nnz) : 0;
    data_.adopt(const_cast<float*>(m.d_data), nnz);
    indices_.adopt(const_cast<int32_t*>(m.d_indices), nnz);
    indptr_.adopt(const_cast<int32_t*>(m.d_indptr), static_cast<size_t>(m.n_rows) + 1);
    view_ = m;
}

cudaError_t upload_csr(CudaSparseMatrixCSR& out, const SparseMatrixCSR& host,
                       cudaStream_t stream) {
    out = CudaSparseMatrixCSR{};
    DeviceCsrMatrix owner;
    const cudaError_t err = owner.upload(host, stream);
    if (err == cudaSuccess) out = owner.hand_over();
    return err;
}

void free_csr(CudaSparseMatrixCSR& m) {
    DeviceCsrMatrix owner;
    owner.adopt(m);
    owner.release();
    m = CudaSparseMatrixCSR{};
}

__global__ void gpu_find_terminal_node_sparse_kernel(CudaSparseMatrixCSR m, SparseOobPass pass,
                                                     int32_t* jtr, int32_t* error_flag) {
    const int32_t stride = static_cast<int32_t>(gridDim.x * blockDim.x);
    for (int32_t r = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x); r < pass.n;
         r += stride) {
        if (r >= m.n_rows) {
            atomicExch(error_flag, kDescentRowOutOfRange);
            continue;
        }
        int32_t error = 0;
        const int32_t node = sparse_descend(m, pass.tree, r, pass.max_depth, &error);
        if (error != 0) atomicExch(error_flag, error);
        pass.nodextr[r] = node;
        jtr[r] = (node >= 0 && node < pass.tree.node_count) ? pass.tree.nodes.nodeclass[node] : 0;
    }
}

namespace {

// Calls vote(i, node, c) for every OOB sample i of the pass whose terminal
// node lies in the tree and holds a class below nclass; nothing when the
// descent's flag is set.
template <class Vote>
__device__ void for_each_oob_vote(const SparseOobPass& pass, const int32_t* error_flag,
                                  Vote vote) {
    if (error_flag != nullptr && *error_flag != 0) return;
    const int32_t stride = static_cast<int32_t>(gridDim.x * blockDim.x);
    for (int32_t i = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x); i < pass.n;
         i += stride) {
        if (pass.nin[i] != 0) continue;
        const int32_t node = pass.nodextr[i];
        if (node < 0 || node >= pass.tree.node_count) continue;
        const int32_t c = pass.tree.nodes.nodeclass[node];
        if (c < 0 || c >= pass.nclass) continue;
        vote(i, node, c);
    }
}

}  // namespace

__global__ void gpu_accumulate_oob_votes_kernel(SparseOobPass pass, const int32_t* error_flag) {
    for_each_oob_vote(pass, error_flag, [&](int32_t i, int32_t, int32_t c) {
        atomicAdd(&pass.votes[static_cast<int64_t>(i) * pass.nclass + c], 1.0f);
        atomicAdd(&pass.oob_counts[i], 1);
    });
}

__global__ void gpu_adjust_casewise_votes_kernel(SparseOobPass pass, const float* tnodewt,
                                                 const int32_t* error_flag) {
    for_each_oob_vote(pass, error_flag, [&](int32_t i, int32_t node, int32_t c) {
        const float w = tnodewt[node];
        // Thread i alone owns row i: plain adds, in the order the unit vote
        // was taken back and the weight put in, so no schedule can change them.
        float* vote = &pass.votes[static_cast<int64_t>(i) * pass.nclass + c];
        *vote -= 1.0f;
        *vote += w;
        const int32_t rounded = static_cast<int32_t>(w + 0.5f);
        pass.oob_counts[i] += (rounded > 1 ? rounded : 1) - 1;
    });
}

cudaError_t launch_sparse_oob_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                                    int32_t* descent_flag, int32_t* jtr, cudaStream_t stream) {
    if (pass.n < 1) return cudaSuccess;
    launch_n(gpu_find_terminal_node_sparse_kernel, pass.n, stream, m, pass, jtr, descent_flag);
    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess || pass.votes == nullptr || pass.oob_counts == nullptr) return err;
    launch_n(gpu_accumulate_oob_votes_kernel, pass.n, stream, pass,
             static_cast<const int32_t*>(descent_flag));
    return cudaGetLastError();
}

cudaError_t gpu_sparse_oob_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                                 int32_t* descent_code, cudaStream_t stream) {
    *descent_code = 0;
    DeviceBuffer<int32_t> flag;
    DeviceBuffer<int32_t> jtr;
    cudaError_t err = flag.allocate(1);
    if (err == cudaSuccess) err = jtr.allocate(pass.n > 0 ? static_cast<size_t>(pass.n) : 1);
    if (err == cudaSuccess) err = cudaMemsetAsync(flag.get(), 0, sizeof(int32_t), stream);
    if (err == cudaSuccess) err = launch_sparse_oob_votes(m, pass, flag.get(), jtr.get(), stream);
    if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
    if (err == cudaSuccess) err = flag.download(descent_code, 1);
    return err;
}

cudaError_t launch_adjust_casewise_votes(const SparseOobPass& pass, const float* tnodewt,
                                         const int32_t* descent_flag, cudaStream_t stream) {
    if (pass.n < 1 || pass.votes == nullptr || pass.oob_counts == nullptr) return cudaSuccess;
    launch_n(gpu_adjust_casewise_votes_kernel, pass.n, stream, pass, tnodewt, descent_flag);
    return cudaGetLastError();
}

cudaError_t add_tree_votes(const CudaSparseMatrixCSR& m, const SparseOobPass& pass,
                           const float* tnodewt, int32_t* descent_code, cudaStream_t stream) {
    cudaError_t err = gpu_sparse_oob_votes(m, pass, descent_code, stream);
    if (err != cudaSuccess || tnodewt == nullptr || *descent_code != 0) return err;
    if ((err = launch_adjust_casewise_votes(pass, tnodewt, nullptr, stream)) != cudaSuccess)
        return err;
    return cudaStreamSynchronize(stream);
}

}  // namespace cuda
}  // namespace rf
