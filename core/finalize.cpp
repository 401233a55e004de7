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
#include "run_options.hpp"

namespace rf {

namespace {

// Index of the largest vote. A later class wins ties (>=), so a row of equal
// votes gives the highest class index; prediction of new rows breaks ties
// the other way.
int32_t argmax_ties_high(const float* votes, int32_t K) {
    int32_t best = 0;
    float best_vote = votes[0];
    for (int32_t k = 1; k < K; ++k) {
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
    const int32_t K = config_.nclass;
    if (n < 1 || K < 1) throw std::runtime_error("Invalid config in compute_classification_error");
    const size_t nn = static_cast<size_t>(n);
    if (oob_counts_.size() < nn || oob_votes_.size() < nn * static_cast<size_t>(K)) {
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
        const int32_t predicted = argmax_ties_high(&oob_votes_[i * K], K);
        ++covered;
        if (reference[i] == predicted) ++correct;
    }
    oob_error_ = covered > 0
                     ? 1.0f - static_cast<float>(correct) / static_cast<float>(covered)
                     : 0.0f;
}

void RandomForest::compute_oob_predictions() {
    const int32_t n = std::max(config_.nsample, 0);
    const int32_t K = std::max(config_.nclass, 0);
    const size_t nn = static_cast<size_t>(n);
    if (oob_votes_.size() < nn * static_cast<size_t>(K)) {
        throw std::runtime_error("Invalid member arrays in compute_oob_predictions");
    }
    oob_predictions_.resize(nn);
    oob_proba_.resize(nn * static_cast<size_t>(K));
    for (size_t i = 0; i < nn; ++i) {
        const int32_t count = i < oob_counts_.size() ? oob_counts_[i] : 0;
        float* proba = oob_proba_.data() + i * K;
        if (count < 1) {
            // Never out of bag: no evidence, so class 0 with uniform fractions.
            oob_predictions_[i] = 0;
            for (int32_t k = 0; k < K; ++k) proba[k] = static_cast<float>(1.0 / K);
            continue;
        }
        if (K < 1) continue;
        const float* votes = &oob_votes_[i * K];
        oob_predictions_[i] = argmax_ties_high(votes, K);
        double sum = 0.0;
        for (int32_t k = 0; k < K; ++k) sum += votes[k];
        if (sum > 0.0) {
            for (int32_t k = 0; k < K; ++k) proba[k] = static_cast<float>(votes[k] / sum);
        }
    }
}

void RandomForest::finalize_training() {
    const int32_t n = std::max(config_.nsample, 0);
    const int32_t K = config_.nclass;
    const size_t nn = static_cast<size_t>(n);
    const size_t counted = std::min(nn, oob_counts_.size());

    // 1. Votes become fractions of the trees in which the sample was OOB.
    if (K >= 1) {
        for (size_t i = 0; i < counted; ++i) {
            const int32_t c = oob_counts_[i];
            if (c < 1) continue;
            for (int32_t k = 0; k < K; ++k) {
                const size_t idx = i * static_cast<size_t>(K) + k;
                if (idx < oob_votes_.size()) oob_votes_[idx] /= static_cast<float>(c);
            }
        }
    }

    // 2. Regression: OOB means and their squared error.
    if (config_.task_type == TaskType::REGRESSION && n >= 1) {
        float error_sum = 0.0f;
        int64_t covered = 0;
        const size_t limit = std::min({counted, oob_predictions_regression_.size(),
                                       y_train_regression_.size()});
        for (size_t i = 0; i < limit; ++i) {
            const int32_t c = oob_counts_[i];
            if (c <= 0) continue;
            const float mean = oob_predictions_regression_[i] / static_cast<float>(c);
            oob_predictions_regression_[i] = mean;
            const float d = y_train_regression_[i] - mean;
            error_sum = std::fma(d, d, error_sum);
            ++covered;
        }
        if (covered > 0) {
            oob_mse_ = error_sum / static_cast<float>(covered);
            oob_error_ = oob_mse_;
        }
    }

    // 3. Proximity, at most once per forest.
    if (config_.compute_proximity && !proximity_final_) {
        if (config_.use_rfgap) {
            if (config_.use_gpu && config_.use_qlora && lowrank_proximity_ != nullptr) {
                lowrank_proximity_->set_oob_counts(oob_counts_.data());
                proximity_final_ = true;
            } else {
                const size_t T = static_cast<size_t>(std::max(config_.ntree, 0));
                if (rfgap_nin_.size() != T || rfgap_nodextr_.size() != T) {
                    throw std::runtime_error(
                        "RF-GAP proximity: per-tree data not available. Ensure all trees were "
                        "grown with use_rfgap=True.");
                }
                if (proximity_.empty()) proximity_.assign(nn * nn, 0.0);
                if (proximity_.size() != nn * nn) {
                    throw std::runtime_error(
                        "RF-GAP proximity: the proximity matrix does not match nsample");
                }
                bool on_device = false;
                if (config_.use_gpu && cuda::gpu_quick_probe()) {
                    const std::vector<int32_t> nin_all = tree_major(rfgap_nin_, n, 0);
                    const std::vector<int32_t> leaf_all = tree_major(rfgap_nodextr_, n, -1);
                    std::string failure;
                    on_device = cuda::gpu_proximity_rfgap(
                        config_.ntree, n, nin_all.data(), leaf_all.data(),
                        run_options.n_real_samples, proximity_.data(), &failure);
                    // A device failure must not leave zeros in a fitted forest.
                    if (!on_device) {
                        std::fprintf(stderr,
                                     "Warning: RF-GAP proximity on the GPU failed (%s); "
                                     "computing it on the CPU instead\n",
                                     failure.c_str());
                    }
                }
                if (!on_device) {
                    apply_thread_count();
                    std::fill(proximity_.begin(), proximity_.end(), 0.0);
                    bool complete = true;
                    for (size_t t = 0; t < T; ++t) {
                        complete = complete && rfgap_nin_[t].size() == nn &&
                                   rfgap_nodextr_[t].size() == nn;
                    }
                    if (complete && n > 0) {
                        const std::vector<int32_t> nin_all = tree_major(rfgap_nin_, n, 0);
                        const std::vector<int32_t> leaf_all = tree_major(rfgap_nodextr_, n, -1);
                        compute_rfgap_proximity(proximity_.data(), nin_all.data(),
                                                leaf_all.data(), config_.ntree, n);
                        symmetrize_proximity(proximity_.data(), n);
                    }
                }
                if (config_.use_gpu && config_.use_qlora) {
                    auto store = std::make_unique<cuda::LowRankProximity>(
                        n, config_.rank, config_.quant_mode, 2 * config_.rank,
                        config_.power_iterations);
                    if (!store->is_ready()) {
                        throw std::runtime_error(
                            "Failed to initialize low-rank proximity matrix for RF-GAP");
                    }
                    store->add_dense_matrix(proximity_.data(), n, 0);
                    delete lowrank_proximity_;
                    lowrank_proximity_ = store.release();
                    lowrank_proximity_->set_oob_counts(oob_counts_.data());
                    std::vector<double>().swap(proximity_);
                }
                proximity_final_ = true;
            }
        } else if (lowrank_proximity_ != nullptr) {
            // The store was filled while the trees grew.
            proximity_final_ = true;
        } else if (!proximity_.empty()) {
            if (n > 0) {
                if (proximity_.size() != nn * nn || oob_counts_.size() < nn) {
                    throw std::runtime_error(
                        "Proximity: the accumulated matrix does not match nsample");
                }
                std::vector<double> finished(nn * nn, 0.0);
                finish_proximity(n, oob_counts_.data(), proximity_.data(), finished.data());
                proximity_.swap(finished);
            } else {
                proximity_.clear();
            }
            proximity_final_ = true;
        }
    }

    // 4. Importance.
    if (config_.compute_importance) {
        const int32_t m = config_.mdim;
        if (m >= 1 && avimp_.size() == static_cast<size_t>(m)) {
            double magnitude = 0.0;
            for (float v : avimp_) magnitude += std::fabs(v);
            if (magnitude > 0.0) importance_ = avimp_;
        }
        if (config_.compute_local_importance) {
            if (config_.importance_method == "clique") {
                throw std::runtime_error(
                    "CLIQUE importance is not available in v1.0. Use "
                    "importance_method='local_imp' instead.");
            }
            // Percent per tree against each sample's baseline; no trees, no scale.
            if (config_.ntree >= 1 && m >= 1) {
                const float trees = static_cast<float>(config_.ntree);
                const bool regression = config_.task_type == TaskType::REGRESSION;
                const size_t mm = static_cast<size_t>(m);
                const size_t rows = std::min(nn, std::min(sample_importance_.size(),
                                                          local_importance_.size() / mm));
                for (size_t i = 0; i < rows; ++i) {
                    const float b = sample_importance_[i];
                    for (size_t k = 0; k < mm; ++k) {
                        float& x = local_importance_[i * mm + k];
                        x = regression ? (x - b) * 100.0f / trees : (b - x) * 100.0f / trees;
                    }
                }
            }
        }
    }
}

}  // namespace rf
