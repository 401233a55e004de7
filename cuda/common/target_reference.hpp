// The value from which the device growers find a regression node's mean.
// Their float sums of w*y and w*y*y cancel once a node's rows lie far from
// where y is measured beside their spread (a node's variance s2/W - (s/W)^2
// of y = 1e4 + noise keeps nothing), so each node's mean is found from y
// less this reference, and the node's sums and searches measure y from that
// mean; a node value gives the reference back wherever one is written.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

// The mean of all n targets, summed in double in index order and rounded to
// float: one value per fit (every batch and tree alike, so the batch size
// leaves the trees as they are), and the point about which the centred
// targets' squares are smallest. Rounded to float so that y - reference is
// exact for every target within a factor of two of it. 0 without targets.
inline float target_reference(const float* y, int64_t n) {
    if (y == nullptr || n < 1) return 0.0f;
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += y[i];
    return static_cast<float>(sum / static_cast<double>(n));
}

}  // namespace cuda
}  // namespace rf
