// Fits on a CSR matrix: the CPU grows the trees one by one through the CSR
// builder (the forest is marked sparse); the GPU path hands the whole forest
// to the sparse trainer in one call.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fit_common.hpp"
#include "gpu_services.hpp"
#include "index_draw.hpp"
#include "interrupt.hpp"
#include "mt_state.hpp"
#include "node_arrays.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "sparse_train_config.hpp"
#include "team_threads.hpp"
#include "tree_builder.hpp"
#include "unsupervised.hpp"

namespace rf {

namespace {

using fit_detail::data_or_null;

constexpr const char* kSparseClassificationFit = "fit_sparse_classification";
constexpr const char* kSparseRegressionFit = "fit_sparse_regression";
constexpr const char* kSparseUnsupervisedFit = "fit_sparse_unsupervised";

void require_valid_csr(const SparseMatrixCSR& X, const char* fit) {
    const char* problem = csr_validation_error(X);
    if (problem[0] != '\0') throw std::runtime_error(std::string(fit) + ": " + problem);
}

// Copies the matrix into the forest and takes the counts from it. A forest
// built for another shape gets its arrays sized again, so no per-sample or
// per-feature array is shorter than the matrix.
void take_sparse_matrix(RandomForest& f, const SparseMatrixCSR& X, const char* fit) {
    require_valid_csr(X, fit);
    f.x_train_sparse_ = X;
    f.x_train_sparse_columns_.reset();  // made afresh before the first tree
    // Cell lookups stop at the first larger column, so rows must ascend.
    if (!f.x_train_sparse_.is_canonical()) f.x_train_sparse_.canonicalize();
    f.is_sparse_ = true;
    const bool reshaped = f.config_.nsample != X.n_rows || f.config_.mdim != X.n_cols;
    f.config_.nsample = X.n_rows;
    f.config_.mdim = X.n_cols;
    fit_detail::require_trainable(f.config_, fit);
    if (reshaped) f.init_model_arrays();
}

void copy_weights(RandomForest& f, const float* sample_weights) {
    const size_t n = static_cast<size_t>(f.config_.nsample);
    f.weights_.assign(n, 1.0f);
    if (sample_weights != nullptr) {
        f.sample_weights_.assign(sample_weights, sample_weights + n);
    } else {
        f.sample_weights_.clear();
    }
}

// No step of a CSR fit reads the presort, so it is not kept (n x m cells
// would bound the widest matrix a fit can take). A feature table left empty
// becomes all numeric.
void prepare_sparse_arrays(RandomForest& f) {
    std::vector<int32_t>().swap(f.presort_ties_);
    std::vector<int32_t>().swap(f.presorted_index_);
    f.presort_ready_ = false;
    if (f.cat_.empty()) f.cat_.assign(static_cast<size_t>(f.config_.mdim), 1);
    check_category_counts(f.cat_, f.config_.mdim, f.config_.maxcat);
}

// The CSR device grower and its walks split every column by threshold: the
// forest takes its columns as numeric, so that every later walk (prediction,
// a loaded model's) reads them as the device grew them.
void take_columns_as_numeric(RandomForest& f) {
    const auto categorical = [](int32_t c) { return is_categorical_count(c); };
    if (std::none_of(f.cat_.begin(), f.cat_.end(), categorical)) return;
    std::fill(f.cat_.begin(), f.cat_.end(), 1);
    std::fprintf(stderr,
                 "GPU training on sparse input splits every column by threshold: its "
                 "categorical columns are taken as numeric\n");
}

// The proximity of a CSR device fit, batch by batch from the trainer's
// in-bag counts and terminal nodes, by the routes of the dense device fits:
// the standard update, the RF-GAP per-tree data that finalisation turns
// into proximities, or the low-rank store. The store covers the real rows
// of an unsupervised fit, as the dense device fits' store does. `nodes` are
// the trainer's node buffers of the whole forest (node status and counts
// filled batch by batch).
class CsrDeviceProximity {
public:
    CsrDeviceProximity(RandomForest& f, const NodeArraysView& nodes) : f_(f), nodes_(nodes) {
        const RandomForestConfig& c = f.config_;
        // A refit starts its proximity afresh.
        std::vector<double>().swap(f.proximity_);
        f.rfgap_nin_.clear();
        f.rfgap_nodextr_.clear();
        delete f.lowrank_proximity_;
        f.lowrank_proximity_ = nullptr;
        f.proximity_final_ = false;
        if (!c.compute_proximity) return;
        const size_t n = static_cast<size_t>(c.nsample);
        if (c.use_rfgap) {
            route_ = Route::rfgap;
        } else if (c.use_qlora) {
            route_ = Route::lowrank;
        } else {
            route_ = Route::standard;
            f.proximity_.assign(n * n, 0.0);
            oob_trees_.assign(n, 0);
        }
    }

