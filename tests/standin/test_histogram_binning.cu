// Quantile binning on the device: one bin per distinct value up to 256, the
// bin rule "code <= t exactly when value <= edge t + 1" for every cell, NaN
// in the last used bin, and edges from the real rows only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "binning.hpp"
#include "cuda/binning/first_generation_histograms.cuh"
#include "cuda/binning/rf_histogram_gpu.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

struct Binned {
    int32_t n = 0, m = 0, stride = 0;
    std::vector<uint8_t> codes;
    std::vector<float> edges;
    std::vector<int32_t> used;
};

// Edges from the first `edge_rows` rows, codes for all rows.
Binned bin(const std::vector<float>& x, int32_t n, int32_t m, int32_t n_bins,
           int32_t edge_rows = -1) {
    DeviceArray<float> x_d(x);
    auto rec = std::make_unique<rf::cuda::GpuBinnedData>();
    rf::cuda::build_bin_edges_gpu(x_d.get(), edge_rows < 0 ? n : edge_rows, m, n_bins, rec.get(),
                                  nullptr);
    EXPECT_EQ(rec->bins.allocate_zeroed(static_cast<size_t>(n) * m), cudaSuccess);
    rec->n_samples = n;
    rf::cuda::launch_bin_dense_data(x_d.get(), rec.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Binned b;
    b.n = n;
    b.m = m;
    b.stride = rec->n_bins + 1;
    b.codes.resize(static_cast<size_t>(n) * m);
    b.edges.resize(static_cast<size_t>(m) * b.stride);
    b.used.resize(m);
    EXPECT_EQ(rec->bins.download(b.codes.data(), b.codes.size()), cudaSuccess);
    EXPECT_EQ(rec->edges.download(b.edges.data(), b.edges.size()), cudaSuccess);
    EXPECT_EQ(rec->edges_used.download(b.used.data(), b.used.size()), cudaSuccess);
    return b;
}

// The split rule of the tree kernel holds for every non-NaN cell, and NaN
// takes the last used bin.
void expect_bin_rule(const Binned& b, const std::vector<float>& x, int32_t f) {
    const int32_t nb = b.used[f];
    const float* e = &b.edges[static_cast<size_t>(f) * b.stride];
    for (int32_t i = 0; i < b.n; ++i) {
        const float v = x[static_cast<size_t>(i) * b.m + f];
        const int32_t code = b.codes[static_cast<size_t>(i) * b.m + f];
        ASSERT_LT(code, nb) << "feature " << f << " row " << i;
        if (std::isnan(v)) {
            ASSERT_EQ(code, nb - 1) << "feature " << f << " row " << i;
            continue;
        }
        for (int32_t t = 0; t + 1 < nb; ++t)
            ASSERT_EQ(code <= t, v <= e[t + 1]) << "feature " << f << " row " << i << " t " << t;
    }
}

std::set<int32_t> codes_of(const Binned& b, int32_t f) {
    std::set<int32_t> s;
    for (int32_t i = 0; i < b.n; ++i) s.insert(b.codes[static_cast<size_t>(i) * b.m + f]);
    return s;
}

class HistogramBinningTest : public DeviceTest {};

TEST_F(HistogramBinningTest, DistinctValuesGetTheirOwnBins) {
    const int32_t n = 1000, m = 5;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        float* row = &x[static_cast<size_t>(i) * m];
        row[0] = static_cast<float>(i % 3);                  // {0, 1, 2}
        row[1] = 0.25f * static_cast<float>((i * 7) % 200);  // 200 distinct values
        row[2] = 5.0f;                                       // constant
        row[3] = static_cast<float>((i * 37) % 1000) - 500.0f;  // 1000 distinct values
        row[4] = i % 10 == 0 ? nan : static_cast<float>(i % 7);
    }
    const Binned b = bin(x, n, m, 256);
    struct Case {
        int32_t feature, bins;
    };
    for (const Case& k : {Case{0, 3}, Case{1, 200}, Case{3, 256}, Case{4, 7}}) {
        EXPECT_EQ(b.used[k.feature], k.bins) << "feature " << k.feature;
        EXPECT_EQ(static_cast<int32_t>(codes_of(b, k.feature).size()), k.bins)
            << "feature " << k.feature << ": every bin holds a value";
    }
    // {0, 1, 2} splits as 0 | {1, 2} as well as {0, 1} | 2.
    EXPECT_EQ(b.codes[0], 0);
    EXPECT_EQ(b.codes[static_cast<size_t>(1) * m], 1);
    EXPECT_EQ(b.codes[static_cast<size_t>(2) * m], 2);
    EXPECT_EQ(codes_of(b, 2), std::set<int32_t>{0});
    for (int32_t f = 0; f < m; ++f) expect_bin_rule(b, x, f);
}

