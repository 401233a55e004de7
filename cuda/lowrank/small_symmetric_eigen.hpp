// Eigendecomposition of the small symmetric matrices (a few hundred rows at
// most) that the low-rank store and its MDS reduce their problems to. Done on
// the host: the same answer in every build, and cheaper than a device round
// trip at these sizes.
#pragma once

#include <cstdint>
#include <vector>

namespace rf {
namespace cuda {

struct SmallEigen {
    std::vector<double> values;   // descending
    std::vector<double> vectors;  // column-major k x k, column j for values[j]
};

// a: column-major k x k, symmetrised before use.
SmallEigen small_symmetric_eigen(std::vector<double> a, int32_t k);

}  // namespace cuda
}  // namespace rf