    cuda::SparseBatchRowsSink sink() {
        if (route_ == Route::none) return {};
        return [this](const cuda::SparseBatchRows& b) { add(b); };
    }

    // Under case weights the trainer's OOB counts are rounded weights; the
    // matrix is finished with the number of trees in which each row is out
    // of bag, as the CPU engine finishes its own.
    void finish() {
        if (route_ != Route::standard) return;
        const int32_t n = f_.config_.nsample;
        std::vector<double> finished(f_.proximity_.size(), 0.0);
        finish_proximity(n, oob_trees_.data(), f_.proximity_.data(), finished.data());
        f_.proximity_.swap(finished);
        f_.proximity_final_ = true;
    }

private:
    enum class Route { none, standard, rfgap, lowrank };

    void add(const cuda::SparseBatchRows& b) {
        const NodeArraysView batch_nodes = nodes_.tree(b.first_tree);
        if (route_ == Route::rfgap) {
            fit_detail::record_rfgap_batch(f_, b.first_tree, b.trees, b.nin, b.nodextr);
        } else if (route_ == Route::lowrank) {
            cuda::LowRankBatch batch;
            batch.trees = b.trees;
            batch.nsample = b.n;
            batch.maxnode = f_.config_.maxnode;
            batch.nodestatus = batch_nodes.nodestatus;
            batch.node_counts = batch_nodes.node_counts;
            batch.nodextr = b.nodextr;
            batch.nin = b.nin;
            batch.lowrank_out = &f_.lowrank_proximity_;
            batch.draw_factors = false;  // finish_forest_proximity draws them
            cuda::lowrank_accumulate_batch(batch, b.options);
        } else {
            update_proximity_batch(batch_nodes, b.nodextr, b.nin, b.trees, b.n,
                                   f_.proximity_.data(), b.options.use_casewise);
            const size_t cells = static_cast<size_t>(b.trees) * static_cast<size_t>(b.n);
            for (size_t e = 0; e < cells; ++e)
                if (b.nin[e] == 0) oob_trees_[e % static_cast<size_t>(b.n)] += 1;
        }
    }

    RandomForest& f_;
    NodeArraysView nodes_;
    Route route_ = Route::none;
    std::vector<int32_t> oob_trees_;
};

// The trainer's call record, read from the forest's configuration once.
SparseTrainConfig sparse_train_config(const RandomForestConfig& c, int32_t task) {
    SparseTrainConfig sc;
    sc.n_samples = c.nsample;
    sc.n_features = c.mdim;
    sc.nclass = task == 0 ? c.nclass : (task == 1 ? 1 : 2);
    sc.n_trees = c.ntree;
    sc.mtry = c.mtry;
    sc.maxnode = c.maxnode;
    sc.min_node_size = c.minndsize;
    sc.rank = c.rank;
    sc.quant_mode = c.quant_mode;
    sc.power_iterations = c.power_iterations;
    sc.max_depth = 100;
    sc.task_type = task;
    sc.compute_importance = c.compute_importance;
    sc.compute_local_importance = c.compute_local_importance;
    sc.compute_proximity = c.compute_proximity;
    sc.compute_proximity_importance = c.compute_proximity_importance;
    sc.compute_leaf_assignments = c.compute_leaf_assignments;
    sc.use_casewise = c.use_casewise;
    sc.use_qlora = c.use_qlora;
    sc.seed = c.iseed;
    sc.use_histogram = c.use_histogram;
    sc.n_bins = c.n_bins;
    sc.batch_size = c.batch_size;
    sc.n_real_samples = task == 2 ? c.n_real_samples : 0;
    return sc;
}

// What the trainer fills for the whole forest; it replaces the forest's own
// arrays only once the trainer has succeeded.
struct SparseForestResults {
    std::vector<int32_t> nodestatus, bestvar, nodeclass, treemap, node_counts;
    std::vector<float> xbestsplit;
    std::vector<float> importance, sample_importance, local_importance;
    std::vector<float> proximity_importance, feature_proximity_importance;
    std::vector<int16_t> leaf_ids;
    std::vector<int32_t> nin_all;