TEST_F(HistogramBinningTest, EdgesComeFromTheRealRowsOnly) {
    const int32_t n_real = 300, n = 600, m = 2;
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        const bool real = i < n_real;
        x[static_cast<size_t>(i) * m] = real ? static_cast<float>(i % 40) : 100.0f + i;
        x[static_cast<size_t>(i) * m + 1] = real ? 0.5f * (i % 9) : -3.0f - i;
    }
    const Binned all = bin(x, n, m, 256, n_real);
    const std::vector<float> real_rows(x.begin(), x.begin() + n_real * m);
    const Binned real = bin(real_rows, n_real, m, 256);
    EXPECT_EQ(all.used, real.used);
    EXPECT_EQ(all.edges, real.edges);
    for (int32_t i = n_real; i < n; ++i) {
        // Above the real maximum: the last bin; below the minimum: bin 0.
        EXPECT_EQ(all.codes[static_cast<size_t>(i) * m], all.used[0] - 1) << i;
        EXPECT_EQ(all.codes[static_cast<size_t>(i) * m + 1], 0) << i;
    }
}

TEST_F(HistogramBinningTest, BinCountsOutsideTheCodeRangeAreClamped) {
    const int32_t n = 400, m = 2;
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        x[static_cast<size_t>(i) * m] = static_cast<float>(i);
        x[static_cast<size_t>(i) * m + 1] = static_cast<float>(i % 50);
    }
    struct Case {
        int32_t asked, used0, used1;
    };
    for (const Case& k : {Case{1, 2, 2}, Case{300, 256, 50}, Case{-5, 2, 2}}) {
        const Binned b = bin(x, n, m, k.asked);
        EXPECT_EQ(b.used[0], k.used0) << k.asked << " bins";
        EXPECT_EQ(b.used[1], k.used1) << k.asked << " bins";
        for (int32_t f = 0; f < m; ++f) expect_bin_rule(b, x, f);
    }
}

TEST_F(HistogramBinningTest, FirstGenerationCodesFollowTheCpuRecords) {
    // Feature 0 categorical with 4 bins, feature 1 two-valued around 0.5,
    // feature 2 numeric on edges 0 .. 4.
    std::vector<rf::FeatureBins> bins(3);
    bins[0].n_bins = 4;
    bins[0].categorical = true;
    bins[1].n_bins = 2;
    bins[1].two_valued = true;
    bins[1].edges[1] = 0.5f;
    bins[2].n_bins = 4;
    for (int32_t k = 0; k <= 4; ++k) bins[2].edges[k] = static_cast<float>(k);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {
        2.6f,  0.2f,  0.0f,  // 3 0 0: rounded category; at the first edge
        -0.7f, 0.9f,  4.0f,  // 0 1 3: at the last edge
        9.0f,  nan,   2.5f,  // 3 0 2: category past the bins
        nan,   0.5f,  nan,   // 0 0 3: NaN codes low, low, top
        1.4f,  0.51f, 1.0f,  // 1 1 1
    };
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 3, 3, 0, 2, 0, 0, 3, 1, 1, 1};
    DeviceArray<float> x_d(x);
    DeviceArray<uint8_t> codes(x.size());
    rf::launch_bin_data(x_d.get(), 5, 3, bins.data(), codes.get(), nullptr);
    EXPECT_EQ(codes.to_host(), expected);
}

}  // namespace
