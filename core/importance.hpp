// Per-tree permutation importance and local importance (dense and CSR).
#pragma once

#include <cstdint>

namespace rf {

struct SparseMatrixCSR;

// Fills the process-wide sample_permutation with a shuffle of 0 .. n-1
// (MT19937 seeded with 42); the shuffle for one n is always the same, so it
// is only redone when n changes.
void init_sample_permutation(int32_t n);

// Copies `count` entries of src into dst and shuffles dst with a fresh
// MT19937 seeded with 42.
void permuted_copy(const int32_t* src, int32_t* dst, int32_t count);

// The node arrays of one tree as the importance walks read them.
struct TreeView {
    const int32_t* nodestatus = nullptr;
    const int32_t* bestvar = nullptr;
    const float* xbestsplit = nullptr;
    const int32_t* treemap = nullptr;
    const int32_t* catgoleft = nullptr;  // may be null: no category table
    const int32_t* nodeclass = nullptr;
    const float* nodepred = nullptr;
    const float* tnodewt = nullptr;
    int32_t node_count = 0;
    int32_t maxcat = 0;
};

// Per-tree outputs; every array is zeroed by the routine that fills it.
// qimpm may be null when local importance is off.
struct TreeImportance {
    float* qimp = nullptr;   // nsample
    float* qimpm = nullptr;  // nsample x mdim
    float* avimp = nullptr;  // mdim
    float* sqsd = nullptr;   // mdim
};

// Classification and unsupervised task. Exactly one of x (dense row-major
// nsample x mdim) and csr is given. labels are class indices; jtr and nodextr
// hold the out-of-bag walk of this tree.
struct ClassImportanceInput {
    const float* x = nullptr;
    const SparseMatrixCSR* csr = nullptr;
    int32_t nsample = 0;
    int32_t mdim = 0;
    const int32_t* labels = nullptr;
    const int32_t* nin = nullptr;
    const int32_t* jtr = nullptr;
    const int32_t* nodextr = nullptr;
    const int32_t* cat = nullptr;  // may be null
    bool local = false;
    TreeView tree;
};

void permutation_importance_classification(const ClassImportanceInput& in,
                                           const TreeImportance& out);

// Regression: squared-error loss of each variable's permutation.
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
