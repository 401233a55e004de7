// The value the device growers measure a regression target from. Their
// float sums of w*y and w*y*y cancel once the targets' mean is large beside
// their spread (a node's variance s2/W - (s/W)^2 of y = 1e4 + noise keeps
// nothing), so the growers work on y minus this reference and give it back
// wherever a node value is written.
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
