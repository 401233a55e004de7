// Host-only parts of the low-rank store shared by every build: the rank rule,
// the memory figures and the OOB counts.
#include <algorithm>
#include <cmath>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

int32_t auto_lowrank_rank(int32_t n, int32_t max_rank) {
    const int32_t cap = max_rank >= 1 ? max_rank : 100;
    if (n < 1) return cap;
    int32_t root = static_cast<int32_t>(std::sqrt(static_cast<double>(n)));
    while (static_cast<int64_t>(root) * root > n) --root;
    while (static_cast<int64_t>(root + 1) * (root + 1) <= n) ++root;
    return std::max(1, std::min(cap, root));
}

int64_t lowrank_memory_bytes(int32_t n, int32_t rank, int32_t level) {
    const int64_t elements = static_cast<int64_t>(std::max(n, 0)) * std::max(rank, 0);
    switch (level) {
        case 0: return 2 * elements * 4;
        case 1: return 2 * elements * 2;
        case 2: return 2 * elements;
        case 3: return 2 * ((elements + 1) / 2);
        default: return 0;
    }
}

int64_t lowrank_store_device_bytes(int32_t n, int32_t rank) {
    if (n < 1) return 0;
    // The fit's store: the asked rank, else the automatic one capped at 1000.
    const int64_t r = std::min<int64_t>(n, rank >= 1 ? rank : auto_lowrank_rank(n, 1000));
    int64_t k = std::min<int64_t>(n, 2 * r + 10);
    int64_t l = std::min<int64_t>(n, 2 * k + 1);
    if (n <= 4 * k) k = l = n;
    const int64_t N = n;
    const int64_t d = sizeof(double);
    // Subspace iteration: basis, product and the basis being formed.
    const int64_t iteration = 3 * N * k * d + 3 * k * k * d;
    // One-pass sketch: both sketches, the co-range test block and the basis.
    const int64_t one_pass = N * (k + l) * d + N * l * d + 2 * N * k * d + 3 * l * k * d;
    // One tree's tables: offsets, members and weights, each at most n.
    const int64_t tree = 4 * (N + 1) * 4;
    // A and B, and the quantised copy (two bytes an element at most).
    const int64_t factor = 2 * N * r * d + 2 * N * r + 4 * r;
    return std::max(iteration, one_pass) + tree + factor;
}

bool should_use_lowrank(int32_t n, uint64_t available_bytes) {
    if (available_bytes == 0) return true;
    const uint64_t full = 8ull * static_cast<uint64_t>(static_cast<int64_t>(n) * n);
    return static_cast<double>(full) > static_cast<double>(available_bytes / 2);
}

// A rank asked for is kept, clamped to n; rank 0 asks for the automatic one.
LowRankProximity::LowRankProximity(int32_t n, int32_t rank, int32_t quant_level,
                                   int32_t max_rank, int32_t power_iterations)
    : n_(n), target_rank_(rank), quant_level_(quant_level), max_rank_(max_rank),
      power_iterations_(power_iterations) {
    if (target_rank_ < 1) target_rank_ = auto_lowrank_rank(n_, max_rank_);
    if (n_ >= 1) target_rank_ = std::min(target_rank_, n_);
}

void LowRankProximity::set_oob_counts(const int32_t* counts) {
    if (counts == nullptr || n_ < 1) {
        oob_counts_.clear();
        return;
    }
    oob_counts_.assign(counts, counts + n_);
}

int64_t LowRankProximity::memory_bytes() const {
    return lowrank_memory_bytes(n_, rank_, quant_level_);
}

}  // namespace cuda
}  // namespace rf
