// Per-tree permutation importance and local importance (dense and CSR).
#pragma once

#include <cstdint>

#include "node_arrays.hpp"
#include "sample_record.hpp"

namespace rf {

struct SparseMatrixCSR;

// The seed of a tree's importance partners, from the tree's own seed
// (iseed + t): murmur3's 32-bit finaliser of tree_seed + 0x9E3779B9, so the
// partners draw a stream of their own, not the split search's (seeded with
// tree_seed) nor the bootstrap's.
uint32_t importance_partner_seed(int32_t tree_seed);

// Copies `count` entries of src into dst and shuffles dst with a fresh
// MT19937 seeded with `seed`.
void permuted_copy(const int32_t* src, int32_t* dst, int32_t count, uint32_t seed);

// Per-tree outputs; every array is zeroed by the routine that fills it.
// qimpm may be null when local importance is off.
struct TreeImportance {
    float* qimp = nullptr;   // nsample
    float* qimpm = nullptr;  // nsample x mdim
    float* avimp = nullptr;  // mdim
    float* sqsd = nullptr;   // mdim
};

// Both tasks: the partner of an out-of-bag sample (whose value of the
// permuted variable it reads) is its entry in the tree's out-of-bag list
// shuffled by importance_partner_seed(tree_seed), for dense and CSR rows
// alike; `casewise` weighs each sample by its terminal node's weight.

// Classification and unsupervised task. Exactly one of samples.x and
// samples.csr is given. samples.labels are class indices; jtr and
// samples.nodextr hold the out-of-bag walk of this tree, whose node count
// the walks read from tree.node_counts (catgoleft may be null: no table).
struct ClassImportanceInput {
    SampleRecord samples;
    const int32_t* jtr = nullptr;
    bool local = false;
    bool casewise = false;
    int32_t tree_seed = 0;
    NodeArraysView tree;
};

void permutation_importance_classification(const ClassImportanceInput& in,
                                           const TreeImportance& out);

// Regression task. Exactly one of samples.x and samples.csr is given (with
// samples.csr_columns, its column copy, or null); samples.y holds the
// targets, samples.nin and samples.nodextr the tree's bootstrap and
// out-of-bag walk, and pred the out-of-bag predictions.
struct RegressionImportanceInput {
    SampleRecord samples;
    const float* pred = nullptr;
    bool local = false;
    bool casewise = false;
    int32_t tree_seed = 0;
    NodeArraysView tree;
};

// Regression: squared-error loss of each variable's permutation.
void permutation_importance_regression(const RegressionImportanceInput& in,
                                       const TreeImportance& out);

// The same with the tree's arrays one by one (no column copy); the tree's
// seed and the case weighting come last.
void permutation_importance_regression(const float* x, int32_t nsample, int32_t mdim,
                                       const float* y, const int32_t* nin, const float* pred,
                                       int32_t local, float* qimp, float* qimpm, float* avimp,
                                       float* sqsd, const int32_t* treemap,
                                       const int32_t* nodestatus, const float* xbestsplit,
                                       const int32_t* bestvar, const float* nodepred,
                                       const float* tnodewt, int32_t node_count,
                                       const int32_t* cat, int32_t maxcat,
                                       const int32_t* catgoleft, const int32_t* nodextr,
                                       int32_t tree_seed, bool casewise);

void permutation_importance_regression_csr(const SparseMatrixCSR& x, int32_t nsample,
                                           int32_t mdim, const float* y, const int32_t* nin,
                                           const float* pred, int32_t local, float* qimp,
                                           float* qimpm, float* avimp, float* sqsd,
                                           const int32_t* treemap, const int32_t* nodestatus,
                                           const float* xbestsplit, const int32_t* bestvar,
                                           const float* nodepred, const float* tnodewt,
                                           int32_t node_count, const int32_t* cat,
                                           int32_t maxcat, const int32_t* catgoleft,
                                           const int32_t* nodextr, int32_t tree_seed,
                                           bool casewise);

}  // namespace rf
