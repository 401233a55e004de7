// Host side of GPU training: cuts the forest into batches of trees, hands
// each batch's slices to the batch grower and records what the CPU parts
// need afterwards (OOB-tree lists, RF-GAP per-tree data, progress).
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fit_common.hpp"
#include "gpu_grower_seam.hpp"
#include "gpu_services.hpp"
#include "interrupt.hpp"
#include "random_forest.hpp"
#include "run_options.hpp"

namespace rf {

namespace {

GpuBatchGrower& installed_grower() {
    static GpuBatchGrower grower;
    return grower;
}

template <typename T>
T* data_or_null(std::vector<T>& v) {
    return v.empty() ? nullptr : v.data();
}

// Terminal nodes of the in-bag samples of every tree, by a host descent of
// the training rows. Rows the host does not hold (the synthetic rows of an
// unsupervised GPU fit are built on the device) keep the node the grower
// reported.
void fill_rfgap_inbag_nodes(RandomForest& f) {
    const RandomForestConfig& c = f.config_;
    const int64_t m = c.mdim;
    const int64_t N = c.maxnode;
    const int64_t C = c.maxcat;
    const bool unsupervised_rows =
        c.task_type == TaskType::UNSUPERVISED && !f.x_train_unsupervised_.empty();
    const std::vector<float>& x = unsupervised_rows ? f.x_train_unsupervised_ : f.x_train_;
    const int64_t host_rows = m > 0 ? static_cast<int64_t>(x.size()) / m : 0;
    const int64_t rows = std::min<int64_t>(host_rows, c.nsample);
    const int64_t T = std::min<int64_t>(c.ntree, static_cast<int64_t>(f.rfgap_nin_.size()));

#pragma omp parallel for schedule(static)
    for (int64_t t = 0; t < T; ++t) {
        const std::vector<int32_t>& nin = f.rfgap_nin_[t];
        std::vector<int32_t>& leaf = f.rfgap_nodextr_[t];
        const int64_t limit =
            std::min({rows, static_cast<int64_t>(nin.size()), static_cast<int64_t>(leaf.size())});
        for (int64_t i = 0; i < limit; ++i) {
            if (nin[i] <= 0) continue;
            leaf[i] = f.find_terminal_node(x.data() + i * m, f.nodestatus_.data() + t * N,
                                           f.bestvar_.data() + t * N,
                                           f.xbestsplit_.data() + t * N,
                                           f.treemap_.data() + t * N * 2,
                                           f.catgoleft_.data() + t * N * C);
        }
    }
}

}  // namespace

GpuBatchGrower set_gpu_batch_grower(GpuBatchGrower grower) {
    GpuBatchGrower previous = std::move(installed_grower());
    installed_grower() = std::move(grower);
    return previous;
}

void grow_gpu_batch(const GpuBatchCall& call) {
    if (installed_grower()) {
        installed_grower()(call);
        return;
    }
    cuda::grow_tree_batch(call);
}

void RandomForest::fit_batch_gpu(const float* X, const void* labels, const float* weights,
                                 int32_t batch_size) {
    using namespace fit_detail;
    require_trainable(config_, "fit_batch_gpu");
    require_pointer(X, "X", "fit_batch_gpu");
    require_pointer(labels, "labels", "fit_batch_gpu");
    if (batch_size < 1) {
        throw std::runtime_error("fit_batch_gpu: batch size must be at least 1 (got " +
                                 std::to_string(batch_size) + ")");
    }
    const RandomForestConfig& c = config_;
    const int64_t n = c.nsample;
    const int64_t m = c.mdim;
    const int64_t T = c.ntree;
    const int64_t N = c.maxnode;
    const int64_t C = c.maxcat;
    const bool regression = c.task_type == TaskType::REGRESSION;

    if (c.use_gpu) {
        cuda::ensure_cuda_context();
        require_room_for_importance(c);
    }
    allocate_leaf_assignments(*this, n, "leaf_assignments_");
    const bool leaves_held =
        c.compute_leaf_assignments && static_cast<int64_t>(leaf_assignments_.size()) >= T * n;

    const bool bins_ready = binned_data_ != nullptr && binned_data_->ready;
    run_options.use_histogram =
        c.use_histogram && (c.use_gpu || (bins_ready && gpu_histogram_ == nullptr));

    // Histogram hand-over; the tables are the same for every batch.
    GpuBatchBins bins;
    std::vector<float> edges;
    std::vector<int32_t> bin_counts;
    if (bins_ready) {
        bins.codes = binned_data_->bins.data();
        if (c.use_histogram) {
            edges.assign(static_cast<size_t>(m) * kBinEdges, 0.0f);
            bin_counts.assign(static_cast<size_t>(m), 0);
            const int64_t features =
                std::min<int64_t>(m, static_cast<int64_t>(binned_data_->features.size()));
            for (int64_t f = 0; f < features; ++f) {
                const FeatureBins& fb = binned_data_->features[f];
                std::copy(fb.edges, fb.edges + kBinEdges, edges.begin() + f * kBinEdges);
                bin_counts[f] = std::min(fb.n_bins, kMaxBins);
            }
            bins.edges = edges.data();
            bins.counts = bin_counts.data();
            bins.use_binning = true;
        }
    } else {
        bins.use_binning = c.use_histogram && c.use_gpu;
    }
    bins.n_bins = c.n_bins;

    const bool prox_rfgap = c.compute_proximity && c.use_rfgap;
    // The rows' device layouts, made by the first batch for all of them.
    GpuFitLayouts layouts;
    const int64_t B = batch_size;
    for (int64_t b = 0; b < T; b += B) {
        check_interrupt();
        const int64_t d = std::min(b + B, T) - b;

        // The device grower keeps its in-bag lists and sorted order on the
        // device: the host holds only the terminal nodes it hands back. The
        // forest's CPU work arrays keep their one-tree size.
        nodextr_.resize(static_cast<size_t>(n * d));

        std::vector<int32_t> seeds(static_cast<size_t>(d));
        for (int64_t k = 0; k < d; ++k) seeds[k] = tree_seed(c.iseed, b + k);
        std::vector<int32_t> nin(static_cast<size_t>(n * d), 0);

        run_options.use_casewise = c.use_casewise;
        if (b == 0) {
            // Fixed for the whole fit: later batches keep what the first saw.
            run_options.quant_mode = c.quant_mode;
            run_options.rank = c.rank;
            run_options.compute_local_importance = c.compute_local_importance ? 1 : 0;
            run_options.use_rfgap = c.use_rfgap;
            run_options.iprox = (c.compute_proximity && !c.use_rfgap) ? 1 : 0;
            run_options.use_qlora = c.compute_proximity ? c.use_qlora : false;
        }

        double* proximity_all = nullptr;
        cuda::LowRankProximity** lowrank = nullptr;
        if (c.compute_proximity && !c.use_rfgap) {
            if (c.use_gpu && c.use_qlora) {
                lowrank = &lowrank_proximity_;
            } else if (!c.use_qlora) {
                if (proximity_.empty()) proximity_.assign(static_cast<size_t>(n * n), 0.0);
                proximity_all = proximity_.data();
            }
        }

        GpuBatchCall call;
        call.data = {X,
                     weights,
                     labels,
                     static_cast<int32_t>(c.task_type),
                     data_or_null(cat_),
                     data_or_null(presort_ties_),
                     regression ? data_or_null(y_train_regression_) : nullptr,
                     data_or_null(sample_weights_)};
        call.shape = {static_cast<int32_t>(d), c.mdim,   c.nsample, c.nclass, c.maxnode,
                      c.minndsize,            c.mtry,   c.maxcat,  c.ncsplit, c.ncmax,
                      seeds.data(),           static_cast<int32_t>(b), c.iseed};
        call.nodes = {tnodewt_.data() + b * N,
                      xbestsplit_.data() + b * N,
                      nodestatus_.data() + b * N,
                      bestvar_.data() + b * N,
                      treemap_.data() + b * N * 2,
                      catgoleft_.data() + b * N * C,
                      nodeclass_.data() + b * N,
                      tree_node_counts_.data() + b,
                      regression ? nodepred_.data() + b * N : nullptr};
        call.work = {nullptr,                   nullptr,
                     nodextr_.data(),            data_or_null(jtr_),
                     data_or_null(spare_n1_),    data_or_null(spare_cat1_),
                     data_or_null(spare_cat2_),  data_or_null(ndstart_),
                     data_or_null(ndend_),       data_or_null(spare_n2_),
                     data_or_null(spare_cat3_),  data_or_null(spare_cat4_),
                     data_or_null(spare_catf_),  data_or_null(classpop_),
                     data_or_null(spare_class1_), data_or_null(spare_class2_),
                     data_or_null(spare_catclass_), data_or_null(spare_class3_),
                     data_or_null(spare_class4_)};
        call.results.nin = nin.data();
        call.results.oob_votes = data_or_null(oob_votes_);
        call.results.oob_counts = data_or_null(oob_counts_);
        call.results.avimp = c.compute_importance ? data_or_null(avimp_) : nullptr;
        call.results.sample_importance = (c.compute_importance || c.compute_local_importance)
                                             ? data_or_null(sample_importance_)
                                             : nullptr;
        call.results.local_importance =
            c.compute_local_importance ? data_or_null(local_importance_) : nullptr;
        call.results.proximity_all = proximity_all;
        call.results.oob_predictions_regression =
            regression ? data_or_null(oob_predictions_regression_) : nullptr;
        call.results.lowrank = lowrank;
        call.results.proximity_importance =
            c.compute_proximity_importance ? data_or_null(proximity_importance_) : nullptr;
        call.results.leaf_assignments = leaves_held ? leaf_assignments_.data() + b * n : nullptr;
        call.bins = bins;
        call.layouts = &layouts;

        grow_gpu_batch(call);

        if (c.compute_leaf_assignments) {
            if (static_cast<int64_t>(oob_trees_.size()) < n) {
                oob_trees_.resize(static_cast<size_t>(n));
            }
            for (int64_t k = 0; k < d; ++k) {
                for (int64_t i = 0; i < n; ++i) {
                    if (nin[k * n + i] == 0) oob_trees_[i].push_back(static_cast<int32_t>(b + k));
                }
            }
        }

        if (prox_rfgap) record_rfgap_batch(*this, b, d, nin.data(), nodextr_.data());

        if (progress_callback_) {
            progress_callback_(static_cast<int32_t>(std::min(b + B, T)), c.ntree);
        }
    }

    if (prox_rfgap) {
        apply_thread_count();
        fill_rfgap_inbag_nodes(*this);
    }
}

}  // namespace rf
