// Running sums of the sample weights in sample order, which a weighted
// bootstrap draw searches: the first sample whose sum reaches u x total.
// The CPU bootstrap and both GPU growers draw through these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index_draw.hpp"
#include "node_arrays.hpp"

namespace rf {

// The sums of one fit, in host or device memory. Up to kFloatIndexLimit
// samples they are single precision (narrow), the sums every stored forest
// was drawn from; past it a float sum of ones stops growing at 2^24, so
// they are double (wide). At most one of the two is set; neither for
// unweighted draws.
struct WeightSumsView {
    const float* narrow = nullptr;
    float narrow_total = 0.0f;
    const double* wide = nullptr;
    double wide_total = 0.0;
};

// First position of sums[0 .. n - 1] not below target, n - 1 when none is.
template <class Real>
KAV_HOST_DEVICE inline int32_t first_sum_reaching(const Real* sums, int32_t n, Real target) {
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (hi > lo) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (sums[mid] < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < 0 ? 0 : lo;
}

// A draw on narrow sums from a single-precision uniform u in [0, 1].
KAV_HOST_DEVICE inline int32_t narrow_weighted_index(const WeightSumsView& w, int32_t n,
                                                     float u) {
    return first_sum_reaching(w.narrow, n, u * w.narrow_total);
}

// A draw on wide sums from one generator word, taken as the uniform
// (word + 1/2) / 2^32 in double.
KAV_HOST_DEVICE inline int32_t wide_weighted_index(const WeightSumsView& w, int32_t n,
                                                   uint32_t word) {
    const double u = (static_cast<double>(word) + 0.5) * (1.0 / 4294967296.0);
    return first_sum_reaching(w.wide, n, u * w.wide_total);
}

// Whether n samples draw from wide sums.
inline bool wide_weight_sums(int64_t n) { return n > kFloatIndexLimit; }

// Bytes of the running sums of n samples.
inline size_t weight_sum_bytes(int64_t n) {
    const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    return count * (wide_weight_sums(n) ? sizeof(double) : sizeof(float));
}

// The running sums of weights[0 .. n - 1] in host memory, summed in sample
// order; empty for null weights or n below 1.
struct WeightSums {
    std::vector<float> narrow;
    std::vector<double> wide;
    float narrow_total = 0.0f;
    double wide_total = 0.0;

    WeightSums() = default;
    WeightSums(const float* weights, int32_t n);
    // The view of these sums held at narrow_at and wide_at: their host
    // vectors, or copies of them in device memory.
    WeightSumsView view_at(const float* narrow_at, const double* wide_at) const;
    WeightSumsView view() const { return view_at(narrow.data(), wide.data()); }
};

}  // namespace rf
