// The host's threads on a batch's results: memcpy shared out among them (one
// thread cannot keep up with a device's copies), and the sizes at which the
// batch's host steps share out their loops.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rf {
namespace cuda {

// Below this many (tree, row) pairs one thread finishes a host step within
// a few milliseconds, less than waking a team costs on a busy host.
constexpr int64_t kHostTeamFrom = int64_t{1} << 22;
// Rows per task of the row-parallel host steps: each task walks the batch's
// trees over a slice that stays in cache.
constexpr int64_t kHostRowSlice = 4096;

struct CopyPiece {
    void* dst;
    const void* src;
    size_t bytes;
};

// Every piece copied, in slices taken by whichever thread is free, so one
// thread the system holds back delays the rest by one slice at most.
void parallel_copy(const CopyPiece* pieces, size_t count);

inline void parallel_copy(void* dst, const void* src, size_t bytes) {
    const CopyPiece piece{dst, src, bytes};
    parallel_copy(&piece, 1);
}

// Terminal nodes as the leaf-assignment record keeps them (16 bits each).
void narrow_leaf_assignments(const int32_t* nodextr, int16_t* out, size_t count);

}  // namespace cuda
}  // namespace rf
