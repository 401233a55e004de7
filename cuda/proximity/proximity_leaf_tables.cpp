/*
 * Groups sample indices by the tree node they end in, using counting sorts: count per leaf, turn
 * the counts into offsets, then place the samples. One function does this for all samples of a
 * single tree, the other for the in-bag samples of a whole forest under one running leaf
 * numbering. Both visit samples in index order, which is what keeps each leaf's members ascending.
 */
#include "cuda/proximity/proximity_leaf_tables.hpp"

#include <algorithm>
#include <cstddef>

#include "tree_builder.hpp"

namespace rf {
namespace cuda {

LeafTables build_leaf_tables(const int32_t* nodestatus, const int32_t* nodextr, int32_t n,
                             int32_t node_count) {
    LeafTables t;
    std::vector<int32_t> leaf_of_node(static_cast<size_t>(node_count > 0 ? node_count : 0), -1);
    for (int32_t k = 0; k < node_count; ++k)
        if (nodestatus[k] == kNodeTerminal) leaf_of_node[k] = t.leaves++;
    t.nodexb.assign(static_cast<size_t>(n > 0 ? n : 0), -1);
    // Counts go one slot to the right, so the running sum turns them into start offsets in place.
    // With leaves at nodes 1 and 2 and samples ending in nodes 2, 1, 2, the counts {0, 1, 2}
    // become {0, 1, 3} and leaf_members is {1, 0, 2}.
    t.ndbegin.assign(static_cast<size_t>(t.leaves) + 1, 0);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t node = nodextr[i];
        if (node < 0 || node >= node_count || leaf_of_node[node] < 0) continue;
        t.nodexb[i] = leaf_of_node[node];
        ++t.ndbegin[t.nodexb[i] + 1];
    }
    for (int32_t L = 0; L < t.leaves; ++L) t.ndbegin[L + 1] += t.ndbegin[L];
    t.leaf_members.assign(static_cast<size_t>(t.ndbegin[t.leaves]), 0);
    std::vector<int32_t> next(t.ndbegin.begin(), t.ndbegin.end() - 1);
    for (int32_t i = 0; i < n; ++i)
        if (t.nodexb[i] >= 0) t.leaf_members[next[t.nodexb[i]]++] = i;
    return t;
}

ForestLeafTables build_inbag_leaf_tables(const int32_t* nin_all, const int32_t* nodextr_all,
                                         int32_t ntree, int32_t n) {
    ForestLeafTables f;
    const size_t nn = static_cast<size_t>(n > 0 ? n : 0);
    f.nodexb.assign(static_cast<size_t>(ntree > 0 ? ntree : 0) * nn, -1);
    f.ndbegin.push_back(0);
    for (int32_t t = 0; t < ntree; ++t) {
        const int32_t* nin = nin_all + static_cast<size_t>(t) * nn;
        const int32_t* node = nodextr_all + static_cast<size_t>(t) * nn;
        int32_t* leaf = f.nodexb.data() + static_cast<size_t>(t) * nn;
        // The tree takes top + 1 leaf ids, one for each node up to its highest used one, even
        // where a node has no members. After a tree with top 2, node 1 of the next tree is leaf 4.
        // A tree with only negative nodes takes none.
        int32_t top = -1;
        for (size_t i = 0; i < nn; ++i) top = std::max(top, node[i]);
        // Counting sort of the in-bag samples by node: members stay ascending.
        const int64_t first = static_cast<int64_t>(f.ndbegin.size()) - 1;
        const int64_t base = f.ndbegin.back();
        std::vector<int64_t> begin(static_cast<size_t>(top) + 2, 0);
        for (size_t i = 0; i < nn; ++i) {
            if (node[i] < 0) continue;
            leaf[i] = static_cast<int32_t>(first + node[i]);
            // Out-of-bag samples still get their leaf id above, but are not counted as members.
            if (nin[i] >= 1) ++begin[static_cast<size_t>(node[i]) + 1];
        }
        for (size_t v = 1; v < begin.size(); ++v) begin[v] += begin[v - 1];
        f.leaf_members.resize(static_cast<size_t>(base + begin.back()));
        std::vector<int64_t> next(begin.begin(), begin.end() - 1);
        for (size_t i = 0; i < nn; ++i)
            if (node[i] >= 0 && nin[i] >= 1)
                f.leaf_members[static_cast<size_t>(base + next[node[i]]++)] =
                    static_cast<int32_t>(i);
        for (size_t v = 1; v < begin.size(); ++v) f.ndbegin.push_back(base + begin[v]);
    }
    return f;
}

}  // namespace cuda
}  // namespace rf
