// Device memory of the dense driver's importance step, for the sizing before
// growth. No CUDA headers: the host-side sizing includes it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace rf {
namespace cuda {

// Free device memory the batched route leaves alone.
constexpr uint64_t kVarimpMemoryReserve = 100ull << 20;

// Bytes the batched route needs for one tree of n x m rows: its OOB list,
// one shuffled list per variable, the iv row, a term per variable, two
// scalars and its OOB offset, and where its own walks first read each
// variable (a flag and a term per position and variable, a term per
// position).
inline uint64_t batched_importance_tree_bytes(uint64_t n, uint64_t m) {
    return 4 * (n + n * m + 2 * m + 2) + 8 + 5 * n * m + 4 * n;
}

// The least the step takes for one tree on either route, beyond the rows the
// batch holds: the batched route above its reserve, or the tree-by-tree
// route's own copy of the rows, local terms, first reads and permuted terms
// (13 bytes a cell and more).
inline uint64_t least_importance_step_bytes(uint64_t n, uint64_t m) {
    return std::min(batched_importance_tree_bytes(n, m) + kVarimpMemoryReserve, 13 * n * m);
}

}  // namespace cuda
}  // namespace rf
