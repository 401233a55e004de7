// Permutation importance of one tree grown on CSR input, for the sparse
// trainer: every variable the tree splits on gets its own shuffle of the
// tree's OOB samples, each made by a block from its own generator (the
// tree's partner state for the variable, importance_partner_state: the
// dense routes draw the same). Each sample's own walk
// is taken once; at the first read of a variable the walk with that
// variable permuted carries on from there, and a sample whose walk never
// reads it keeps its own term.
#pragma once

#include <cuda_runtime.h>
#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/sparse_csr_device.cuh"

namespace rf {
namespace cuda {

// One tree on the device (node arrays at the tree's offset; nodepred: the
// regression node means, tnodewt: node weights or null).
struct SparseImportanceTree {
    CudaSparseMatrixCSR matrix;
    DescentTree tree;
    int32_t n = 0;
    int32_t p = 0;
    int32_t max_depth = 0;  // the cap the terminal nodes were found with
    const int32_t* labels = nullptr;  // classification
    const float* y = nullptr;         // regression
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
    bool regression = false;
    bool use_casewise = false;
    bool local = false;  // accumulate qimp and qimpm
    // Every tree's generator as the trainer started it (tree t: seed iseed +
    // t, subsequence t); the shuffles draw from this tree's.
    const curandStateXORWOW* states = nullptr;
    int32_t tree_index = 0;  // this tree's, in states and in the forest
};

// Device scratch of one tree's importance, reused tree after tree: a fit
// reserves it once, so its trees follow one another on the stream with no
// allocation and nothing read by the host. Sized by bounds the host knows: a
// tree of `nodes` nodes splits on at most min(p, nodes) variables, each
// shuffling at most n OOB samples into a row of partners (a partner cell
// takes 9 bytes with its resumed walk's term and read mark). The partner
// rows are capped at partner_cells / n; more split variables than that are
// walked in chunks of rows. The blocks that shuffle the rows take up to
// partner_cells ints of work.
constexpr int64_t kSparsePartnerCells = int64_t{1} << 25;

class SparseImportanceScratch {
public:
    // Room for n samples, p variables and trees of up to maxnode nodes;
    // what is held already stays when it is large enough.
    cudaError_t reserve(int32_t n, int32_t p, int32_t maxnode,
                        int64_t partner_cells = kSparsePartnerCells);

private:
    friend cudaError_t launch_varimp_sparse_tree(const SparseImportanceTree&, float*, float*,
                                                 float*, SparseImportanceScratch&, cudaStream_t);
    int32_t n_ = 0, p_ = 0, maxnode_ = 0, partner_rows_ = 0, shuffle_slots_ = 0;
    DeviceBuffer<int32_t> joob_;     // n: the OOB samples, ascending
    DeviceBuffer<int32_t> counts_;   // noob, split variables, node count
    DeviceBuffer<double> right_;     // 1
    DeviceBuffer<int32_t> iv_;       // p: whether the tree splits on v
    DeviceBuffer<int32_t> var_row_;  // p: the partner row of a split variable
    DeviceBuffer<int32_t> vars_;     // the split variables, ascending
    DeviceBuffer<int32_t> pjoob_;    // a row of n partners per split variable of a chunk
    DeviceBuffer<curandStateXORWOW> states_;  // the generator of each partner row
    DeviceBuffer<int32_t> shuffle_work_;      // the shuffling blocks' work
    DeviceBuffer<int64_t> oob_first_;         // 2: where the OOB positions start and end
    DeviceBuffer<uint8_t> read_;     // per partner cell: the own walk reads the variable
    DeviceBuffer<float> terms_;      // per partner cell: the term of the resumed walk
    DeviceBuffer<float> own_terms_;  // n: the term of each position's own walk
};

// Adds the tree's terms: avimp (p) always, qimp (n, may be null) and qimpm
// (n x p) when tree.local. Launches only, in stream order (no allocation,
// copy or synchronisation), into scratch reserved for the tree's n, p and
// node count; returns the first failure.
cudaError_t launch_varimp_sparse_tree(const SparseImportanceTree& tree, float* avimp, float* qimp,
                                      float* qimpm, SparseImportanceScratch& scratch,
                                      cudaStream_t stream);

// The same with scratch of its own; synchronises the stream.
cudaError_t gpu_varimp_sparse_tree(const SparseImportanceTree& tree, float* avimp, float* qimp,
                                   float* qimpm, cudaStream_t stream);

// The regression form with its arguments in a row (device arrays of one
// tree; sparse_importance_regression_entry.cu). Walks use node_values at the
// node reached; ypred is not read, since a sample's own prediction is
// node_values at its terminal node, which is what the trainer's ypred
// holds. tnodewt is read only with use_casewise; qimp and qimpm receive
// terms only when local is 1 (qimpm must then be given); generator 0 of
// states is drawn from. Returns 0, or the first failure's cudaError_t code.
int32_t gpu_varimp_sparse_tree_regression(
    const CudaSparseMatrixCSR& matrix, const float* ypred, const float* y, const int32_t* nin,
    const int32_t* nodextr, const int32_t* treemap, const int32_t* nodestatus,
    const float* xbestsplit, const int32_t* bestvar, const float* node_values,
    const float* tnodewt, int32_t n, int32_t p, int32_t nnodes, int32_t max_depth,
    bool use_casewise, int32_t local, float* avimp, float* qimp, float* qimpm,
    curandStateXORWOW* states, cudaStream_t stream);

}  // namespace cuda
}  // namespace rf
