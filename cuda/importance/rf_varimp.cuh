// Permutation importance of trees grown on dense input: the batched route,
// which measures a whole batch of trees on the device in one pass, and the
// per-tree route (with or without a local-importance context), which takes
// one tree's host arrays.
//
// Both measure, per variable, the drop in (case-weighted) correct OOB votes,
// or the rise in OOB squared error, when the variable's values are shuffled
// among a tree's OOB samples, with the per-sample baseline (qimp) and the
// per-sample, per-variable terms (qimpm) of local importance.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>

#include "cuda/common/device_buffer.cuh"
#include "cuda/importance/varimp_walk.cuh"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

// What the shuffles of T trees draw from: tree t's seed (iseed plus its
// index; device, one a tree) and its index in the forest, first_tree + t.
// Tree t shuffles its OOB list for variable m from
// importance_partner_state(seeds[t], first_tree + t, m) on every route.
struct TreeSeeds {
    const int32_t* seeds = nullptr;
    int64_t first_tree = 0;
};

// One batch on the device: trees, samples (nin and nodextr T x n), the
// matrix the trees were grown on and the trees' seeds.
struct VarimpBatch {
    VarimpTrees trees;
    VarimpSamples samples;
    const float* x = nullptr;  // n x mdim
    TreeSeeds seeds;
};

// Adds every tree's terms onto what the sinks hold (sqsd is not kept),
// each sink cell taking its terms tree after tree in batch order: a fit
// whose sinks carry the sums of its earlier batches gets the bits of one
// batch of all its trees, whatever its batch size. Work is cut into chunks
// of trees that fit in free device memory, which draw the shuffles the
// whole batch would. Returns the first failure (no avimp, or no seeds:
// cudaErrorInvalidValue); the sinks then hold no meaningful sum.
cudaError_t gpu_varimp_batch_onto(const VarimpBatch& batch, const VarimpSinks& sinks,
                                  cudaStream_t stream);

// The same onto zero-filled sinks: the batch's terms alone.
cudaError_t gpu_varimp_batch(const VarimpBatch& batch, const VarimpSinks& sinks,
                             cudaStream_t stream);

// The batched route for regression trees with its arguments in a row, as
// the batch driver holds them (device arrays; tree t's nodes at t*M, its
// children at 2*t*M, its per-sample rows at t*n). Walks are capped at M
// steps, the cap the driver's terminal nodes are found with. ypred is not
// read: a sample's own prediction is nodepred at its terminal node, which
// is what the driver's ypred holds. Zero-fills avimp (mdim), qimp (n) and
// qimpm (n x mdim), either of the last two may be null, then adds the
// batch's terms; weights apply when weighting is non-zero and tnodewt is
// given. seeds (device, T) and first_tree are the trees' TreeSeeds.
// Returns the first failure.
cudaError_t gpu_varimp_regression_batch(int32_t T, int32_t n, int32_t mdim, int32_t M,
                                        const float* x, const float* y, const float* ypred,
                                        const int32_t* nin, const int32_t* nodextr,
                                        const int32_t* treemap, const int32_t* nodestatus,
                                        const float* xbestsplit, const int32_t* bestvar,
                                        const float* nodepred, const int32_t* node_counts,
                                        const int32_t* cat, int32_t maxcat, const float* tnodewt,
                                        float* avimp, float* qimp, float* qimpm,
                                        int32_t weighting, const int32_t* seeds,
                                        int32_t first_tree, cudaStream_t stream);

// --- per tree --------------------------------------------------------------

// One tree's node arrays on the host (nodepred: regression node values;
// catgoleft, node_count x the samples' maxcat, and tnodewt may be null), its
// own node count, the step cap its terminal nodes were found with, and its
// seed (iseed + index) and index in the forest, which its shuffles draw from
// as the batched route's do.
struct HostImportanceTree {
    NodeArraysView nodes;
    int32_t node_count = 0;
    int32_t step_cap = 0;
    int32_t seed = 0;
    int32_t index = 0;
};

// The samples on the host.
struct HostImportanceSamples {
    const float* x = nullptr;  // n x mdim
    int32_t n = 0;
    int32_t mdim = 0;
    int32_t maxcat = 0;
    const int32_t* labels = nullptr;  // classification; null reads as class 0
    const float* y = nullptr;         // regression
    const int32_t* cat = nullptr;
    const int32_t* nin = nullptr;
    const int32_t* nodextr = nullptr;
    bool regression = false;
    bool weighting = false;
};

// Host outputs of one tree (qimp n, qimpm n x mdim, avimp and sqsd mdim).
struct HostImportanceOut {
    float* qimp = nullptr;
    float* qimpm = nullptr;
    float* avimp = nullptr;
    float* sqsd = nullptr;
    bool local = false;  // fill qimp and qimpm
};

// Device workspace of one batch's per-tree importance; x, labels, targets
// and categories are uploaded by the first tree and kept.
class LocalImportanceContext {
public:
    int32_t nsample = 0, mdim = 0, maxnode = 0, maxcat = 0;
    bool data_uploaded = false;

    DeviceBuffer<float> x, y, qimp, qimpm, avimp, sqsd, xbestsplit, node_values, tnodewt;
    DeviceBuffer<double> right;
    DeviceBuffer<int32_t> labels, cat, nin, nodextr, joob, pjoob, iv, noob, treemap, nodestatus,
        bestvar, nodeclass, catgoleft, node_count, seed;
    // A generator and a partner row (in pjoob) per variable.
    DeviceBuffer<curandStateXORWOW> states;
    // Where each position's own walk first reads each variable.
    DeviceBuffer<uint8_t> read;
    DeviceBuffer<int64_t> oob_first;  // where the tree's OOB positions start, and their count
    // terms also holds the work of the blocks that shuffle, before the walks.
    DeviceBuffer<float> terms, own_terms;
};

// Null (after the warnings on standard error) when free device memory is
// below the context's estimate plus 100 MiB, or an allocation fails.
// nclass is not used; state_rows x state_cols generator states enter the
// estimate.
std::unique_ptr<LocalImportanceContext> create_local_importance_context(
    int32_t nsample, int32_t mdim, int32_t maxnode, int32_t maxcat, int32_t jinbag_capacity,
    int32_t nclass, int32_t state_rows, int32_t state_cols);

// A context's end, for callers that hold it until the batch is done: both
// free every device buffer of the context and the record (null is allowed;
// every context create_local_importance_context returns is allocated, so
// the two are one).
void free_local_importance_context(std::unique_ptr<LocalImportanceContext> ctx);
void destroy_local_importance_context(std::unique_ptr<LocalImportanceContext> ctx);

// One tree in a context: the outputs receive this tree's terms alone
// (qimp and qimpm only when out.local). Returns the first failure.
cudaError_t gpu_varimp_tree_with_context(LocalImportanceContext& ctx,
                                         const HostImportanceSamples& samples,
                                         const HostImportanceTree& tree,
                                         const HostImportanceOut& out);

// One tree with its own device buffers: adds this tree's terms to the
// outputs (qimp and qimpm only when out.local). Returns the first failure;
// the outputs are then untouched.
cudaError_t gpu_varimp_tree(const HostImportanceSamples& samples, const HostImportanceTree& tree,
                            const HostImportanceOut& out);

}  // namespace cuda
}  // namespace rf
