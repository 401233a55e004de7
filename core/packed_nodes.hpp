// The node fields a prediction walk reads, packed into one 16-byte record per
// node and built once per forest, so a tree's nodes stay together in cache.
// The walk follows the stored node arrays exactly: the same outcomes for
// terminal nodes, invalid variables, categories and children, and the step
// limit.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config.hpp"
#include "tree_builder.hpp"

namespace rf {

class RandomForest;

// Codes of PackedNode::var below 0 (kNodeTerminal marks a leaf); a
// categorical split on variable v is stored as kPackedCategorical - v.
constexpr int32_t kPackedStop = -2;  // split variable outside 0..mdim-1
constexpr int32_t kPackedCategorical = -3;

struct PackedNode {
    int32_t var;      // numeric split variable (>= 0) or one of the codes above
    uint32_t value;   // bits of the float threshold or leaf value; go-left row of a categorical split
    int32_t left;     // left child; the class index at a terminal node
    int32_t right;
};
static_assert(sizeof(PackedNode) == 16, "four nodes per cache line");

enum class WalkEnd : uint8_t {
    NoTree,     // maxnode < 1
    Terminal,   // reached a terminal node
    Stopped,    // invalid variable or child: ends where it stands
    StepLimit,  // maxnode steps without reaching a terminal node
};

struct WalkResult {
    WalkEnd end;
    int32_t node;
};

class PackedForest {
public:
    // Throws when the node arrays hold fewer than ntree x maxnode nodes.
    explicit PackedForest(const RandomForest& f);

    int32_t ntree() const { return T_; }
    int32_t maxnode() const { return N_; }
    bool has_values() const { return has_values_; }

    WalkResult walk(const float* row, int64_t t) const {
        if (N_ < 1) return {WalkEnd::NoTree, 0};
        const PackedNode* tree = nodes_.data() + t * N_;
        int32_t k = 0;
        int32_t steps = 0;
        for (;;) {
            const PackedNode& node = tree[k];
            const int32_t v = node.var;
            if (v == kNodeTerminal) return {WalkEnd::Terminal, k};
            bool left;
            if (v >= 0) {
                left = row[v] <= as_float(node.value);  // NaN goes right
            } else if (v == kPackedStop) {
                return {WalkEnd::Stopped, k};
            } else {
                const int32_t var = kPackedCategorical - v;
                left = category_goes_left(category_of(row[var]), cat_count_[var],
                                          goleft_.data() + static_cast<size_t>(node.value) * C_,
                                          C_);
            }
            const int32_t child = left ? node.left : node.right;
            // A child outside the tree cannot be followed; the walk ends here.
            if (child < 0 || child >= N_) return {WalkEnd::Stopped, k};
            if (++steps == N_) return {WalkEnd::StepLimit, child};
            k = child;
        }
    }

    // Class index stored at a terminal node.
    int32_t leaf_class(int64_t t, int32_t node) const { return nodes_[t * N_ + node].left; }
    // Regression value of a terminal node, and of a tree's root (a stopped walk's value).
    float leaf_value(int64_t t, int32_t node) const {
        return as_float(nodes_[t * N_ + node].value);
    }
    float root_value(int64_t t) const { return root_value_[static_cast<size_t>(t)]; }

    // True when the forest's node arrays are still the ones this was built from
    // (same shapes, same storage, same category table and node counts).
    bool matches(const RandomForest& f) const;

private:
    static float as_float(uint32_t bits) {
        float x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }

    struct Source {
        const void* data;
        size_t size;
        bool operator==(const Source& o) const { return data == o.data && size == o.size; }
    };
    static std::vector<Source> sources_of(const RandomForest& f);

    int32_t T_ = 0;
    int32_t N_ = 0;
    int32_t m_ = 0;
    int32_t C_ = 0;
    bool has_values_ = false;
    std::vector<PackedNode> nodes_;     // ntree x maxnode
    std::vector<uint8_t> goleft_;       // maxcat per categorical split node
    std::vector<float> root_value_;     // nodepred of each root
    std::vector<int32_t> cat_count_;    // category count per variable (1 when numeric)

    // What the record was built from, checked before each use.
    std::vector<Source> sources_;
    std::vector<int32_t> cat_;
    std::vector<int32_t> tree_node_counts_;
};

// The forest's packed nodes, built on first use and dropped whenever the node
// arrays change. Safe to use from several threads predicting on one forest.
class PackedNodeCache {
public:
    std::shared_ptr<const PackedForest> get(const RandomForest& f) const;
    void clear();

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const PackedForest> packed_;
};

}  // namespace rf