    // The node buffers as one record (trees of maxnode slots; no go-left
    // table: the CSR trainer splits every feature numerically).
    NodeArrays nodes(int32_t maxnode) {
        return NodeArrays{treemap.data(), nodestatus.data(), xbestsplit.data(), bestvar.data(),
                          nodeclass.data(), nullptr, node_counts.data(), maxnode};
    }
};

// Leaf assignments and the in-bag counts behind the out-of-bag lists hold
// ntree x nsample entries; a size beyond what a vector holds is refused.
void size_leaf_results(int64_t cells, SparseForestResults& r) {
    if (cells < 0) {
        throw std::runtime_error("Cannot allocate leaf assignments: size " +
                                 std::to_string(static_cast<uint64_t>(cells)) +
                                 " exceeds max_size() 9223372036854775807");
    }
    if (static_cast<uint64_t>(cells) > 4611686018427387903ull) {
        throw std::runtime_error("Cannot allocate nin_all: size " +
                                 std::to_string(static_cast<uint64_t>(cells)) +
                                 " exceeds max_size() 4611686018427387903");
    }
    r.leaf_ids.assign(static_cast<size_t>(cells), 0);
    r.nin_all.assign(static_cast<size_t>(cells), 0);
}

void size_sparse_results(const RandomForestConfig& c, SparseForestResults& r) {
    const int64_t n = c.nsample;
    const int64_t mdim = c.mdim;
    const int64_t ntree = c.ntree;
    const size_t cells = static_cast<size_t>(ntree) * static_cast<size_t>(c.maxnode);
    for (auto* v : {&r.nodestatus, &r.bestvar, &r.nodeclass}) v->assign(cells, 0);
    r.xbestsplit.assign(cells, 0.0f);
    r.treemap.assign(2 * cells, 0);
    r.node_counts.assign(static_cast<size_t>(ntree), 0);
    r.importance.assign(static_cast<size_t>(mdim), 0.0f);
    if (c.compute_local_importance) {
        r.sample_importance.assign(static_cast<size_t>(n), 0.0f);
        r.local_importance.assign(static_cast<size_t>(n * mdim), 0.0f);
    }
    if (c.compute_proximity_importance) {
        r.proximity_importance.assign(static_cast<size_t>(n * mdim), 0.0f);
        r.feature_proximity_importance.assign(static_cast<size_t>(mdim), 0.0f);
    }
    if (c.compute_leaf_assignments) size_leaf_results(ntree * n, r);
}

// The trainer's call; returns its status code (0 on success).
int32_t call_sparse_trainer(RandomForest& f, const SparseTrainConfig& sc, const int32_t* labels,
                            const float* y_regression, SparseForestResults& r,
                            const cuda::SparseBatchRowsSink& batch_rows) {
    const bool regression = sc.task_type == 1;
    const NodeArrays nodes = r.nodes(sc.maxnode);
    // The trainer reports after every batch: the place to honour a stop.
    ProgressCallback progress = [&f](int32_t done, int32_t total) {
        check_interrupt();
        if (f.progress_callback_) f.progress_callback_(done, total);
        cuda::reselect_library_device();
    };
    return cuda::fit_sparse_gpu(
        f.x_train_sparse_, labels, y_regression, &sc, nodes.nodestatus, nodes.bestvar,
        nodes.xbestsplit, nodes.treemap, nodes.nodeclass, nodes.node_counts,
        regression ? nullptr : f.oob_votes_.data(), f.oob_counts_.data(),
        regression ? f.oob_regression_sums_.data() : nullptr,
        regression ? f.nodepred_.data() : nullptr, nullptr, nullptr, r.importance.data(),
        data_or_null(r.sample_importance), data_or_null(r.local_importance),
        data_or_null(r.proximity_importance), data_or_null(r.feature_proximity_importance),
        data_or_null(r.leaf_ids), data_or_null(r.nin_all), progress,
        data_or_null(f.sample_weights_), batch_rows);
}

// The trees each sample is out of bag in, from the trainer's in-bag counts.
void record_oob_tree_lists(RandomForest& f, const std::vector<int32_t>& nin_all) {
    const int64_t n = f.config_.nsample;
    f.oob_trees_.assign(static_cast<size_t>(n), {});
    for (int64_t t = 0; t < f.config_.ntree; ++t)
        for (int64_t i = 0; i < n; ++i)
            if (nin_all[t * n + i] == 0) f.oob_trees_[i].push_back(static_cast<int32_t>(t));
}

// The trainer's buffers replace the forest's node arrays and results.
void keep_sparse_results(RandomForest& f, SparseForestResults& r) {
    const RandomForestConfig& c = f.config_;
    f.nodestatus_ = std::move(r.nodestatus);
    f.bestvar_ = std::move(r.bestvar);
    f.xbestsplit_ = std::move(r.xbestsplit);
    f.treemap_ = std::move(r.treemap);
    f.nodeclass_ = std::move(r.nodeclass);
    f.tree_node_counts_ = std::move(r.node_counts);
    if (c.compute_importance) {
        f.importance_ = std::move(r.importance);
        if (c.compute_local_importance) {
            f.sample_importance_ = std::move(r.sample_importance);
            f.local_importance_ = std::move(r.local_importance);
        }
    }
    if (c.compute_proximity_importance) f.proximity_importance_ = std::move(r.proximity_importance);
    if (c.compute_leaf_assignments && !r.leaf_ids.empty()) {
        f.leaf_assignments_ = std::move(r.leaf_ids);
        if (!r.nin_all.empty()) record_oob_tree_lists(f, r.nin_all);
    }
}

// One call of the GPU sparse trainer for the whole forest; the trainer's
// buffers then replace the forest's node arrays and results.
void train_sparse_on_gpu(RandomForest& f, int32_t task, const int32_t* labels,
                         const float* y_regression, const char* failure_text) {
    const RandomForestConfig& c = f.config_;
    cuda::ensure_cuda_context();
    take_columns_as_numeric(f);
    const SparseTrainConfig sc = sparse_train_config(c, task);

    SparseForestResults results;
    size_sparse_results(c, results);
    if (task != 1) {
        const size_t n = static_cast<size_t>(c.nsample);
        f.oob_votes_.assign(n * static_cast<size_t>(sc.nclass), 0.0f);
        f.oob_counts_.assign(n, 0);
    }

    CsrDeviceProximity proximity(f, read_only(results.nodes(c.maxnode)));
    const int32_t code =
        call_sparse_trainer(f, sc, labels, y_regression, results, proximity.sink());
    if (code != 0) {
        const std::string step = cuda::sparse_training_failed_step();
        std::string what =
            failure_text + std::to_string(code) + (step.empty() ? "" : " (" + step + ")");
        // A fault the device holds is named beside the step that met it.
        try {
            cuda::end_gpu_operation();
        } catch (const std::runtime_error& fault) {
            what += ": " + std::string(fault.what());
        }
        throw std::runtime_error(what);
    }
    proximity.finish();
    keep_sparse_results(f, results);
}

void grow_sparse_on_cpu(RandomForest& f) {
    fit_detail::clear_qlora_for_cpu(f.config_);
    fit_detail::allocate_leaf_assignments(f, f.config_.nsample, "leaf_assignments_");
    fit_detail::grow_trees(f);
}

struct CsrEntry {
    int32_t column;
    float value;
};

// Ascending column, then ascending value with NaN last (a total order, so
// the sort stays well defined whatever the values).
bool entry_less(const CsrEntry& a, const CsrEntry& b) {
    if (a.column != b.column) return a.column < b.column;
    if (std::isnan(a.value)) return false;
    if (std::isnan(b.value)) return true;
    return a.value < b.value;
}

}  // namespace

SparseMatrixCSR append_synthetic_sparse_rows(const SparseMatrixCSR& X, int32_t s, int32_t iseed) {
    const int32_t n = X.n_rows;
    const int32_t m = X.n_cols;
    if (n < 1 || m < 1 || s < 0) throw std::runtime_error("append_synthetic_sparse_rows: empty matrix");

    int32_t threads = 1;
#pragma omp parallel num_threads(team_threads())
    {
#pragma omp single
        threads = omp_get_num_threads();
    }
    struct Drawn {
        int32_t row;
        int32_t column;
        float value;
    };
    std::vector<std::vector<Drawn>> lists(static_cast<size_t>(threads));

#pragma omp parallel for schedule(static) num_threads(threads)
    for (int32_t r = 0; r < s; ++r) {
        std::vector<Drawn>& out = lists[static_cast<size_t>(omp_get_thread_num())];
        MtState g(fit_detail::stride_seed(r, iseed));
        for (int32_t c = 0; c < m; ++c) {
            const float v = X.csr_value_at(mt_remainder_index(g, n), c);
            // NaN compares unequal to 0, so it is kept as a stored value.
            if (v != 0.0f) out.push_back({n + r, c, v});
        }
    }

    const size_t rows = static_cast<size_t>(n) + static_cast<size_t>(s);
    std::vector<int64_t> counts(rows, 0);
    for (int32_t r = 0; r < n; ++r) counts[r] = X.indptr[r + 1] - X.indptr[r];
    for (const auto& list : lists) {
        for (const Drawn& e : list) ++counts[static_cast<size_t>(e.row)];
    }
    std::vector<int64_t> offsets(rows + 1, 0);
    for (size_t r = 0; r < rows; ++r) offsets[r + 1] = offsets[r] + counts[r];
    const int64_t nnz = offsets[rows];
    if (nnz > 2147483647) {
        throw std::runtime_error(
            "fit_sparse_unsupervised: the real and synthetic rows hold more than 2147483647 "
            "stored values");
    }

    std::vector<CsrEntry> entries(static_cast<size_t>(nnz));
    std::vector<int64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t p = X.indptr[r]; p < X.indptr[r + 1]; ++p) {
            entries[static_cast<size_t>(cursor[r]++)] = {X.indices[p], X.data[p]};
        }
    }
    for (const auto& list : lists) {
        for (const Drawn& e : list) {
            entries[static_cast<size_t>(cursor[static_cast<size_t>(e.row)]++)] = {e.column,
                                                                                e.value};
        }
    }
    for (size_t r = 0; r < rows; ++r) {
        std::stable_sort(entries.begin() + offsets[r], entries.begin() + offsets[r + 1],
                         entry_less);
    }

    SparseMatrixCSR out;
    out.n_rows = static_cast<int32_t>(rows);
    out.n_cols = m;
    out.nnz = static_cast<int32_t>(nnz);
    out.indptr.resize(rows + 1);
    for (size_t r = 0; r <= rows; ++r) out.indptr[r] = static_cast<int32_t>(offsets[r]);
    out.indices.resize(static_cast<size_t>(nnz));
    out.data.resize(static_cast<size_t>(nnz));
    for (size_t p = 0; p < entries.size(); ++p) {
        out.indices[p] = entries[p].column;
        out.data[p] = entries[p].value;
    }
    return out;
}

