#include "weight_sums.hpp"

namespace rf {

namespace {

template <class Real>
Real running_sums(const float* weights, int32_t n, std::vector<Real>& sums) {
    sums.resize(static_cast<size_t>(n));
    Real sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        sum += static_cast<Real>(weights[i]);
        sums[static_cast<size_t>(i)] = sum;
    }
    return sum;
}

}  // namespace

WeightSums::WeightSums(const float* weights, int32_t n) {
    if (weights == nullptr || n < 1) return;
    if (wide_weight_sums(n)) {
        wide_total = running_sums(weights, n, wide);
    } else {
        narrow_total = running_sums(weights, n, narrow);
    }
}

WeightSumsView WeightSums::view_at(const float* narrow_at, const double* wide_at) const {
    WeightSumsView v;
    if (!narrow.empty()) {
        v.narrow = narrow_at;
        v.narrow_total = narrow_total;
    }
    if (!wide.empty()) {
        v.wide = wide_at;
        v.wide_total = wide_total;
    }
    return v;
}

}  // namespace rf
