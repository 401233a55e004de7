#include "weight_sums.hpp"

#include <cmath>
#include <limits>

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

// The float total the narrow sums end on, summed in the same order.
float float_total(const float* weights, int64_t n) {
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) sum += weights[i];
    return sum;
}

// Whether float sums ending on `total` hold every weight (kNarrowWeightSpacings).
bool float_sums_hold(const float* weights, int64_t n, float total) {
    if (!std::isfinite(total)) return false;
    // The spacing above the total, the widest any of the sums meets.
    const float spacing = std::nextafter(total, std::numeric_limits<float>::infinity()) - total;
    const double least = kNarrowWeightSpacings * static_cast<double>(spacing);
    for (int64_t i = 0; i < n; ++i) {
        if (weights[i] > 0.0f && static_cast<double>(weights[i]) < least) return false;
    }
    return true;
}

// Words a draw on wide sums ending on `total` takes (kWideWordShare).
int32_t wide_draw_words(const float* weights, int32_t n, double total) {
    const double least = kWideWordShare * total;
    for (int32_t i = 0; i < n; ++i) {
        if (weights[i] > 0.0f && static_cast<double>(weights[i]) < least) return 2;
    }
    return 1;
}

}  // namespace

WeightSumWidth weight_sum_width(const float* weights, int64_t n) {
    if (weights == nullptr || n < 1) return WeightSumWidth::none;
    return float_sums_hold(weights, n, float_total(weights, n)) ? WeightSumWidth::narrow
                                                                : WeightSumWidth::wide;
}

WeightSums::WeightSums(const float* weights, int32_t n) {
    if (weights == nullptr || n < 1) return;
    narrow_total = running_sums(weights, n, narrow);
    if (float_sums_hold(weights, n, narrow_total)) return;
    std::vector<float>().swap(narrow);
    narrow_total = 0.0f;
    wide_total = running_sums(weights, n, wide);
    wide_words = wide_draw_words(weights, n, wide_total);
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
        v.wide_words = wide_words;
    }
    return v;
}

}  // namespace rf
