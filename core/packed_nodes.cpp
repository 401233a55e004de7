/*
 * Flattens a forest's separate node arrays into one record per node and keeps the result for
 * reuse. The constructor checks the array sizes, counts categorical splits to give each tree its
 * own range of go-left rows, then fills the trees in parallel. The cache hands out one shared copy
 * and rebuilds it under its mutex when matches finds a difference.
 */
#include "packed_nodes.hpp"

#include <algorithm>
#include <stdexcept>

#include "random_forest.hpp"
#include "team_threads.hpp"

namespace rf {

namespace {

uint32_t float_bits(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace

// Identity is address and length, not content: values rewritten in place still compare equal, so
// such a change needs PackedNodeCache::clear.
std::vector<PackedForest::Source> PackedForest::sources_of(const RandomForest& f) {
    const auto of = [](const auto& v) { return Source{v.data(), v.size()}; };
    return {of(f.nodestatus_), of(f.bestvar_),  of(f.xbestsplit_), of(f.treemap_),
            of(f.catgoleft_),  of(f.nodeclass_), of(f.nodepred_)};
}

PackedForest::PackedForest(const RandomForest& f)
    : T_(std::max(f.config_.ntree, 0)),
      N_(f.config_.maxnode),
      m_(f.config_.mdim),
      C_(f.config_.maxcat),
      sources_(sources_of(f)),
      cat_(f.cat_),
      tree_node_counts_(f.tree_node_counts_) {
    const int64_t slots = int64_t{T_} * std::max<int64_t>(N_, 0);
    const auto short_of = [](size_t have, int64_t want) {
        return static_cast<int64_t>(have) < want;
    };
    if (short_of(f.nodestatus_.size(), slots) || short_of(f.bestvar_.size(), slots) ||
        short_of(f.xbestsplit_.size(), slots) || short_of(f.nodeclass_.size(), slots) ||
        short_of(f.treemap_.size(), 2 * slots) ||
        short_of(f.catgoleft_.size(), slots * std::max<int64_t>(C_, 0))) {
        throw std::runtime_error(
            "Prediction: the forest's node arrays do not hold ntree x maxnode nodes");
    }
    has_values_ = static_cast<int64_t>(f.nodepred_.size()) >= slots;

    cat_count_.assign(static_cast<size_t>(std::max(m_, 0)), 1);
    for (size_t v = 0; v < cat_count_.size() && v < f.cat_.size(); ++v) cat_count_[v] = f.cat_[v];

    // Categorical split nodes get a row of the compact go-left table, tree by
    // tree in slot order.
    const int64_t N = std::max(N_, 0);
    // Has to select the same nodes as the categorical branch of the fill below, or rows would run
    // into the next tree's range.
    const auto categorical_split = [&](int64_t s) {
        const int32_t v = f.bestvar_[s];
        return f.nodestatus_[s] != kNodeTerminal && v >= 0 && v < m_ &&
               is_categorical_count(cat_count_[v]);
    };
    std::vector<int64_t> first_row(static_cast<size_t>(T_) + 1, 0);
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (slots > 65536)
    for (int64_t t = 0; t < T_; ++t) {
        int64_t count = 0;
        for (int64_t s = t * N; s < (t + 1) * N; ++s) count += categorical_split(s) ? 1 : 0;
        first_row[t + 1] = count;
    }
    // The running sum turns counts into first rows: counts 2, 0, 3 give 0, 2, 2, 5. Threads
    // therefore write disjoint rows, and the last entry sizes the table.
    for (int64_t t = 0; t < T_; ++t) first_row[t + 1] += first_row[t];
    const int64_t width = std::max(C_, 0);
    goleft_.assign(static_cast<size_t>(first_row[T_] * width), 0);
    nodes_.resize(static_cast<size_t>(slots));
    root_value_.assign(static_cast<size_t>(T_), 0.0f);

#pragma omp parallel for num_threads(team_threads()) schedule(static) if (slots > 65536)
    for (int64_t t = 0; t < T_; ++t) {
        int64_t row = first_row[t];
        for (int64_t s = t * N; s < (t + 1) * N; ++s) {
            PackedNode& p = nodes_[s];
            const int32_t v = f.bestvar_[s];
            p.left = f.treemap_[2 * s];
            p.right = f.treemap_[2 * s + 1];
            if (f.nodestatus_[s] == kNodeTerminal) {
                p.var = kNodeTerminal;
                // Replaces the child copied above; walk returns at a terminal node before it would
                // follow left.
                p.left = f.nodeclass_[s];
                p.value = float_bits(has_values_ ? f.nodepred_[s] : 0.0f);
            } else if (v < 0 || v >= m_) {
                p.var = kPackedStop;
                p.value = 0;
            } else if (categorical_split(s)) {
                // Variable 0 becomes -3 and variable 4 becomes -7, below kPackedStop, and walk
                // subtracts again to recover the variable.
                p.var = kPackedCategorical - v;
                p.value = static_cast<uint32_t>(row);
                uint8_t* go = goleft_.data() + row * width;
                for (int64_t c = 0; c < width; ++c) go[c] = f.catgoleft_[s * width + c] == 1;
                ++row;
            } else {
                p.var = v;
                p.value = float_bits(f.xbestsplit_[s]);
            }
        }
    }
    if (has_values_ && N_ > 0) {
        // Kept apart because a root that splits holds its threshold or go-left row in value.
        for (int64_t t = 0; t < T_; ++t) root_value_[t] = f.nodepred_[t * N_];
    }
}

// Clamps ntree as the constructor does; otherwise a negative count would never match and each get
// would rebuild.
bool PackedForest::matches(const RandomForest& f) const {
    return T_ == std::max(f.config_.ntree, 0) && N_ == f.config_.maxnode &&
           m_ == f.config_.mdim && C_ == f.config_.maxcat && cat_ == f.cat_ &&
           tree_node_counts_ == f.tree_node_counts_ && sources_ == sources_of(f);
}

std::shared_ptr<const PackedForest> PackedNodeCache::get(const RandomForest& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Building under the lock makes concurrent callers wait for one copy. Replacing it leaves
    // earlier callers' copies alive through their own shared_ptr.
    if (!packed_ || !packed_->matches(f)) packed_ = std::make_shared<const PackedForest>(f);
    return packed_;
}

void PackedNodeCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packed_.reset();
}

}  // namespace rf
