// Value ranks of every feature for the exact search: each sample's place in
// its feature's order (ascending, NaN last, -0 tying +0, ties by sample),
// whatever number of features one sort takes, against a host stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "cuda/dense/feature_order_gpu.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

std::vector<int32_t> host_ranks(const std::vector<float>& x, int32_t n, int32_t m) {
    std::vector<int32_t> ranks(static_cast<size_t>(n) * m);
    for (int32_t f = 0; f < m; ++f) {
        std::vector<int32_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        const auto value = [&](int32_t i) { return x[static_cast<size_t>(i) * m + f]; };
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            const float va = value(a), vb = value(b);
            if (std::isnan(va) || std::isnan(vb)) return !std::isnan(va) && std::isnan(vb);
            return va < vb;
        });
        for (int32_t r = 0; r < n; ++r) ranks[static_cast<size_t>(f) * n + order[r]] = r;
    }
    return ranks;
}

using FeatureRanks = DeviceTest;

TEST_F(FeatureRanks, MatchAStableSortForAnyGroupOfFeatures) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float tiny = std::numeric_limits<float>::denorm_min();
    // Columns of awkward values (signed zeros, NaN with either sign,
    // infinities, denormals, ties), then columns of ordinary draws.
    const std::vector<std::vector<float>> special = {
        {0.0f, -0.0f, 1.0f, -1.0f, 0.0f, -0.0f, nan, -nan, 2.0f, -2.0f, 0.0f},
        {inf, -inf, nan, tiny, -tiny, 3.5f, 3.5f, -3.5f, nan, -inf, 3.5f},
        {7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f, 7.0f},
    };
    const int32_t n = static_cast<int32_t>(special[0].size());
    const int32_t m = 7;
    std::vector<float> x(static_cast<size_t>(n) * m);
    uint32_t state = 12345;
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t f = 0; f < m; ++f) {
            state = state * 1664525u + 1013904223u;
            x[static_cast<size_t>(i) * m + f] =
                f < 3 ? special[f][i] : static_cast<float>(static_cast<int32_t>(state >> 28) - 8);
        }
    }
    const std::vector<int32_t> expected = host_ranks(x, n, m);
    DeviceArray<float> x_d(x);
    // Cells per sort: all features at once, one a sort, groups that leave a
    // short last group, and fewer cells than one feature has.
    for (const int64_t cells : {rf::cuda::kRankCellsPerSort, int64_t{n}, int64_t{3} * n + 1,
                                int64_t{2}}) {
        SCOPED_TRACE(cells);
        DeviceArray<int32_t> ranks(expected.size());
        rf::cuda::rank_features_gpu(x_d.get(), n, m, ranks.get(), nullptr, cells);
        EXPECT_EQ(ranks.to_host(), expected);
    }
}

}  // namespace