void RandomForest::fit_sparse_classification(const SparseMatrixCSR& X, const int32_t* y,
                                             const float* sample_weights) {
    FitEntry entry(*this);
    using namespace fit_detail;
    require_pointer(y, "labels", kSparseClassificationFit);
    take_sparse_matrix(*this, X, kSparseClassificationFit);
    choose_device(config_, true);

    y_train_classification_.assign(y, y + config_.nsample);
    copy_weights(*this, sample_weights);
    encode_labels(y);
    allocate_work_arrays();
    prepare_sparse_arrays(*this);
    // The CSR tree kernel's class tables hold kGpuMaxClasses classes; other
    // class counts train on the CPU, as dense fits do, so that none is dropped.
    keep_class_count_on_device(config_);
    require_proximity_memory(config_, config_.nsample);

    if (config_.use_gpu) {
        train_sparse_on_gpu(*this, 0, cl_.data(), nullptr,
                            "GPU sparse training failed with error code: ");
    } else {
        grow_sparse_on_cpu(*this);
    }
    compute_classification_error();
    compute_oob_predictions();
    finalize_training();
}

void RandomForest::fit_sparse_classification(const SparseMatrixCSR& X, const int32_t* y,
                                             size_t y_len, const float* sample_weights,
                                             size_t w_len) {
    FitEntry entry(*this);
    using namespace fit_detail;
    require_valid_csr(X, kSparseClassificationFit);
    require_length(y_len, X.n_rows, "labels", kSparseClassificationFit);
    require_weights_length(sample_weights, w_len, X.n_rows, kSparseClassificationFit);
    fit_sparse_classification(X, y, w_len > 0 ? sample_weights : nullptr);
}

