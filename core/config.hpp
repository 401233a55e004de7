// Forest configuration record, task enumerations and loss codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rf {

enum class TaskType : int32_t {
    CLASSIFICATION = 0,
    REGRESSION = 1,
    UNSUPERVISED = 2,
};

enum class UnsupervisedMode : int32_t {
    CLASSIFICATION_STYLE = 0,
    REGRESSION_STYLE = 1,
};

// Storage precision of the low-rank proximity store.
enum class QuantizationLevel : int32_t {
    FP32 = 0,
    FP16 = 1,
    INT8 = 2,
    NF4 = 3,
};

// Largest node count a tree may have: leaf ids are stored as int16.
constexpr int32_t kMaxNodeLimit = 32767;
// Cap of the derived maxnode default.
constexpr int32_t kMaxNodeDefaultCap = 32001;
// Largest category count of a categorical feature (bin codes are 8-bit).
constexpr int32_t kMaxCategories = 256;

struct RandomForestConfig {
    int32_t nsample = 1000;
    int32_t ntree = 100;
    int32_t mdim = 10;
    int32_t nclass = 2;
    int32_t maxcat = 10;
    int32_t mtry = 3;
    int32_t maxnode = 2001;
    int32_t minndsize = 1;
    int32_t ncsplit = 25;
    int32_t ncmax = 25;
    int32_t iseed = 12345;
    TaskType task_type = TaskType::CLASSIFICATION;
    bool compute_proximity = false;
    bool compute_importance = true;
    bool compute_local_importance = false;
    bool compute_proximity_importance = false;
    bool compute_leaf_assignments = false;
    bool use_rfgap = false;
    bool use_casewise = false;
    std::string variant = "standard";
    std::string importance_type = "local_imp";
    std::string importance_method = "local_imp";
    int32_t clique_M = -1;
    std::string device = "auto";
    bool use_gpu = false;
    bool use_qlora = false;
    int32_t quant_mode = static_cast<int32_t>(QuantizationLevel::FP16);
    int32_t rank = 100;
    int32_t power_iterations = 30;
    bool use_sparse = false;
    float sparsity_threshold = 1e-6f;
    int32_t batch_size = 0;
    bool use_histogram = true;
    int32_t n_bins = 256;
    int32_t nodesize = 5;
    float cutoff = 0.01f;
    bool use_unsupervised = false;
    int32_t n_real_samples = 0;
    float outlier_threshold = 2.0f;
    float synthetic_ratio = 1.0f;
    UnsupervisedMode unsupervised_mode = UnsupervisedMode::CLASSIFICATION_STYLE;
    int32_t loss_function = 0;
    // Reserved: copied with the record, never read, not stored.
    float reserved_f1 = 0.0f;
    bool reserved_b1 = false;
    float reserved_f2 = 0.0f;
    float reserved_f3 = 0.0f;
    int32_t n_threads_cpu = 0;

    RandomForestConfig();
};

// (int) sqrt(mdim), truncated toward zero.
int32_t default_mtry(int32_t mdim);

// min(2 * ceil(nsample / max(1, minndsize)) + 1, 32001), in 64-bit arithmetic.
int32_t default_maxnode(int32_t nsample, int32_t minndsize);

// The refusal of an mtry above the mdim features (0 asks for the default).
std::string mtry_above_features(int32_t mtry, int32_t mdim);

// Throws std::runtime_error (mtry_above_features) when mtry is above both
// mdim and a default record's mtry, which a default configuration keeps on
// fewer features (candidates are drawn with replacement).
void check_mtry(int32_t mtry, int32_t mdim);

// Loss name (any letter case) to loss code: 0 Gini, 3 MSE. Throws
// std::runtime_error for an unknown name or a name the task cannot use.
int32_t parse_loss_function(const std::string& name, TaskType task);

// Throws std::runtime_error unless the category table has mdim entries, each
// in 1 .. min(maxcat, 256). A count of 2 or less marks a numeric feature.
void check_category_counts(const std::vector<int32_t>& cat, int32_t mdim, int32_t maxcat);

// True when a category count marks a categorical feature.
inline bool is_categorical_count(int32_t count) { return count > 2; }

}  // namespace rf
