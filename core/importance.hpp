// Per-tree permutation importance and local importance (dense and CSR).
#pragma once

#include <cstdint>

#include "node_arrays.hpp"
#include "sample_record.hpp"

namespace rf {

struct SparseMatrixCSR;

// Fills the process-wide sample_permutation with a shuffle of 0 .. n-1
// (MT19937 seeded with 42); the shuffle for one n is always the same, so it
// is only redone when n changes.
void init_sample_permutation(int32_t n);

// Copies `count` entries of src into dst and shuffles dst with a fresh
// MT19937 seeded with 42.
void permuted_copy(const int32_t* src, int32_t* dst, int32_t count);

// Per-tree outputs; every array is zeroed by the routine that fills it.
// qimpm may be null when local importance is off.
struct TreeImportance {
    float* qimp = nullptr;   // nsample
    float* qimpm = nullptr;  // nsample x mdim
    float* avimp = nullptr;  // mdim
    float* sqsd = nullptr;   // mdim
};

// Classification and unsupervised task. Exactly one of samples.x and
// samples.csr is given. samples.labels are class indices; jtr and
// samples.nodextr hold the out-of-bag walk of this tree, whose node count
// the walks read from tree.node_counts (catgoleft may be null: no table).
struct ClassImportanceInput {
    SampleRecord samples;
    const int32_t* jtr = nullptr;
    bool local = false;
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
    NodeArraysView tree;
};

// Regression: squared-error loss of each variable's permutation.
void permutation_importance_regression(const RegressionImportanceInput& in,
                                       const TreeImportance& out);

// The same with the tree's arrays one by one (no column copy).
void permutation_importance_regression(const float* x, int32_t nsample, int32_t mdim,
                                       const float* y, const int32_t* nin, const float* pred,
                                       int32_t local, float* qimp, float* qimpm, float* avimp,
                                       float* sqsd, const int32_t* treemap,
                                       const int32_t* nodestatus, const float* xbestsplit,
                                       const int32_t* bestvar, const float* nodepred,
                                       const float* tnodewt, int32_t node_count,
                                       const int32_t* cat, int32_t maxcat,
                                       const int32_t* catgoleft, const int32_t* nodextr);

void permutation_importance_regression_csr(const SparseMatrixCSR& x, int32_t nsample,
                                           int32_t mdim, const float* y, const int32_t* nin,
                                           const float* pred, int32_t local, float* qimp,
                                           float* qimpm, float* avimp, float* sqsd,
                                           const int32_t* treemap, const int32_t* nodestatus,
                                           const float* xbestsplit, const int32_t* bestvar,
                                           const float* nodepred, const float* tnodewt,
                                           int32_t node_count, const int32_t* cat,
                                           int32_t maxcat, const int32_t* catgoleft,
                                           const int32_t* nodextr);

}  // namespace rf