void RandomForest::fit_sparse_regression(const SparseMatrixCSR& X, const float* y,
                                         const float* sample_weights) {
    FitEntry entry(*this);
    using namespace fit_detail;
    require_valid_csr(X, kSparseRegressionFit);
    require_pointer(y, "targets", kSparseRegressionFit);
    check_regression_targets(y, X.n_rows);
    take_sparse_matrix(*this, X, kSparseRegressionFit);
    choose_device(config_, true);

    const size_t n = static_cast<size_t>(config_.nsample);
    config_.nclass = 1;
    y_train_regression_.assign(y, y + n);
    copy_weights(*this, sample_weights);
    if (config_.mtry == 0) config_.mtry = config_.mdim > 5 ? config_.mdim / 3 : 1;
    oob_predictions_regression_.assign(n, 0.0f);
    oob_regression_sums_.assign(n, 0.0);
    allocate_work_arrays();
    size_class_arrays(*this);
    prepare_sparse_arrays(*this);
    if (!config_.use_gpu) require_proximity_memory(config_, config_.nsample);

    if (config_.use_gpu) {
        std::vector<int32_t> scaled(n);
        for (size_t i = 0; i < n; ++i) scaled[i] = scale_regression_target(y[i]);
        train_sparse_on_gpu(*this, 1, scaled.data(), y,
                            "GPU sparse regression training failed with error code: ");
    } else {
        grow_sparse_on_cpu(*this);
    }
    finalize_training();
}

