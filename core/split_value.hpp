// The value a numeric split stores. Every route, host and device, exact and
// binned, dense and CSR, stores the point midway between the largest value
// on the left side and the smallest on the right among the node's in-bag
// members: a value that falls in the gap (a new row, an OOB row, a permuted
// one) then takes the side it lies nearer, on every route alike. The in-bag
// rows keep their sides: the value is never below the left side's largest
// nor up to the right side's smallest.
#pragma once

#include "node_arrays.hpp"

namespace rf {

// The float nearest (left + right) / 2 taken in double, for left < right.
// When that rounds up to `right` (two adjacent floats), `left` itself.
KAV_HOST_DEVICE inline float split_midpoint(float left, float right) {
    const float mid =
        static_cast<float>((static_cast<double>(left) + static_cast<double>(right)) * 0.5);
    return mid < right ? mid : left;
}

}  // namespace rf
