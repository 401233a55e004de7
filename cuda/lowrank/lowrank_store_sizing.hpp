// Device memory of the low-rank store, for the automatic batch size. No CUDA
// headers: the host-side sizing includes it.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

// Peak device bytes of a fit's low-rank store over n samples at `rank`
// (below 1: the automatic rank the fit's store takes), whether it draws its
// factors by subspace iteration or has become a one-pass sketch: sketches,
// bases and products of the factor draw, one tree's upload space, and the
// factor with its quantised copy. It does not grow with the number of trees
// (their tables stay on the host).
int64_t lowrank_store_device_bytes(int32_t n, int32_t rank);

}  // namespace cuda
}  // namespace rf
