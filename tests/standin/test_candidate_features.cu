// The dense grower's candidate features: with mtry above 32 every feature
// must still be a candidate equally often (candidates past the 32nd once
// followed j mod m, so features 32 to mtry - 1 were tried at every node).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_split_search.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// Node g % nodes of tree g / nodes draws its mtry candidates into row g.
__global__ void draw_candidates_kernel(rf::growtree::TreeView t, int32_t nodes, int32_t trees,
                                       int32_t mtry, int32_t* out) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g >= static_cast<int64_t>(nodes) * trees) return;
    t.tree = static_cast<int32_t>(g / nodes);
    uint32_t draw = rf::growtree::candidate_seed(t, static_cast<int32_t>(g % nodes));
    for (int32_t j = 0; j < mtry; ++j)
        out[g * mtry + j] = rf::growtree::candidate_feature(t, &draw);
}

class CandidateFeatures : public DeviceTest {};

TEST_F(CandidateFeatures, EveryFeatureEquallyOftenAboveThirtyTwoCandidates) {
    constexpr int32_t kFeatures = 100, kMtry = 40, kNodes = 50, kTrees = 100;
    rf::growtree::TreeView t;
    t.m = kFeatures;
    t.forest_seed = 2024;
    const int64_t node_count = int64_t{kNodes} * kTrees;
    DeviceArray<int32_t> drawn(static_cast<size_t>(node_count * kMtry));
    ASSERT_NE(drawn.get(), nullptr);
    rf::cuda::launch_n(draw_candidates_kernel, node_count, cudaStream_t{}, t, kNodes, kTrees,
                       kMtry, drawn.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    std::vector<int64_t> count(kFeatures, 0);
    for (const int32_t f : drawn.to_host()) {
        ASSERT_GE(f, 0);
        ASSERT_LT(f, kFeatures);
        ++count[f];
    }
    // Uniform draws make a feature's count Binomial(nodes x mtry, 1/m):
    // mean 2000 per feature over 5,000 nodes (a rate of mtry/m = 0.4 per
    // node), standard deviation about 44.5. Six deviations (about 0.05 of
    // the rate) leave a fair draw a chance below 1e-7 over all 100 features
    // of failing, while the old rule tried features 32 to 39 at every node
    // (rate 1.32).
    const double draws = static_cast<double>(node_count) * kMtry;
    const double mean = draws / kFeatures;
    const double sd = std::sqrt(draws * (1.0 / kFeatures) * (1.0 - 1.0 / kFeatures));
    for (int32_t f = 0; f < kFeatures; ++f)
        EXPECT_NEAR(static_cast<double>(count[f]), mean, 6.0 * sd)
            << "feature " << f << " rate " << count[f] / static_cast<double>(node_count);
}

}  // namespace
