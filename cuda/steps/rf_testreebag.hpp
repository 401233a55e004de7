// Terminal node and OOB class of every sample in one tree, on the device for
// 200 samples or more and with the CPU engine's oob_predict_tree below that.
#pragma once

#include <cstdint>

namespace rf {

// Host arrays of one tree with M nodes (treemap 2M, catgoleft M x maxcat),
// x n x mdim, nin n, cat mdim. Fills nodextr for every sample that reaches a
// terminal node and jtr for the out-of-bag ones; 0 elsewhere.
void gpu_testreebag(const float* x, const float* xbestsplit, const int32_t* nin,
                    const int32_t* treemap, const int32_t* bestvar, const int32_t* nodeclass,
                    const int32_t* cat, const int32_t* nodestatus, const int32_t* catgoleft,
                    int32_t n, int32_t mdim, int32_t M, int32_t maxcat, int32_t* jtr,
                    int32_t* nodextr);

}  // namespace rf
