// Histogram bins of the training matrix: one 8-bit code per cell.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rf {

constexpr int32_t kMaxBins = 256;
constexpr int32_t kBinEdges = kMaxBins + 1;

struct FeatureBins {
    int32_t n_bins = kMaxBins;
    float edges[kBinEdges] = {};
    bool categorical = false;
    bool two_valued = false;
    float min_value = 0.0f;
    float max_value = 0.0f;
};

struct BinnedData {
    // nsample x mdim, row-major by sample; a CPU fit leaves it empty (its
    // search reads bins_by_feature).
    std::vector<uint8_t> bins;
    // The same codes feature-major (mdim x nsample): a node's members are in
    // ascending sample order, so the CPU histogram scan reads a column forward.
    std::vector<uint8_t> bins_by_feature;
    std::vector<FeatureBins> features;   // mdim
    // features[f].n_bins, mdim of them (or empty): a split search reads the
    // count alone, and wide matrices' FeatureBins lie far apart.
    std::vector<int32_t> bin_counts;
    int32_t n_samples = 0;
    int32_t n_features = 0;
    bool ready = false;
};

// Builds the bins of a row-major nsample x mdim matrix. `cat` (mdim entries,
// or empty) marks categorical features with counts above 2; n_bins above 256
// behaves as 256 and below 1 as 1. NaN cells take the top bin of a numeric
// feature, the side a NaN takes in every split.
BinnedData build_binned_data(const float* x, int32_t nsample, int32_t mdim,
                             const std::vector<int32_t>& cat, int32_t n_bins);

// Bin code of one value under a feature's bins.
uint8_t bin_code(const FeatureBins& fb, float value);

// Key whose unsigned order is the presort's value order: -0 and 0 share a
// key, NaN comes after every number.
inline uint32_t presort_key(float v) {
    if (std::isnan(v)) return 0xFFFFFFFFu;
    if (v == 0.0f) v = 0.0f;
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The per-feature tables of a row-major nsample x mdim matrix, built in one
// pass over the features on all threads: the presort when presort_index and
// presort_ties are given (numeric columns: sample order by value, NaN last,
// then by sample; tie flags; categorical columns: each sample's category),
// and the bins when `bins` is given (as build_binned_data; the row-major
// codes only when bins->bins is sized; bins->bin_counts is sized here). A feature is categorical when its
// `cat` entry exists and is above 2.
void build_feature_tables(const float* x, int32_t nsample, int32_t mdim,
                          const std::vector<int32_t>& cat, int32_t n_bins,
                          int32_t* presort_index, int32_t* presort_ties, BinnedData* bins);

}  // namespace rf
