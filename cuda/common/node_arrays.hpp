// The node arrays of a batch or a forest as one record: T trees of maxnode
// slots each, tree t at t * maxnode (treemap at 2 * t * maxnode, catgoleft at
// t * maxnode * maxcat). Plain pointers and counts, so kernels take it by
// value (device pointers) and host code uses the same record for its copies.
// No CUDA header: host-only units include it too.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

template <class Int, class Real>
struct NodeArraysOf {
    Int* treemap = nullptr;      // left child at 2j, right at 2j + 1
    Int* nodestatus = nullptr;
    Real* xbestsplit = nullptr;
    Int* bestvar = nullptr;
    Int* nodeclass = nullptr;
    Int* catgoleft = nullptr;    // maxcat per node, or null
    Int* node_counts = nullptr;  // one per tree
    int32_t maxnode = 0;
    int32_t maxcat = 0;
};

// What a grower writes.
using NodeArrays = NodeArraysOf<int32_t, float>;
// What a walk, a vote or a step after growth reads.
using NodeArraysView = NodeArraysOf<const int32_t, const float>;

inline NodeArraysView read_only(const NodeArrays& a) {
    return NodeArraysView{a.treemap,   a.nodestatus,  a.xbestsplit, a.bestvar, a.nodeclass,
                          a.catgoleft, a.node_counts, a.maxnode,    a.maxcat};
}

}  // namespace cuda
}  // namespace rf
