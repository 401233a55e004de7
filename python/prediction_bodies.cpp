// Sending new rows through a forest: predictions, terminal nodes of dense and
// sparse rows, and the training samples most similar to each new row.
#include <omp.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "array_copy.hpp"
#include "core/interrupt.hpp"
#include "core/team_threads.hpp"
#include "result_bodies.hpp"
#include "sparse_input.hpp"

namespace rf {

namespace py = pybind11;

namespace {

const char* const kLeavesMissing =
    "Leaf assignments not available. Set compute_leaf_assignments=True when creating the model.";

const char* task_name(TaskType task) {
    return task == TaskType::CLASSIFICATION ? "classification" : "unsupervised learning";
}

// Why an unsupervised forest cannot place rows in groups, or nullptr when its
// fit formed them. Only a dense CPU fit groups its rows, from the full
// proximity matrix; every other forest answers group 0 for each row.
const char* missing_groups_cause(const RandomForest& f) {
    const bool rows_kept = !f.x_train_.empty() || !f.x_train_unsupervised_.empty() ||
                           f.x_train_sparse_.n_rows > 0;
    if (!rows_kept) {
        return "a model read from a file keeps neither its training rows nor their groups";
    }
    if (f.is_sparse_) return "a fit on sparse (CSR) input forms no groups";
    if (f.config_.use_gpu) return "a GPU fit forms no groups";
    if (!f.config_.compute_proximity) {
        return "the fit computed no proximities (compute_proximity=False), from which groups "
               "are formed";
    }
    if (f.proximity_.empty() || !f.proximity_final_) {
        return "the fit kept no full proximity matrix, from which groups are formed";
    }
    return nullptr;
}

}  // namespace

// One UserWarning per call, as for missing values: zeros from a forest that
// has no groups would read as "every row belongs to group 0".
void warn_if_groups_missing(const RandomForest& f, int32_t rows) {
    const char* cause = missing_groups_cause(f);
    if (cause == nullptr || rows == 0) return;
    const std::string text =
        std::string("Every row is answered with group 0: ") + cause +
        ". Groups come from a dense CPU fit with compute_proximity=True, on the fitted "
        "estimator itself.";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

py::array_t<int32_t> predict_labels(const RandomForest& f, const FloatArray& X) {
    const PredictionInput in = prediction_input(X, f);
    py::array_t<int32_t> out = zeros_array<int32_t>({in.rows});
    if (f.config_.task_type == TaskType::REGRESSION) {
        f.predict_classes(in.data(), in.rows, out.mutable_data());
    } else {
        f.predict_dispatch(in.data(), in.rows, out.mutable_data());
        if (f.config_.task_type == TaskType::UNSUPERVISED) warn_if_groups_missing(f, in.rows);
    }
    return out;
}

py::array_t<float> predict_values(const RandomForest& f, const FloatArray& X) {
    if (f.config_.task_type != TaskType::REGRESSION) {
        throw std::runtime_error(
            "predict_regression() needs a regression model, but this model was fitted for " +
            std::string(task_name(f.config_.task_type)) +
            "; use predict() (or predict_proba() for class probabilities)");
    }
    const PredictionInput in = prediction_input(X, f);
    py::array_t<float> out = zeros_array<float>({in.rows});
    f.predict_regression(in.data(), in.rows, out.mutable_data());
    return out;
}

py::array_t<float> predict_proba(const RandomForest& f, const FloatArray& X) {
    if (f.config_.task_type == TaskType::REGRESSION) {
        throw std::runtime_error(
            "predict_proba() needs a classification or unsupervised model, but this model was "
            "fitted for regression; use predict() or predict_regression()");
    }
    const PredictionInput in = prediction_input(X, f);
    const int32_t nclass = std::max(f.config_.nclass, 0);
    py::array_t<float> out = zeros_array<float>({in.rows, nclass});
    if (nclass >= 1) f.predict_proba(in.data(), in.rows, out.mutable_data());
    return out;
}

py::object predict_by_task(const RandomForest& f, const FloatArray& X) {
    if (f.config_.task_type == TaskType::REGRESSION) return predict_values(f, X);
    return predict_labels(f, X);
}

py::array_t<int16_t> predict_leaf_assignments(const RandomForest& f, const FloatArray& X) {
    const PredictionInput in = prediction_input(X, f);
    const int32_t ntree = std::max(f.config_.ntree, 0);
    py::array_t<int16_t> out = zeros_array<int16_t>({in.rows, ntree});
    f.predict_leaf_assignments(in.data(), in.rows, out.mutable_data());
    return out;
}

py::array_t<int16_t> predict_leaf_assignments_sparse(const RandomForest& f, const py::object& X) {
    const SparseMatrixCSR csr = csr_from_python(X);
    const int32_t mdim = f.config_.mdim;
    if (csr.n_cols != mdim) {
        throw std::runtime_error("X has " + std::to_string(csr.n_cols) +
                                 " features, but the model was fitted with " +
                                 std::to_string(mdim) + " features");
    }
    warn_if_missing_values(csr.data.data(), static_cast<int64_t>(csr.data.size()));
    const int32_t ntree = std::max(f.config_.ntree, 0);
    py::array_t<int16_t> out = zeros_array<int16_t>({csr.n_rows, ntree});
    if (ntree == 0) return out;
    // Rows are expanded a block at a time (absent entries read as 0) and sent
    // through the same tree walk as dense rows, so both inputs agree exactly.
    const int32_t block =
        std::max<int32_t>(1, std::min<int32_t>(1024, (1 << 22) / std::max(mdim, 1)));
    std::vector<float> dense;
    int16_t* dst = out.mutable_data();
    for (int32_t start = 0; start < csr.n_rows; start += block) {
        const int32_t rows = std::min(block, csr.n_rows - start);
        dense.assign(static_cast<size_t>(rows) * mdim, 0.0f);
        for (int32_t r = 0; r < rows; ++r) {
            const int32_t row = start + r;
            for (int32_t p = csr.indptr[row]; p < csr.indptr[row + 1]; ++p) {
                dense[static_cast<size_t>(r) * mdim + csr.indices[p]] = csr.data[p];
            }
        }
        f.predict_leaf_assignments(dense.data(), rows, dst + static_cast<size_t>(start) * ntree);
    }
    return out;
}

py::tuple predict_top_k_similar(RandomForest& f, const FloatArray& X, int32_t k) {
    require_non_negative(k, "k");
    if (!f.inverted_index_built_) {
        if (f.leaf_assignments_.empty()) throw std::runtime_error(kLeavesMissing);
        f.build_inverted_leaf_index();
    }
    if (f.leaf_assignments_.empty()) throw std::runtime_error(kLeavesMissing);
    const int32_t n = f.config_.nsample;
    const int32_t ntree = f.config_.ntree;
    require_size(f.leaf_assignments_, element_count(ntree, n), "leaf assignments");

    const PredictionInput in = prediction_input(X, f);
    // A request for more neighbours than there are training samples is capped.
    const int32_t kk = std::min(k, std::max(n, 0));
    std::vector<int16_t> leaves(static_cast<size_t>(element_count(in.rows, ntree)), 0);
    f.predict_leaf_assignments(in.data(), in.rows, leaves.data());

    py::array_t<int32_t> indices = zeros_array<int32_t>({in.rows, kk});
    py::array_t<float> scores = zeros_array<float>({in.rows, kk});
    int32_t* out_idx = indices.mutable_data();
    float* out_sim = scores.mutable_data();
    const size_t samples = static_cast<size_t>(std::max(n, 0));
    // Rows are independent: each thread scores its rows in its own buffers.
    const int32_t slots = team_threads();
    std::vector<float> sim_buffers(static_cast<size_t>(slots) * samples);
    std::vector<int32_t> order_buffers(sim_buffers.size());
    const float trees = static_cast<float>(ntree);
    const int16_t* train_leaves = f.leaf_assignments_.data();
    const int16_t* new_leaves = leaves.data();
    const int64_t work = int64_t{in.rows} * ntree * static_cast<int64_t>(samples);
    LoopStop stop;
#pragma omp parallel for num_threads(slots) schedule(dynamic, 1) \
    if (in.rows > 1 && work >= (int64_t{1} << 16))
    for (int32_t r = 0; r < in.rows; ++r) {
        if (stop.requested()) continue;
        float* sim = sim_buffers.data() + static_cast<size_t>(omp_get_thread_num()) * samples;
        int32_t* order = order_buffers.data() + static_cast<size_t>(omp_get_thread_num()) * samples;
        std::fill(sim, sim + samples, 0.0f);
        const int16_t* row_leaves = new_leaves + static_cast<size_t>(r) * ntree;
        // Every tree counts, in-bag and out-of-bag alike.
        for (int32_t t = 0; t < ntree; ++t) {
            const int16_t* tree_leaves = train_leaves + static_cast<size_t>(t) * n;
            const int16_t leaf = row_leaves[t];
            for (int32_t i = 0; i < n; ++i) {
                if (tree_leaves[i] == leaf) sim[i] += 1.0f;
            }
        }
        for (size_t i = 0; i < samples; ++i) sim[i] /= trees;
        std::iota(order, order + samples, 0);
        std::partial_sort(order, order + kk, order + samples,
                          [sim](int32_t a, int32_t b) { return sim[a] > sim[b]; });
        for (int32_t j = 0; j < kk; ++j) {
            out_idx[static_cast<size_t>(r) * kk + j] = order[j];
            out_sim[static_cast<size_t>(r) * kk + j] = sim[order[j]];
        }
    }
    stop.throw_if_stopped();
    return py::make_tuple(indices, scores);
}

}  // namespace rf
