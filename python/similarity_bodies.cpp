// Training samples most similar to a training sample, by the fraction of
// trees in which two samples share a terminal node.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "array_copy.hpp"
#include "result_bodies.hpp"

namespace rf {

namespace py = pybind11;

const char* const kExplanationLeavesMissing =
    "Leaf assignments required. Set compute_leaf_assignments=True when creating the model. This "
    "method uses exact RF proximity from leaf co-occurrence.";
const char* const kLoadedLeavesMissing =
    "Leaf assignments required. Set compute_leaf_assignments=True when creating the model.";

namespace {

// Shared-leaf fraction of every training sample with sample q over all trees;
// q itself gets 0. Checks the leaf matrix and the index first.
std::vector<float> leaf_similarity(const RandomForest& f, int32_t q, const char* missing_leaves) {
    if (f.leaf_assignments_.empty()) throw std::runtime_error(missing_leaves);
    const int32_t n = f.config_.nsample;
    const int32_t ntree = f.config_.ntree;
    require_sample_index(q, n, "sample_idx");
    require_size(f.leaf_assignments_, element_count(ntree, n), "leaf assignments");
    std::vector<float> sim(static_cast<size_t>(n), 0.0f);
    for (int32_t t = 0; t < ntree; ++t) {
        const int16_t* leaves = f.leaf_assignments_.data() + static_cast<size_t>(t) * n;
        const int16_t leaf = leaves[q];
        for (int32_t j = 0; j < n; ++j) {
            if (j != q && leaves[j] == leaf) sim[j] += 1.0f;
        }
    }
    const float trees = static_cast<float>(ntree);
    for (float& s : sim) s /= trees;
    return sim;
}

}  // namespace

py::tuple top_k_similar(RandomForest& f, int32_t query_idx, int32_t k, bool exclude_self) {
    const char* const leaves_missing =
        "Leaf assignments not available. Set compute_leaf_assignments=True when creating the "
        "model.";
    require_non_negative(k, "k");
    if (f.leaf_assignments_.empty()) throw std::runtime_error(leaves_missing);
    require_sample_index(query_idx, f.config_.nsample, "query_idx");
    if (k == 0) return py::make_tuple(py::array_t<int32_t>(0), py::array_t<float>(0));
    // Only the trees in which the query is out of bag count: without one
    // there is nothing to compare, whatever the leaves say.
    const auto q = static_cast<size_t>(query_idx);
    if (q >= f.oob_trees_.size()) {
        throw std::runtime_error(
            "This model holds no record of the trees in which each sample is out of bag, which "
            "get_top_k_similar counts.");
    }
    if (f.oob_trees_[q].empty()) {
        throw std::runtime_error("Sample " + std::to_string(query_idx) +
                                 " was never out of bag: it is in the bootstrap sample of all " +
                                 std::to_string(f.config_.ntree) +
                                 " trees, and only out-of-bag trees count. Fit with more trees.");
    }
    if (!f.inverted_index_built_) f.build_inverted_leaf_index();
    const std::vector<SimilarSample> answer = f.get_top_k_similar(query_idx, k, exclude_self);
    const py::ssize_t m = static_cast<py::ssize_t>(answer.size());
    py::array_t<int32_t> indices(m);
    py::array_t<float> similarities(m);
    int32_t* idx = indices.mutable_data();
    float* sim = similarities.mutable_data();
    for (py::ssize_t i = 0; i < m; ++i) {
        idx[i] = answer[i].index;
        sim[i] = answer[i].similarity;
    }
    return py::make_tuple(indices, similarities);
}

py::tuple top_k_similar_with_explanations(const RandomForest& f, int32_t sample_idx, int32_t k,
                                          int32_t n_explanations, const char* missing_leaves) {
    require_non_negative(k, "k");
    require_non_negative(n_explanations, "n_explanations");
    const std::vector<float> sim = leaf_similarity(f, sample_idx, missing_leaves);
    const int32_t n = f.config_.nsample;
    const int32_t mdim = std::max(f.config_.mdim, 0);
    const int32_t q = sample_idx;
    const int32_t kk = std::min(k, n - 1);
    const int32_t ne = std::min(n_explanations, mdim);
    // Zero explanations would read as "no feature matters for this sample".
    if (ne > 0 && f.proximity_importance_.empty()) {
        throw std::runtime_error(
            "Explanations need proximity importance, which this model did not compute. Set "
            "compute_proximity_importance=True when creating the model (or pass "
            "n_explanations=0 for the neighbours alone).");
    }

    float mx = 0.0f;
    for (int32_t j = 0; j < n; ++j) {
        if (j != q) mx = std::max(mx, sim[j]);
    }
    struct Candidate {
        int32_t index;
        float sim;
        float norm;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        if (j == q) continue;
        // A sample sharing no leaf with anyone keeps 0, without a division by 0.
        candidates.push_back({j, sim[j], mx > 0.0f ? sim[j] / mx : sim[j]});
    }
    std::partial_sort(candidates.begin(), candidates.begin() + kk, candidates.end(),
                      [](const Candidate& a, const Candidate& b) { return a.norm > b.norm; });

    py::array_t<int32_t> indices(kk);
    py::array_t<float> similarities(kk);
    py::array_t<float> normalised(kk);
    for (int32_t i = 0; i < kk; ++i) {
        indices.mutable_data()[i] = candidates[i].index;
        similarities.mutable_data()[i] = candidates[i].sim;
        normalised.mutable_data()[i] = candidates[i].norm;
    }

    // The explanation ranks the query's own features by local proximity importance.
    py::array_t<int32_t> features = zeros_array<int32_t>({ne});
    py::array_t<float> values = zeros_array<float>({ne});
    if (ne > 0) {
        require_size(f.proximity_importance_, element_count(n, mdim), "proximity importance");
        struct Feature {
            float value;
            int32_t index;
        };
        std::vector<Feature> ranked(static_cast<size_t>(mdim));
        for (int32_t j = 0; j < mdim; ++j) {
            ranked[j] = {f.proximity_importance_[static_cast<size_t>(q) * mdim + j], j};
        }
        std::partial_sort(ranked.begin(), ranked.begin() + ne, ranked.end(),
                          [](const Feature& a, const Feature& b) { return a.value > b.value; });
        for (int32_t i = 0; i < ne; ++i) {
            features.mutable_data()[i] = ranked[i].index;
            values.mutable_data()[i] = ranked[i].value;
        }
    }
    return py::make_tuple(indices, similarities, normalised, features, values);
}

py::tuple loaded_top_k_similar(const RandomForest& f, int32_t sample_idx, int32_t k) {
    require_non_negative(k, "k");
    const std::vector<float> sim = leaf_similarity(f, sample_idx, kLoadedLeavesMissing);
    const int32_t n = f.config_.nsample;
    const int32_t kk = std::min(k, n - 1);
    struct Record {
        float sim;
        int32_t index;
    };
    std::vector<Record> records;
    records.reserve(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        if (j != sample_idx) records.push_back({sim[j], j});
    }
    std::partial_sort(records.begin(), records.begin() + kk, records.end(),
                      [](const Record& a, const Record& b) { return a.sim > b.sim; });
    py::array_t<int32_t> indices(kk);
    py::array_t<float> similarities(kk);
    for (int32_t i = 0; i < kk; ++i) {
        indices.mutable_data()[i] = records[i].index;
        similarities.mutable_data()[i] = records[i].sim;
    }
    return py::make_tuple(indices, similarities);
}

}  // namespace rf
