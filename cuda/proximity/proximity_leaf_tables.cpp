#include "cuda/proximity/proximity_leaf_tables.hpp"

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

}  // namespace cuda
}  // namespace rf
