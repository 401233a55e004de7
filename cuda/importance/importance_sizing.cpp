// Device memory of the dense driver's importance step, for the sizing before
// growth. Host-only, shared by every build.
#include <algorithm>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

// The shuffles' generators take 48 bytes a variable; their work lives in
// the walks' terms and read marks, but for a chunk of one or two rows, whose
// one block's work (12 n bytes) comes from kVarimpMemoryReserve. The
// tree's baseline is a double.
uint64_t batched_importance_tree_bytes(uint64_t n, uint64_t m) {
    return 4 * (n + n * m + 2 * m + 1) + 8 + 8 + 5 * n * m + 4 * n + 48 * m;
}

uint64_t least_importance_step_bytes(uint64_t n, uint64_t m) {
    return std::min(batched_importance_tree_bytes(n, m) + kVarimpMemoryReserve, 13 * n * m);
}

}  // namespace cuda
}  // namespace rf
