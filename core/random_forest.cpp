#include "random_forest.hpp"

#include <stdexcept>
#include <string>

#include "fit_common.hpp"
#include "fit_footprint.hpp"
#include "gpu_services.hpp"

namespace rf {

namespace {

// 64-bit product of non-negative counts (validated beforehand).
size_t count_product(int64_t a, int64_t b, int64_t c = 1) {
    return static_cast<size_t>(a * b * c);
}

void require_at_least(const char* name, int32_t value, int32_t low) {
    if (value < low) {
        throw std::runtime_error(std::string("Invalid configuration: ") + name +
                                 " must be at least " + std::to_string(low) + " (got " +
                                 std::to_string(value) + ")");
    }
}

// Rejects counts that would give negative or meaningless array sizes before
// anything is allocated. Leaf ids are stored as int16, so maxnode is capped.
void validate_counts(const RandomForestConfig& c) {
    require_at_least("nsample (rows)", c.nsample, 1);
    require_at_least("mdim (features)", c.mdim, 1);
    require_at_least("ntree", c.ntree, 1);
    require_at_least("nclass", c.nclass, 1);
    require_at_least("maxcat", c.maxcat, 1);
    require_at_least("maxnode", c.maxnode, 1);
    if (c.maxnode > kMaxNodeLimit) {
        throw std::runtime_error("Invalid configuration: maxnode " + std::to_string(c.maxnode) +
                                 " exceeds " + std::to_string(kMaxNodeLimit) +
                                 " (leaf ids are 16-bit)");
    }
}

template <typename T>
void fill_zero(std::vector<T>& v, size_t n) {
    v.assign(n, T(0));
}

}  // namespace

RandomForest::RandomForest(const RandomForestConfig& config) : config_(config) {
    init_model_arrays();
}

RandomForest::~RandomForest() {
    progress_callback_ = nullptr;
    delete lowrank_proximity_;
    lowrank_proximity_ = nullptr;
    if (gpu_histogram_ != nullptr) {
        cuda::destroy_gpu_histogram(gpu_histogram_);
        gpu_histogram_ = nullptr;
    }
}

void RandomForest::init_model_arrays() {
    validate_counts(config_);
    require_fit_memory(config_, is_sparse_ || config_.use_sparse);
    node_arrays_changed();
    const int64_t n = config_.nsample;
    const int64_t m = config_.mdim;
    const int64_t T = config_.ntree;
    const int64_t N = config_.maxnode;
    const int64_t K = config_.nclass;
    const int64_t C = config_.maxcat;

    fill_zero(tnodewt_, count_product(T, N));
    fill_zero(nodepred_, count_product(T, N));
    fill_zero(xbestsplit_, count_product(T, N));
    fill_zero(nodestatus_, count_product(T, N));
    fill_zero(bestvar_, count_product(T, N));
    fill_zero(treemap_, count_product(T, N, 2));
    fill_zero(catgoleft_, count_product(T, N, C));
    fill_zero(nodeclass_, count_product(T, N));
    fill_zero(tree_node_counts_, count_product(T, 1));
    fill_zero(oob_votes_, count_product(n, K));
    fill_zero(oob_counts_, count_product(n, 1));
    cat_.assign(count_product(m, 1), 1);
    // GPU fits order the rows on the device, a histogram fit reads only its
    // bins and a CSR fit neither: the presort is for exact dense CPU fits
    // (which size it themselves too).
    const bool csr_fit = is_sparse_ || config_.use_sparse;
    if (!config_.use_gpu && !config_.use_histogram && !csr_fit) {
        fill_zero(presort_ties_, count_product(n, m));
        fill_zero(presorted_index_, count_product(n, m));
    }
    allocate_work_arrays();
    // An unsupervised fit sizes the matrix for its real and synthetic rows
    // when it comes here again; one for the real rows alone would only cost
    // memory.
    const bool before_unsupervised_fit =
        config_.task_type == TaskType::UNSUPERVISED && config_.n_real_samples == 0;
    if (config_.compute_proximity && !config_.use_qlora && !before_unsupervised_fit) {
        fit_detail::require_proximity_memory(config_, n);
        fill_zero(proximity_, count_product(n, n));
    }
    if (config_.compute_importance) {
        fill_zero(importance_, count_product(m, 1));
        fill_zero(sample_importance_, count_product(n, 1));
        if (config_.compute_local_importance) fill_zero(local_importance_, count_product(n, m));
        fill_zero(avimp_, count_product(m, 1));
        fill_zero(sqsd_, count_product(m, 1));
    }
    if (config_.compute_proximity_importance) {
        fill_zero(proximity_importance_, count_product(n, m));
    }
}

void RandomForest::allocate_work_arrays() {
    validate_counts(config_);
    // Sparse fits start here: whatever prediction packed is about to be regrown.
    node_arrays_changed();
    const int64_t n = config_.nsample;
    const int64_t N = config_.maxnode;
    const int64_t K = config_.nclass;
    const int64_t C = config_.maxcat;

    fill_zero(win_, count_product(n, 1));
    fill_zero(nin_, count_product(n, 1));
    fill_zero(jinbag_, count_product(n, 1));
    fill_zero(joob_, count_product(n, 1));
    // No step of a fit reads the last tree's in-bag order: a dense fit builds
    // it only on request (build_last_inbag_index), and a CSR fit has none.
    if (is_sparse_) std::vector<int32_t>().swap(inbag_sorted_index_);
    fill_zero(spare_n1_, count_product(n, 1));
    fill_zero(spare_cat1_, count_product(C, 1));
    fill_zero(spare_cat2_, count_product(C, 1));
    fill_zero(ndstart_, count_product(N, 1));
    fill_zero(ndend_, count_product(N, 1));
    fill_zero(spare_n2_, count_product(n, 1));
    fill_zero(spare_cat3_, count_product(C, 1));
    fill_zero(spare_cat4_, count_product(C, 1));
    fill_zero(spare_catf_, count_product(C, 1));
    fill_zero(classpop_, count_product(N, K));
    fill_zero(spare_class1_, count_product(K, 1));
    fill_zero(spare_class2_, count_product(K, 1));
    fill_zero(spare_catclass_, count_product(C, K));
    fill_zero(spare_class3_, count_product(K, 1));
    fill_zero(spare_class4_, count_product(K, 1));
    fill_zero(jtr_, count_product(n, 1));
    fill_zero(nodextr_, count_product(n, 1));
}

}  // namespace rf
