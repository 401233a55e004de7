// Finalisation shared by every fit: OOB error and predictions from the vote
// matrix, vote normalisation, regression OOB means, proximity finishing
// (standard, RF-GAP or low-rank) and the reported importances.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_services.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "row_sums.hpp"
#include "run_options.hpp"

namespace rf {

namespace {

// Index of the largest vote. A later class wins ties (>=), so a row of equal
// votes gives the highest class index; prediction of new rows breaks ties
// the other way.
int32_t argmax_ties_high(const float* votes, int32_t nclass) {
    int32_t best = 0;
    float best_vote = votes[0];
    for (int32_t k = 1; k < nclass; ++k) {
        if (votes[k] >= best_vote) {
            best = k;
            best_vote = votes[k];
        }
    }
    return best;
}

// Per-tree vectors as one tree-major T x n array; entries a tree does not
// have keep `fill`.
std::vector<int32_t> tree_major(const std::vector<std::vector<int32_t>>& per_tree, int32_t n,
                                int32_t fill) {
    const size_t T = per_tree.size();
    std::vector<int32_t> out(T * static_cast<size_t>(n), fill);
    for (size_t t = 0; t < T; ++t) {
        const size_t len = std::min(per_tree[t].size(), static_cast<size_t>(n));
        std::copy(per_tree[t].begin(), per_tree[t].begin() + static_cast<std::ptrdiff_t>(len),
                  out.begin() + static_cast<std::ptrdiff_t>(t * static_cast<size_t>(n)));
    }
    return out;
}

}  // namespace

void RandomForest::compute_classification_error() {
    const int32_t n = config_.nsample;
    const int32_t nclass = config_.nclass;
    if (n < 1 || nclass < 1) throw std::runtime_error("Invalid config in compute_classification_error");
    const size_t nn = static_cast<size_t>(n);
    if (oob_counts_.size() < nn || oob_votes_.size() < nn * static_cast<size_t>(nclass)) {
        throw std::runtime_error("Invalid member arrays in compute_classification_error");
    }
    const bool unsupervised = config_.task_type == TaskType::UNSUPERVISED;
    const std::vector<int32_t>& reference =
        unsupervised ? y_train_unsupervised_ : y_train_classification_;
    if (reference.size() < nn || reference.empty()) {
        throw std::runtime_error(
            unsupervised
                ? "Invalid y_train_unsupervised_ in compute_classification_error for "
                  "UNSUPERVISED mode"
                : "Invalid y_train_classification_ in compute_classification_error");
    }

    int64_t covered = 0;
    int64_t correct = 0;
    for (size_t i = 0; i < nn; ++i) {
        if (oob_counts_[i] < 1) continue;
        const int32_t predicted = argmax_ties_high(&oob_votes_[i * nclass], nclass);
        ++covered;
        if (reference[i] == predicted) ++correct;
    }
    oob_error_ = covered > 0
                     ? 1.0f - static_cast<float>(correct) / static_cast<float>(covered)
                     : 0.0f;
}

void RandomForest::compute_oob_predictions() {
    const int32_t n = std::max(config_.nsample, 0);
    const int32_t nclass = std::max(config_.nclass, 0);
    const size_t nn = static_cast<size_t>(n);
    if (oob_votes_.size() < nn * static_cast<size_t>(nclass)) {
        throw std::runtime_error("Invalid member arrays in compute_oob_predictions");
    }
    oob_predictions_.resize(nn);
    oob_proba_.resize(nn * static_cast<size_t>(nclass));
    for (size_t i = 0; i < nn; ++i) {
        const int32_t count = i < oob_counts_.size() ? oob_counts_[i] : 0;
        float* proba = oob_proba_.data() + i * nclass;
        if (count < 1) {
            // Never out of bag: no evidence, so class 0 with uniform fractions.
            oob_predictions_[i] = 0;
            for (int32_t k = 0; k < nclass; ++k) proba[k] = static_cast<float>(1.0 / nclass);
            continue;
        }
        if (nclass < 1) continue;
        const float* votes = &oob_votes_[i * nclass];
        oob_predictions_[i] = argmax_ties_high(votes, nclass);
        double sum = 0.0;
        for (int32_t k = 0; k < nclass; ++k) sum += votes[k];
        if (sum > 0.0) {
            for (int32_t k = 0; k < nclass; ++k) proba[k] = static_cast<float>(votes[k] / sum);
        }
    }
}

namespace {

// Votes become fractions of the trees in which the sample was OOB.
void normalise_oob_votes(RandomForest& f, size_t counted) {
    const int32_t nclass = f.config_.nclass;
    if (nclass < 1) return;
    for (size_t i = 0; i < counted; ++i) {
        const int32_t c = f.oob_counts_[i];
        if (c < 1) continue;
        for (int32_t k = 0; k < nclass; ++k) {
            const size_t idx = i * static_cast<size_t>(nclass) + k;
            if (idx < f.oob_votes_.size()) f.oob_votes_[idx] /= static_cast<float>(c);
        }
    }
}

// Regression: OOB means of the double sums, and their squared error.
void finish_regression_oob(RandomForest& f, size_t counted) {
    SquaredErrorSum error;
    const size_t limit =
        std::min({counted, f.oob_predictions_regression_.size(), f.oob_regression_sums_.size(),
                  f.y_train_regression_.size()});
    for (size_t i = 0; i < limit; ++i) {
        const int32_t c = f.oob_counts_[i];
        if (c <= 0) continue;
        const float mean = static_cast<float>(f.oob_regression_sums_[i] / c);
        f.oob_predictions_regression_[i] = mean;
        error.add(f.y_train_regression_[i] - mean);
    }
    if (error.count() > 0) {
        f.oob_mse_ = error.mean();
        f.oob_error_ = f.oob_mse_;
    }
}

// RF-GAP proximities on the device; false (with a warning) when it fails, so
// the caller computes them on the CPU instead of keeping zeros.
bool rfgap_proximity_on_device(RandomForest& f, int32_t n) {
    const std::vector<int32_t> nin_all = tree_major(f.rfgap_nin_, n, 0);
    const std::vector<int32_t> leaf_all = tree_major(f.rfgap_nodextr_, n, -1);
    // An unsupervised fit's real rows lead; a supervised fit's rows are all real.
    const int32_t real_rows =
        f.config_.task_type == TaskType::UNSUPERVISED ? f.config_.n_real_samples : 0;
    std::string failure;
    const bool done = cuda::gpu_proximity_rfgap(f.config_.ntree, n, nin_all.data(),
                                                leaf_all.data(), real_rows,
                                                f.proximity_.data(), &failure);
    if (!done) {
        std::fprintf(stderr,
                     "Warning: RF-GAP proximity on the GPU failed (%s); "
                     "computing it on the CPU instead\n",
                     failure.c_str());
    }
    return done;
}

void rfgap_proximity_on_cpu(RandomForest& f, int32_t n) {
    const size_t nn = static_cast<size_t>(n);
    apply_thread_count();
    std::fill(f.proximity_.begin(), f.proximity_.end(), 0.0);
    bool complete = true;
    for (size_t t = 0; t < f.rfgap_nin_.size(); ++t) {
        complete = complete && f.rfgap_nin_[t].size() == nn && f.rfgap_nodextr_[t].size() == nn;
    }
    if (!complete || n <= 0) return;
    const std::vector<int32_t> nin_all = tree_major(f.rfgap_nin_, n, 0);
    const std::vector<int32_t> leaf_all = tree_major(f.rfgap_nodextr_, n, -1);
    compute_rfgap_proximity(f.proximity_.data(), nin_all.data(), leaf_all.data(),
                            f.config_.ntree, n);
    symmetrize_proximity(f.proximity_.data(), n);
}

// A low-rank GPU fit keeps the RF-GAP matrix in the store only, built from
// the trees' leaves: no n x n matrix is formed.
void rfgap_proximity_into_lowrank_store(RandomForest& f, int32_t n) {
    const RandomForestConfig& c = f.config_;
    auto store = std::make_unique<cuda::LowRankProximity>(n, c.rank, c.quant_mode, 2 * c.rank,
                                                          c.power_iterations);
    if (!store->is_ready()) {
        throw std::runtime_error("Failed to initialize low-rank proximity matrix for RF-GAP");
    }
    std::vector<const int32_t*> nin, leaf;
    for (size_t t = 0; t < f.rfgap_nin_.size(); ++t) {
        if (f.rfgap_nin_[t].size() < static_cast<size_t>(n) ||
            f.rfgap_nodextr_[t].size() < static_cast<size_t>(n)) {
            throw std::runtime_error("RF-GAP proximity: per-tree data not available");
        }
        nin.push_back(f.rfgap_nin_[t].data());
        leaf.push_back(f.rfgap_nodextr_[t].data());
    }
    if (!store->add_rfgap_trees(static_cast<int32_t>(nin.size()), nin.data(), leaf.data()) ||
        !store->finalize(store->num_updates(), false)) {
        throw std::runtime_error(
            "Low-rank proximity: the device failed while adding the RF-GAP proximity");
    }
    delete f.lowrank_proximity_;
    // No OOB counts: the RF-GAP matrix is finished (each row already divided
    // by its OOB count), and counts would divide it again in the store's
    // reconstructions and MDS.
    f.lowrank_proximity_ = store.release();
    std::vector<double>().swap(f.proximity_);
}

void finish_rfgap_proximity(RandomForest& f, int32_t n) {
    const RandomForestConfig& c = f.config_;
    // A store kept from before holds a finished RF-GAP matrix already.
    if (c.use_gpu && c.use_qlora && f.lowrank_proximity_ != nullptr) return;
    const size_t nn = static_cast<size_t>(n);
    const size_t T = static_cast<size_t>(std::max(c.ntree, 0));
    if (f.rfgap_nin_.size() != T || f.rfgap_nodextr_.size() != T) {
        throw std::runtime_error(
            "RF-GAP proximity: per-tree data not available. Ensure all trees were "
            "grown with use_rfgap=True.");
    }
    if (c.use_gpu && c.use_qlora) {
        rfgap_proximity_into_lowrank_store(f, n);
        return;
    }
    if (f.proximity_.empty()) f.proximity_.assign(nn * nn, 0.0);
    if (f.proximity_.size() != nn * nn) {
        throw std::runtime_error("RF-GAP proximity: the proximity matrix does not match nsample");
    }
    const bool on_device =
        c.use_gpu && cuda::gpu_quick_probe() && rfgap_proximity_on_device(f, n);
    if (!on_device) rfgap_proximity_on_cpu(f, n);
}

// Standard proximities: OOB sums become the finished matrix.
void finish_standard_proximity(RandomForest& f, int32_t n) {
    if (n <= 0) {
        f.proximity_.clear();
        return;
    }
    const size_t nn = static_cast<size_t>(n);
    if (f.proximity_.size() != nn * nn || f.oob_counts_.size() < nn) {
        throw std::runtime_error("Proximity: the accumulated matrix does not match nsample");
    }
    std::vector<double> finished(nn * nn, 0.0);
    finish_proximity(n, f.oob_counts_.data(), f.proximity_.data(), finished.data());
    f.proximity_.swap(finished);
}

// At most once per forest. A low-rank store without RF-GAP was filled while
// the trees grew; its factors are drawn here, once.
void finish_forest_proximity(RandomForest& f, int32_t n) {
    if (f.config_.use_rfgap) {
        finish_rfgap_proximity(f, n);
    } else if (f.lowrank_proximity_ == nullptr) {
        if (f.proximity_.empty()) return;
        finish_standard_proximity(f, n);
    } else if (!f.lowrank_proximity_->finalize(f.lowrank_proximity_->num_updates(), true)) {
        throw std::runtime_error(
            "Low-rank proximity: the device failed while computing the factors");
    }
    f.proximity_final_ = true;
}

// Percent per tree against each sample's baseline; no trees, no scale.
void scale_local_importance(RandomForest& f, size_t nn) {
    const RandomForestConfig& c = f.config_;
    if (c.ntree < 1 || c.mdim < 1) return;
    const float trees = static_cast<float>(c.ntree);
    const bool regression = c.task_type == TaskType::REGRESSION;
    const size_t mm = static_cast<size_t>(c.mdim);
    const size_t rows =
        std::min(nn, std::min(f.sample_importance_.size(), f.local_importance_.size() / mm));
    for (size_t i = 0; i < rows; ++i) {
        const float b = f.sample_importance_[i];
        for (size_t k = 0; k < mm; ++k) {
            float& x = f.local_importance_[i * mm + k];
            x = regression ? (x - b) * 100.0f / trees : (b - x) * 100.0f / trees;
        }
    }
}

void finish_importance(RandomForest& f, size_t nn) {
    const RandomForestConfig& c = f.config_;
    const int32_t m = c.mdim;
    if (m >= 1 && f.avimp_.size() == static_cast<size_t>(m)) {
        double magnitude = 0.0;
        for (float v : f.avimp_) magnitude += std::fabs(v);
        if (magnitude > 0.0) f.importance_ = f.avimp_;
    }
    if (!c.compute_local_importance) return;
    if (c.importance_method == "clique") {
        throw std::runtime_error(
            "CLIQUE importance is not available in v1.0. Use "
            "importance_method='local_imp' instead.");
    }
    scale_local_importance(f, nn);
}

}  // namespace

void RandomForest::finalize_training() {
    const int32_t n = std::max(config_.nsample, 0);
    const size_t nn = static_cast<size_t>(n);
    const size_t counted = std::min(nn, oob_counts_.size());
    normalise_oob_votes(*this, counted);
    if (config_.task_type == TaskType::REGRESSION && n >= 1) finish_regression_oob(*this, counted);
    if (config_.compute_proximity && !proximity_final_) finish_forest_proximity(*this, n);
    if (config_.compute_importance) finish_importance(*this, nn);
}

}  // namespace rf
