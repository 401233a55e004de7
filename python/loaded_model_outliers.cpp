// Outlier scores of a model read from a file. Such a model has no training
// data, so the score is one minus a leaf co-occurrence similarity computed
// straight from the stored leaf assignments; a classifier's samples are
// compared with their own class only.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "array_copy.hpp"
#include "core/gpu_services.hpp"
#include "core/interrupt.hpp"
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

constexpr int32_t kUnknownClass = -1;

// The class each training sample was fitted with. The file keeps no labels,
// but a sample's leaf in a tree that drew it in bag carries its label while
// the trees grow to pure leaves (the classifier's default, unless maxnode
// stops them first): the vote of those leaves. Samples never in bag, and every sample of any other task or of a
// model saved without out-of-bag lists, get kUnknownClass and are compared
// with every sample.
std::vector<int32_t> fitted_classes(const RandomForest& f, int32_t n, int32_t ntree) {
    std::vector<int32_t> cls(static_cast<size_t>(n), kUnknownClass);
    const RandomForestConfig& c = f.config_;
    const int32_t nclass = c.nclass;
    if (c.task_type != TaskType::CLASSIFICATION || nclass < 1 ||
        f.oob_trees_.size() != static_cast<size_t>(n) ||
        f.nodeclass_.size() < static_cast<size_t>(element_count(ntree, c.maxnode))) {
        return cls;
    }
    std::vector<int32_t> votes(static_cast<size_t>(nclass));
    for (int32_t i = 0; i < n; ++i) {
        std::fill(votes.begin(), votes.end(), 0);
        const std::vector<int32_t>& oob = f.oob_trees_[static_cast<size_t>(i)];
        size_t next_oob = 0;  // the list is ascending
        for (int32_t t = 0; t < ntree; ++t) {
            if (next_oob < oob.size() && oob[next_oob] == t) {
                ++next_oob;
                continue;
            }
            const int32_t leaf = f.leaf_assignments_[static_cast<size_t>(t) * n + i];
            if (leaf < 0 || leaf >= c.maxnode) continue;
            const int32_t k = f.nodeclass_[static_cast<size_t>(t) * c.maxnode + leaf];
            if (k >= 0 && k < nclass) ++votes[static_cast<size_t>(k)];
        }
        // The lowest class wins a tie.
        const auto best = std::max_element(votes.begin(), votes.end());
        if (*best > 0) cls[i] = static_cast<int32_t>(best - votes.begin());
    }
    return cls;
}

// Whether sample j is a reference of sample i.
bool same_class(const std::vector<int32_t>& cls, int32_t i, int32_t j) {
    return cls[i] == kUnknownClass || cls[j] == cls[i];
}

void greedy_scores(const std::vector<int16_t>& leaves, const std::vector<int32_t>& cls,
                   int32_t n, int32_t ntree, int32_t n_anchors, float* scores) {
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
        check_interrupt();
        float best = 0.0f;
        for (int32_t a : anchors) {
            if (a == i || !same_class(cls, i, a)) continue;
            best = std::max(best, co_occurrence(leaves, n, ntree, i, a) / trees);
        }
        scores[i] = 1.0f - best;
    }
}

// For each listed sample, the sum over the other listed samples of C(i, j):
// tree by tree, the size of i's leaf among them minus one, counted exactly in
// integers.
void add_shared_leaves(const std::vector<int16_t>& leaves, int32_t n, int32_t ntree,
                       const std::vector<int32_t>& members, std::vector<int64_t>& shared) {
    std::vector<int32_t> leaf_size(65536);
    for (int32_t t = 0; t < ntree; ++t) {
        const int16_t* row = leaves.data() + static_cast<size_t>(t) * n;
        for (int32_t i : members) ++leaf_size[static_cast<uint16_t>(row[i])];
        for (int32_t i : members) shared[i] += leaf_size[static_cast<uint16_t>(row[i])] - 1;
        for (int32_t i : members) leaf_size[static_cast<uint16_t>(row[i])] = 0;
    }
}

void all_pairs_scores(const std::vector<int16_t>& leaves, const std::vector<int32_t>& cls,
                      int32_t n, int32_t ntree, float* scores) {
    // Groups of mutual references: one per class, and the unknown samples
    // against everyone.
    std::vector<std::vector<int32_t>> groups;
    std::vector<int32_t> everyone;
    bool any_unknown = false;
    for (int32_t i = 0; i < n; ++i) {
        everyone.push_back(i);
        if (cls[i] == kUnknownClass) {
            any_unknown = true;
            continue;
        }
        if (static_cast<size_t>(cls[i]) >= groups.size()) groups.resize(cls[i] + 1);
        groups[cls[i]].push_back(i);
    }
    std::vector<int64_t> shared(static_cast<size_t>(n), 0);
    std::vector<int32_t> references(static_cast<size_t>(n), 0);
    for (const std::vector<int32_t>& g : groups) {
        add_shared_leaves(leaves, n, ntree, g, shared);
        for (int32_t i : g) references[i] = static_cast<int32_t>(g.size()) - 1;
    }
    if (any_unknown) {
        std::vector<int64_t> with_all(static_cast<size_t>(n), 0);
        add_shared_leaves(leaves, n, ntree, everyone, with_all);
        for (int32_t i = 0; i < n; ++i) {
            if (cls[i] != kUnknownClass) continue;
            shared[i] = with_all[i];
            references[i] = n - 1;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        if (references[i] == 0) {
            // No other sample to share a leaf with.
            scores[i] = 1.0f;
            continue;
        }
        const float denom = static_cast<float>(references[i]) * static_cast<float>(ntree);
        scores[i] = 1.0f - static_cast<float>(shared[i]) / denom;
    }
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
        // A double sum, as in the forest's own outlier scores: a float one
        // loses terms over millions of samples.
        double sum = 0.0;
        for (int32_t j = 0; j < n; ++j) {
            if (j != i) sum += f.proximity_[static_cast<size_t>(i) * n + j];
        }
        scores[i] = static_cast<float>(1.0 - sum / static_cast<double>(n - 1));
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
    const std::vector<int32_t> cls = fitted_classes(f, n, ntree);
    if (mode == "greedy") {
        greedy_scores(f.leaf_assignments_, cls, n, ntree, n_anchors, scores);
    } else {
        all_pairs_scores(f.leaf_assignments_, cls, n, ntree, scores);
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
