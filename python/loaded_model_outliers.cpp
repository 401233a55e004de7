// Outlier scores of a model read from a file. Such a model has no training
// data, so the score is one minus a leaf co-occurrence similarity computed
// straight from the stored leaf assignments.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "array_copy.hpp"
#include "core/gpu_services.hpp"
#include "result_bodies.hpp"

namespace rf {

namespace py = pybind11;

namespace {

// Trees in which samples i and j share a terminal node.
float co_occurrence(const std::vector<int16_t>& leaves, int32_t n, int32_t ntree, int32_t i,
                    int32_t j) {
    float count = 0.0f;
    for (int32_t t = 0; t < ntree; ++t) {
        const size_t base = static_cast<size_t>(t) * n;
        if (leaves[base + i] == leaves[base + j]) count += 1.0f;
    }
    return count;
}

void greedy_scores(const std::vector<int16_t>& leaves, int32_t n, int32_t ntree,
                   int32_t n_anchors, float* scores) {
    if (n_anchors <= 0) {
        std::fill(scores, scores + n, 1.0f);
        return;
    }
    // Fixed seed so that repeated calls choose the same anchors. A score is a
    // maximum over the anchors, which a repeated anchor cannot change: each
    // is kept once, and the draws stop once every sample is an anchor, so a
    // count above n costs what n does (as in the estimators).
    std::vector<int32_t> anchors;
    std::vector<char> drawn(static_cast<size_t>(n), 0);
    std::srand(42);
    for (int32_t d = 0; d < n_anchors && static_cast<int32_t>(anchors.size()) < n; ++d) {
        const int32_t a = std::rand() % n;
        if (drawn[a]) continue;
        drawn[a] = 1;
        anchors.push_back(a);
    }
    const float trees = static_cast<float>(ntree);
    for (int32_t i = 0; i < n; ++i) {
        float best = 0.0f;
        for (int32_t a : anchors) {
            if (a == i) continue;
            best = std::max(best, co_occurrence(leaves, n, ntree, i, a) / trees);
        }
        scores[i] = 1.0f - best;
    }
}

void all_pairs_scores(const std::vector<int16_t>& leaves, int32_t n, int32_t ntree,
                      float* scores) {
    if (n == 1) {
        // No other sample to share a leaf with.
        scores[0] = 1.0f;
        return;
    }
    // The sum of C(i, j) over j != i is, tree by tree, the size of i's leaf
    // minus one; counted exactly in integers from the leaf sizes.
    std::vector<int64_t> shared(static_cast<size_t>(n), 0);
    std::vector<int32_t> leaf_size(65536);
    for (int32_t t = 0; t < ntree; ++t) {
        const int16_t* row = leaves.data() + static_cast<size_t>(t) * n;
        std::fill(leaf_size.begin(), leaf_size.end(), 0);
        for (int32_t i = 0; i < n; ++i) ++leaf_size[static_cast<uint16_t>(row[i])];
        for (int32_t i = 0; i < n; ++i) shared[i] += leaf_size[static_cast<uint16_t>(row[i])] - 1;
    }
    const float denom = static_cast<float>(n - 1) * static_cast<float>(ntree);
    for (int32_t i = 0; i < n; ++i) scores[i] = 1.0f - static_cast<float>(shared[i]) / denom;
}

void proximity_scores(const RandomForest& f, int32_t n, float* scores) {
    if (f.config_.use_gpu) cuda::ensure_cuda_context();
    const bool full = f.lowrank_proximity_ == nullptr && n > 0 &&
                      static_cast<int64_t>(f.proximity_.size()) == element_count(n, n);
    if (!full) return;  // a loaded model keeps no proximities: scores stay 0
    for (int32_t i = 0; i < n; ++i) {
        if (n == 1) {
            scores[i] = 1.0f;
            continue;
        }
        float sum = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            if (j != i) sum += static_cast<float>(f.proximity_[static_cast<size_t>(i) * n + j]);
        }
        scores[i] = 1.0f - sum / static_cast<float>(n - 1);
    }
}

}  // namespace

py::array_t<float> loaded_outlier_scores(const RandomForest& f, const std::string& mode,
                                         int32_t n_anchors) {
    require_choice(mode, "mode", "full", "greedy");
    if (mode == "greedy") require_positive(n_anchors, "n_anchors");
    const int32_t n = std::max(f.config_.nsample, 0);
    const int32_t ntree = f.config_.ntree;
    py::array_t<float> out = zeros_array<float>({n});
    if (n == 0) return out;
    float* scores = out.mutable_data();
    if (f.leaf_assignments_.empty()) {
        proximity_scores(f, n, scores);
        return out;
    }
    require_size(f.leaf_assignments_, element_count(ntree, n), "leaf assignments");
    if (mode == "greedy") {
        greedy_scores(f.leaf_assignments_, n, ntree, n_anchors, scores);
    } else {
        all_pairs_scores(f.leaf_assignments_, n, ntree, scores);
    }
    return out;
}

py::tuple loaded_outliers(const RandomForest& f, int32_t k) {
    require_non_negative(k, "k");
    const py::array_t<float> scores = loaded_outlier_scores(f, "greedy", 100);
    const int32_t n = static_cast<int32_t>(scores.size());
    struct Record {
        float score;
        int32_t index;
    };
    std::vector<Record> records(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) records[i] = {scores.data()[i], i};
    const int32_t m = std::min(k, n);
    std::partial_sort(records.begin(), records.begin() + m, records.end(),
                      [](const Record& a, const Record& b) { return a.score > b.score; });
    py::array_t<int32_t> indices(m);
    py::array_t<float> top(m);
    for (int32_t i = 0; i < m; ++i) {
        indices.mutable_data()[i] = records[i].index;
        top.mutable_data()[i] = records[i].score;
    }
    return py::make_tuple(indices, top);
}

}  // namespace rf
