// The samples of one tree grouped by terminal node, as the full-matrix
// proximity kernels read them.
#pragma once

#include <cstdint>
#include <vector>

namespace rf {
namespace cuda {

struct LeafTables {
    int32_t leaves = 0;
    std::vector<int32_t> nodexb;        // per sample: its leaf, -1 when it reaches none
    std::vector<int32_t> ndbegin;       // leaves + 1 offsets into leaf_members
    std::vector<int32_t> leaf_members;  // samples of each leaf, ascending
};

// Leaves are the terminal nodes (status -1) in node order; a sample whose
// node is out of range or not terminal belongs to no leaf.
LeafTables build_leaf_tables(const int32_t* nodestatus, const int32_t* nodextr, int32_t n,
                             int32_t node_count);

// The in-bag members of the terminal nodes of a whole forest, as RF-GAP
// reads them. Leaf ids run over the forest: tree t's node v is leaf
// first_leaf[t] + v. nodexb[t * n + i] is sample i's leaf in tree t (-1 when
// its node is negative); leaf L's in-bag samples (nin >= 1) are
// leaf_members[ndbegin[L] .. ndbegin[L + 1]), ascending.
struct ForestLeafTables {
    std::vector<int32_t> nodexb;  // ntree x n
    std::vector<int64_t> ndbegin;
    std::vector<int32_t> leaf_members;
};

// nin_all and nodextr_all are tree-major (entry t * n + i).
ForestLeafTables build_inbag_leaf_tables(const int32_t* nin_all, const int32_t* nodextr_all,
                                         int32_t ntree, int32_t n);

}  // namespace cuda
}  // namespace rf
