// The node arrays of one tree, a batch or a forest as one record: T trees of
// maxnode slots each, tree t at t * maxnode (treemap at 2 * t * maxnode,
// catgoleft at t * maxnode * maxcat). Plain pointers and counts, so kernels
// take it by value (device pointers) and host code uses the same record for
// its slices and copies. No CUDA header: every unit may include it.
#pragma once

#include <cstddef>
#include <cstdint>

// Callable from host code and from kernels alike.
#if defined(__CUDACC__)
#define KAV_HOST_DEVICE __host__ __device__
#else
#define KAV_HOST_DEVICE
#endif

namespace rf {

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
    Real* tnodewt = nullptr;     // or null where a step does not carry it
    Real* nodepred = nullptr;    // regression only; null otherwise

    // Tree t of a batch or forest, as a record of one tree.
    KAV_HOST_DEVICE NodeArraysOf tree(int32_t t) const {
        const size_t base = static_cast<size_t>(t) * static_cast<size_t>(maxnode);
        return NodeArraysOf{at(treemap, 2 * base),
                            at(nodestatus, base),
                            at(xbestsplit, base),
                            at(bestvar, base),
                            at(nodeclass, base),
                            at(catgoleft, base * static_cast<size_t>(maxcat > 0 ? maxcat : 0)),
                            at(node_counts, static_cast<size_t>(t)),
                            maxnode,
                            maxcat,
                            at(tnodewt, base),
                            at(nodepred, base)};
    }

private:
    template <class P>
    KAV_HOST_DEVICE static P* at(P* p, size_t offset) { return p ? p + offset : p; }
};

// What a grower writes.
using NodeArrays = NodeArraysOf<int32_t, float>;
// What a walk, a vote or a step after growth reads.
using NodeArraysView = NodeArraysOf<const int32_t, const float>;

KAV_HOST_DEVICE inline NodeArraysView read_only(const NodeArrays& a) {
    return NodeArraysView{a.treemap,   a.nodestatus,  a.xbestsplit, a.bestvar, a.nodeclass,
                          a.catgoleft, a.node_counts, a.maxnode,    a.maxcat,  a.tnodewt,
                          a.nodepred};
}

}  // namespace rf
