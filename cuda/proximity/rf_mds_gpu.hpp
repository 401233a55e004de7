// Three-dimensional classical MDS of a full proximity matrix already in
// device memory, with its memory estimate. For native callers; the forest's
// own MDS runs on the CPU or from the low-rank factors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rf {
namespace cuda {

struct GpuMdsMemoryCheck {
    bool ok = true;
    std::string message;  // empty when ok
};

// 32 n^2 + 72 n + 8 bytes.
int64_t gpu_mds_memory_required(int32_t n);

// Passes when the device has 1.5 times the estimate available: the recorded
// device's usable memory, or the device's free memory when nothing is
// recorded yet.
GpuMdsMemoryCheck gpu_mds_memory_check(int32_t n);

// P: n x n doubles in device memory, symmetric, element (i, j) at i*n + j.
// The dissimilarities are those of the CPU MDS: d(i, j) = max(P) - P(i, j),
// 0 on the diagonal; B = -1/2 J D^2 J is decomposed and the three components
// of largest |eigenvalue| give the coordinates (sqrt(lambda) times the
// eigenvector; 0 for lambda <= 0 and for the third axis when n = 2).
// Returns n x 3 doubles, row-major. Throws std::runtime_error on failure.
std::vector<double> gpu_mds(const double* P, int32_t n, bool check_memory);

}  // namespace cuda
}  // namespace rf
