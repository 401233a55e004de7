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

}  // namespace cuda
}  // namespace rf
