// The GPU per-tree bootstrap kernels (draw, count, weigh and list) and the
// host entry that hands a bootstrap to the CPU routine.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "bootstrap.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_batch_kernels.cuh"
#include "cuda/steps/rf_bootstrap.hpp"
#include "cuda/steps/rf_bootstrap_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::cuda::launch;

class BootstrapStepsTest : public DeviceTest {};

// Draws of 3 blocks x 64 threads: every index in range, and the counts of
// the draws (with two indices set outside 0 .. n - 1, which are dropped)
// match a count on the host.
TEST_F(BootstrapStepsTest, DrawsAreCountedInRangeOnly) {
    constexpr int32_t n = 500, blocks = 3, threads = 64;
    const std::vector<int32_t> seeds(blocks * threads, 21);
    DeviceArray<int32_t> seeds_d(seeds), counts(n), drawn(n);
    DeviceArray<curandStateXORWOW> states(seeds.size());
    launch(rf::init_random_states_kernel, blocks, threads, 0, nullptr, states.get(),
           static_cast<int32_t>(seeds.size()), static_cast<const int32_t*>(seeds_d.get()), 0);
    launch(rf::cuda_bootstrap_kernel, blocks, threads, 0, nullptr, nullptr, n, nullptr,
           counts.get(), states.get(), drawn.get(), 5);
    std::vector<int32_t> draws = drawn.to_host();
    EXPECT_EQ(counts.to_host(), std::vector<int32_t>(n, 0));
    for (int32_t k : draws) ASSERT_TRUE(k >= 0 && k < n) << k;
    draws[3] = -1;
    draws[7] = n;
    DeviceArray<int32_t> edited(draws);
    launch(rf::cuda_count_samples_kernel, 2, 128, 0, nullptr,
           static_cast<const int32_t*>(edited.get()), counts.get(), n);
    std::vector<int32_t> want(n, 0);
    for (int32_t k : draws)
        if (k >= 0 && k < n) ++want[k];
    EXPECT_EQ(counts.to_host(), want);
    EXPECT_EQ(std::accumulate(want.begin(), want.end(), 0), n - 2);
}

// Weights and lists from counts; with every count 0 nothing is in bag.
TEST_F(BootstrapStepsTest, WeightsAndListsFromCounts) {
    const std::vector<float> weights = {1.0f, 0.5f, 2.0f, 1.0f, 3.0f};
    const int32_t n = static_cast<int32_t>(weights.size());
    struct Case {
        std::vector<int32_t> counts;
        std::vector<float> win;
        std::vector<int32_t> inbag, oob;  // as sets
    };
    const std::vector<Case> cases = {
        {{2, 0, 1, 0, 2}, {2.0f, 0.0f, 2.0f, 0.0f, 6.0f}, {0, 2, 4}, {1, 3}},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        DeviceArray<float> weights_d(weights), win(n);
        DeviceArray<int32_t> counts(c.counts), inbag(n), oob(n),
            tallies(std::vector<int32_t>{0, 0});
        launch(rf::cuda_compute_weights_kernel, 2, 2, 0, nullptr,
               static_cast<const float*>(weights_d.get()),
               static_cast<const int32_t*>(counts.get()), win.get(), inbag.get(), oob.get(),
               tallies.get(), tallies.get() + 1, n);
        EXPECT_EQ(win.to_host(), c.win);
        const std::vector<int32_t> t = tallies.to_host();
        ASSERT_EQ(t[0], static_cast<int32_t>(c.inbag.size()));
        ASSERT_EQ(t[1], static_cast<int32_t>(c.oob.size()));
        std::vector<int32_t> in = inbag.to_host(), out = oob.to_host();
        in.resize(t[0]);
        out.resize(t[1]);
        std::sort(in.begin(), in.end());
        std::sort(out.begin(), out.end());
        EXPECT_EQ(in, c.inbag);
        EXPECT_EQ(out, c.oob);
    }
}

TEST_F(BootstrapStepsTest, HostEntryEqualsTheCpuBootstrap) {
    const int32_t n = 40;
    std::vector<float> weights(n, 1.0f), sample_weights(n);
    for (int32_t i = 0; i < n; ++i) sample_weights[i] = static_cast<float>(i % 4);
    for (const float* sw : {static_cast<const float*>(nullptr),
                            static_cast<const float*>(sample_weights.data())}) {
        struct Out {
            std::vector<float> win = std::vector<float>(40);
            std::vector<int32_t> nin = std::vector<int32_t>(40), oob_count =
                std::vector<int32_t>(40, 0), jinbag = std::vector<int32_t>(40),
                joob = std::vector<int32_t>(40);
            int32_t ninbag = 0, noob = 0;
        } cpu, gpu;
        rf::bootstrap_sample(weights.data(), n, cpu.win.data(), cpu.nin.data(),
                             cpu.oob_count.data(), cpu.jinbag.data(), cpu.joob.data(),
                             &cpu.ninbag, &cpu.noob, 77, sw, false);
        rf::gpu_bootstrap_sample(weights.data(), n, gpu.win.data(), gpu.nin.data(),
                                 gpu.oob_count.data(), gpu.jinbag.data(), gpu.joob.data(),
                                 &gpu.ninbag, &gpu.noob, 77, sw, false);
        EXPECT_EQ(gpu.win, cpu.win);
        EXPECT_EQ(gpu.nin, cpu.nin);
        EXPECT_EQ(gpu.oob_count, cpu.oob_count);
        EXPECT_EQ(gpu.jinbag, cpu.jinbag);
        EXPECT_EQ(gpu.joob, cpu.joob);
        EXPECT_EQ(gpu.ninbag, cpu.ninbag);
        EXPECT_EQ(gpu.noob, cpu.noob);
        EXPECT_GT(gpu.noob, 0);
    }
}

}  // namespace
