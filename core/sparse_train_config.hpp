// Argument record of the GPU sparse trainer.
#pragma once

#include <cstdint>

namespace rf {

struct SparseTrainConfig {
    int32_t n_samples = 0;
    int32_t n_features = 0;
    int32_t nclass = 0;
    int32_t n_trees = 0;
    int32_t mtry = 0;
    int32_t maxnode = 0;
    int32_t min_node_size = 1;
    int32_t rank = 100;
    int32_t max_depth = 100;
    int32_t task_type = 0;
    bool compute_importance = false;
    bool compute_local_importance = false;
    bool compute_proximity = false;
    bool compute_proximity_importance = false;
    bool compute_leaf_assignments = false;
    bool use_casewise = false;
    bool use_qlora = false;
    int32_t seed = 12345;
    bool use_histogram = true;
    int32_t n_bins = 256;
    int32_t batch_size = 0;
    int32_t n_real_samples = 0;
    int32_t quant_mode = 1;  // the low-rank proximity store's level
    int32_t power_iterations = 30;  // the store's subspace iteration bound
};

}  // namespace rf
