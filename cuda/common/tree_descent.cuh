// One step of a tree descent on the device, shared by every kernel that
// walks samples down grown trees.
#pragma once

#include <cstdint>

#include "cuda/common/launch.cuh"
#include "core/category_rule.hpp"
#include "core/node_arrays.hpp"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

// Categories of feature v; a feature without an entry counts as numeric.
__host__ __device__ inline int32_t category_count(const int32_t* cat, int32_t v, int32_t m) {
    return (cat != nullptr && v >= 0 && v < m) ? cat[v] : 1;
}

// Child side a sample takes at an internal node: 0 left, 1 right. A feature
// with more than two categories follows the category rule; numeric features
// go left when value <= split (NaN goes right).
__host__ __device__ inline int32_t split_side(float value, int32_t count, float split,
                                              const int32_t* goleft_row, int32_t maxcat) {
    if (count <= 2) return value <= split ? 0 : 1;
    return category_goes_left(category_of(value), count, goleft_row, maxcat) ? 0 : 1;
}

}  // namespace cuda
}  // namespace rf

namespace rf {
namespace cuda {

// Values of one sample's row.
struct RowValues {
    const float* row;
    __host__ __device__ float operator()(int32_t v) const { return row[v]; }
};

// A sample's row with variable m read from a partner sample: the walk of a
// permuted variable.
struct PermutedRowValues {
    const float* x;
    int32_t mdim;
    int32_t sample;
    int32_t partner;
    int32_t m;
    __host__ __device__ float operator()(int32_t v) const {
        const int32_t r = v == m ? partner : sample;
        return x[static_cast<size_t>(r) * static_cast<size_t>(mdim) + static_cast<size_t>(v)];
    }
};

// One tree's node arrays (a NodeArraysView at the tree's offset, catgoleft
// may be null) and how many of its nodes a walk may reach.
struct DescentTree {
    NodeArraysView nodes;
    int32_t node_count = 0;
};

// Tree t of a batch's node arrays with node_count live nodes.
__host__ __device__ inline DescentTree descent_tree_of(const NodeArraysView& a, int32_t t,
                                                       int32_t node_count) {
    return DescentTree{a.tree(t), node_count};
}

// Child of `node` on the side split_side gives for `value`; feature_count
// is the split feature's category count (1 or 2: numeric).
__host__ __device__ inline int32_t next_node(const NodeArraysView& t, int32_t node, float value,
                                             int32_t feature_count) {
    const int32_t* goleft =
        t.catgoleft != nullptr && t.maxcat > 0
            ? t.catgoleft + static_cast<size_t>(node) * static_cast<size_t>(t.maxcat)
            : nullptr;
    const int32_t side =
        split_side(value, feature_count, t.xbestsplit[node], goleft, t.maxcat);
    return t.treemap[2 * static_cast<size_t>(node) + side];
}

// Whether a walk ends at `node`: a terminal node, or a split feature that
// is not one of the m features.
__host__ __device__ inline bool descent_ends(const NodeArraysView& t, int32_t node, int32_t m) {
    if (t.nodestatus[node] == kNodeTerminal) return true;
    const int32_t v = t.bestvar[node];
    return v < 0 || v >= m;
}

// Where a descent stands: at `node`, about to read its split, after
// `steps` moves.
struct DescentPoint {
    int32_t node;
    int32_t steps;
};

// Ignores the reads of a descent.
struct NoDescentReads {
    __host__ __device__ void operator()(const DescentPoint&, int32_t) const {}
};

// The descent of descend_tree carried on from a point where an earlier walk
// of it stood (node inside the tree, steps below step_cap); on_read(point,
// feature) hears every split before its value is read.
template <class Values, class OnRead = NoDescentReads>
__host__ __device__ inline int32_t descend_tree_from(const Values& value, int32_t m,
                                                     const DescentTree& t, const int32_t* cat,
                                                     int32_t step_cap, DescentPoint from,
                                                     OnRead on_read = {}) {
    const NodeArraysView& a = t.nodes;
    int32_t node = from.node;
    for (int32_t steps = from.steps;;) {
        if (descent_ends(a, node, m)) return node;
        const int32_t v = a.bestvar[node];
        on_read(DescentPoint{node, steps}, v);
        node = next_node(a, node, value(v), category_count(cat, v, m));
        ++steps;
        if (steps >= step_cap || node < 0 || node >= t.node_count) return node;
    }
}

// The descent every walk of a grown tree takes, terminal nodes, OOB tests
// and importance alike, so that a sample whose values do not change never
// changes leaf. Ends at a terminal node, at a node whose split feature is
// not a feature, after step_cap steps, or when a child leaves
// 0 .. node_count - 1; the node reached last is the answer.
template <class Values, class OnRead = NoDescentReads>
__host__ __device__ inline int32_t descend_tree(const Values& value, int32_t m,
                                                const DescentTree& t, const int32_t* cat,
                                                int32_t step_cap, OnRead on_read = {}) {
    if (t.node_count < 1 || step_cap < 1) return 0;
    return descend_tree_from(value, m, t, cat, step_cap, DescentPoint{0, 0}, on_read);
}

}  // namespace cuda
}  // namespace rf
