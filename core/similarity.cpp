// Inverted leaf index (samples per terminal node, one map per tree) and the
// top-k similarity query over the trees in which the query is out of bag.
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "random_forest.hpp"

namespace rf {

void RandomForest::build_inverted_leaf_index() {
    if (leaf_assignments_.empty()) {
        throw std::runtime_error(
            "Cannot build inverted leaf index: leaf assignments not available. Set "
            "compute_leaf_assignments=True when creating the model.");
    }
    if (inverted_index_built_) return;

    const int64_t n = config_.nsample;
    const int64_t T = config_.ntree;
    // A leaf table shorter than ntree x nsample would be read past its end.
    if (n < 0 || T < 0 || static_cast<uint64_t>(n * T) > leaf_assignments_.size()) {
        throw std::runtime_error(
            "Cannot build inverted leaf index: leaf assignments hold fewer than ntree x "
            "nsample entries");
    }
    inverted_leaf_index_.resize(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
        auto& map = inverted_leaf_index_[static_cast<size_t>(t)];
        map.clear();
        const int16_t* leaves = leaf_assignments_.data() + t * n;
        for (int64_t j = 0; j < n; ++j) {
            map[leaves[j]].push_back(static_cast<int32_t>(j));
        }
    }
    inverted_index_built_ = true;
}

std::vector<SimilarSample> RandomForest::get_top_k_similar(int32_t q, int32_t k,
                                                           bool exclude_self) const {
    const int32_t n = config_.nsample;
    const int64_t T = config_.ntree;
    if (leaf_assignments_.empty() || q < 0 || q >= n || oob_trees_.empty() ||
        static_cast<size_t>(q) >= oob_trees_.size() || oob_trees_[q].empty()) {
        return {};
    }
    if (T < 1 || static_cast<uint64_t>(int64_t{n} * T) > leaf_assignments_.size()) return {};

    std::vector<int32_t> counts(static_cast<size_t>(n), 0);
    const bool use_index =
        inverted_index_built_ && inverted_leaf_index_.size() == static_cast<size_t>(T);
    for (int32_t t : oob_trees_[q]) {
        if (t < 0 || t >= T) continue;
        const int16_t* leaves = leaf_assignments_.data() + int64_t{t} * n;
        const int16_t leaf = leaves[q];
        if (use_index) {
            const auto& map = inverted_leaf_index_[static_cast<size_t>(t)];
            const auto it = map.find(leaf);
            if (it == map.end()) continue;
            for (int32_t j : it->second) {
                if (exclude_self && j == q) continue;
                if (j >= 0 && j < n) ++counts[j];
            }
        } else {
            for (int32_t j = 0; j < n; ++j) {
                if (exclude_self && j == q) continue;
                if (leaves[j] == leaf) ++counts[j];
            }
        }
    }

    const float scale = 1.0f / static_cast<float>(oob_trees_[q].size());

    std::vector<std::pair<int32_t, int32_t>> candidates;  // (sample, count)
    candidates.reserve(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
        if (counts[j] > 0 && !(exclude_self && j == q)) candidates.emplace_back(j, counts[j]);
    }

    const int64_t kk = std::min<int64_t>(k, static_cast<int64_t>(candidates.size()));
    std::vector<SimilarSample> result;
    if (kk == 0) return result;
    // A negative k ends in the library's length error, as for every query count.
    result.reserve(static_cast<size_t>(kk));

    // libstdc++'s heap-based partial sort: the heap root holds the smallest
    // count, a later candidate replaces it only with a strictly larger count,
    // so equal counts are ordered by the heap's moves and not by index.
    const auto more_shared = [](const std::pair<int32_t, int32_t>& a,
                                const std::pair<int32_t, int32_t>& b) {
        return a.second > b.second;
    };
    std::partial_sort(candidates.begin(), candidates.begin() + kk, candidates.end(),
                      more_shared);
    for (int64_t i = 0; i < kk; ++i) {
        const auto& c = candidates[static_cast<size_t>(i)];
        result.push_back(SimilarSample{c.first, static_cast<float>(c.second) * scale});
    }
    return result;
}

}  // namespace rf
