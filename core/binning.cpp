#include "binning.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>

#include "config.hpp"

namespace rf {

namespace {

// Edges of a numeric feature from its sorted non-NaN values.
void numeric_edges(FeatureBins& fb, const std::vector<float>& sorted, int32_t J) {
    std::vector<float> distinct;
    for (float v : sorted) {
        if (distinct.empty() || v != distinct.back()) distinct.push_back(v);
    }
    fb.categorical = false;
    if (sorted.empty()) {
        // Every value is NaN: one empty lower bin, NaN in the upper one.
        fb.min_value = fb.max_value = 0.0f;
        distinct.push_back(0.0f);
    } else {
        fb.min_value = sorted.front();
        fb.max_value = sorted.back();
    }
    const int64_t U = static_cast<int64_t>(distinct.size());
    const float u0 = distinct.front();
    const float ulast = distinct.back();
    if (U <= 2) {
        fb.two_valued = true;
        fb.n_bins = 2;
        fb.edges[0] = u0 - 1.0f;
        fb.edges[1] = (ulast + u0) * 0.5f;
        fb.edges[2] = ulast + 1.0f;
        for (int32_t k = 3; k <= J; ++k) fb.edges[k] = ulast + 1.0f;
        return;
    }
    fb.two_valued = false;
    const int32_t nb = static_cast<int32_t>(std::min<int64_t>(J, U));
    fb.n_bins = nb;
    fb.edges[0] = u0 - 1.0f;
    for (int32_t k = 1; k <= nb; ++k) {
        int64_t idx = (static_cast<int64_t>(k) * U) / nb;
        if (idx >= U) idx = U - 1;
        fb.edges[k] = distinct[static_cast<size_t>(idx)];
    }
    for (int32_t k = nb + 1; k <= J; ++k) fb.edges[k] = fb.edges[nb];
    for (int32_t k = 1; k <= nb; ++k) {
        if (fb.edges[k - 1] >= fb.edges[k]) fb.edges[k] = fb.edges[k - 1] + 1e-7f;
    }
}

}  // namespace

namespace {

// Edges and feature-major codes of feature f.
void bin_feature(BinnedData& bd, const float* x, int32_t n, int32_t m, int32_t f,
                 const std::vector<int32_t>& cat, int32_t J) {
    FeatureBins& fb = bd.features[static_cast<size_t>(f)];
    if (!cat.empty() && static_cast<size_t>(f) < cat.size() && is_categorical_count(cat[f])) {
        fb.categorical = true;
        fb.two_valued = false;
        fb.n_bins = std::min(cat[f], kMaxBins);
    } else {
        std::vector<float> column;
        column.reserve(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
            const float v = x[static_cast<size_t>(i) * m + f];
            if (!std::isnan(v)) column.push_back(v);
        }
        std::sort(column.begin(), column.end());
        numeric_edges(fb, column, J);
    }
    uint8_t* codes = bd.bins_by_feature.data() + static_cast<size_t>(f) * n;
    for (int32_t i = 0; i < n; ++i) codes[i] = bin_code(fb, x[static_cast<size_t>(i) * m + f]);
}

}  // namespace

uint8_t bin_code(const FeatureBins& fb, float x) {
    const int32_t top = fb.n_bins > 0 ? fb.n_bins - 1 : 0;
    // NaN takes the top bin: every split sends NaN to the right, and the top
    // bin is never on the left of a histogram split.
    if (std::isnan(x)) return static_cast<uint8_t>(top);
    if (fb.categorical) {
        const double v = static_cast<double>(x) + 0.5;
        if (v < 1.0) return 0;
        if (v >= static_cast<double>(top)) return static_cast<uint8_t>(top);
        return static_cast<uint8_t>(static_cast<int32_t>(v));
    }
    if (fb.two_valued) return x > fb.edges[1] ? 1 : 0;
    if (x <= fb.edges[0]) return 0;
    if (x >= fb.edges[fb.n_bins]) return static_cast<uint8_t>(top);
    int32_t lo = 0;
    int32_t hi = fb.n_bins;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (fb.edges[mid] > x) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int32_t code = lo - 1;
    return static_cast<uint8_t>(code < 0 ? 0 : code);
}

BinnedData build_binned_data(const float* x, int32_t nsample, int32_t mdim,
                             const std::vector<int32_t>& cat, int32_t n_bins) {
    BinnedData bd;
    const int32_t n = nsample > 0 ? nsample : 0;
    const int32_t m = mdim > 0 ? mdim : 0;
    bd.bins.assign(static_cast<size_t>(n) * static_cast<size_t>(m), 0);
    bd.bins_by_feature.assign(bd.bins.size(), 0);
    bd.features.assign(static_cast<size_t>(m), FeatureBins());
    bd.n_samples = nsample;
    bd.n_features = mdim;
    bd.ready = true;

    const int32_t J = std::max(1, std::min(n_bins, kMaxBins));
    // Features are independent; a failure inside the region (an allocation)
    // is carried out of it and rethrown.
    std::exception_ptr failure;
#pragma omp parallel for schedule(dynamic, 1) if (m > 1 && n > 1000)
    for (int32_t f = 0; f < m; ++f) {
        try {
            bin_feature(bd, x, n, m, f, cat, J);
        } catch (...) {
#pragma omp critical(kav_binning_failure)
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
#pragma omp parallel for schedule(static) if (n > 1000)
    for (int32_t i = 0; i < n; ++i)
        for (int32_t f = 0; f < m; ++f)
            bd.bins[static_cast<size_t>(i) * m + f] =
                bd.bins_by_feature[static_cast<size_t>(f) * n + static_cast<size_t>(i)];
    return bd;
}

}  // namespace rf
