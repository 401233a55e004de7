// Histogram bins of the training matrix: one 8-bit code per cell.
#pragma once

#include <cstdint>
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
    std::vector<uint8_t> bins;           // nsample x mdim, row-major by sample
    // The same codes feature-major (mdim x nsample): a node's members are in
    // ascending sample order, so the CPU histogram scan reads a column forward.
    std::vector<uint8_t> bins_by_feature;
    std::vector<FeatureBins> features;   // mdim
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

}  // namespace rf
