// memcpy shared out among the host's threads: one thread cannot keep up with
// a device's copies of a batch's results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rf {
namespace cuda {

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
