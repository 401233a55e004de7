// The value from which both device growers measure a regression node's
// targets: the node's own mean, so that the float sums every split score
// reads hold the node's spread, not its distance from the fit's reference
// (target_reference.hpp), from which the mean itself is found.
#pragma once

#include <cmath>

namespace rf {
namespace cuda {

// The node's mean in y's units, from its mean less the fit's reference
// (0 for a node without weight); the fit's reference where that is not
// finite.
__device__ inline float node_reference(float fit_reference, float centred_mean) {
    const float mean = fit_reference + centred_mean;
    return isfinite(mean) ? mean : fit_reference;
}

}  // namespace cuda
}  // namespace rf