void RandomForest::fit_sparse_regression(const SparseMatrixCSR& X, const float* y, size_t y_len,
                                         const float* sample_weights, size_t w_len) {
    FitEntry entry(*this);
    using namespace fit_detail;
    require_valid_csr(X, kSparseRegressionFit);
    require_length(y_len, X.n_rows, "targets", kSparseRegressionFit);
    require_weights_length(sample_weights, w_len, X.n_rows, kSparseRegressionFit);
    fit_sparse_regression(X, y, w_len > 0 ? sample_weights : nullptr);
}

void RandomForest::fit_sparse_unsupervised(const SparseMatrixCSR& X) {
    FitEntry entry(*this);
    using namespace fit_detail;
    if (X.n_rows < 1) {
        throw std::runtime_error(std::string(kSparseUnsupervisedFit) +
                                 ": no real rows; at least one real row is needed");
    }
    require_valid_csr(X, kSparseUnsupervisedFit);
    const int32_t n = X.n_rows;
    const int32_t m = X.n_cols;
    const int32_t s = synthetic_row_count(n, config_.synthetic_ratio);
    RandomForestConfig shape = config_;
    shape.nsample = n;
    shape.mdim = m;
    require_trainable(shape, kSparseUnsupervisedFit);
    choose_device(config_, true);
    if (!config_.use_gpu) require_proximity_memory(config_, int64_t{n} + s);

    is_sparse_ = true;
    x_train_sparse_columns_.reset();  // made afresh before the first tree
    n_synthetic_ = s;
    n_total_ = n + s;
    if (X.is_canonical()) {
        x_train_sparse_ = append_synthetic_sparse_rows(X, s, config_.iseed);
    } else {
        // Cell lookups stop at the first larger column, so rows must ascend.
        SparseMatrixCSR sorted = X;
        sorted.canonicalize();
        x_train_sparse_ = append_synthetic_sparse_rows(sorted, s, config_.iseed);
    }

    const size_t total = static_cast<size_t>(n) + static_cast<size_t>(s);
    y_train_unsupervised_.assign(total, 0);
    std::fill(y_train_unsupervised_.begin(), y_train_unsupervised_.begin() + n, 1);
    weights_.assign(total, 1.0f);
    config_.n_real_samples = n;
    config_.nsample = n + s;
    config_.nclass = 2;
    config_.mdim = m;
    config_.maxnode = default_maxnode(n + s, config_.minndsize);
    sample_weights_.clear();

    setup_unsupervised();
    init_model_arrays();
    prepare_sparse_arrays(*this);

    if (config_.use_gpu) {
        train_sparse_on_gpu(*this, 2, y_train_unsupervised_.data(), nullptr,
                            "GPU sparse unsupervised training failed with error code: ");
    } else {
        grow_sparse_on_cpu(*this);
    }
    compute_classification_error();
    finalize_training();
    // No proximity grouping for CSR input; nsample stays n + s.
}

}  // namespace rf
