// Generator states and bootstrap of a batch of trees: every slot draws its
// own output of the tree's XORWOW sequence, so the block size cannot change
// a bootstrap; weighted draws never pick a sample of weight 0.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "cuda/common/bootstrap_draw.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_batch_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// Reference: outputs 0 .. n-1 of curand_init(seed, subsequence, 0), drawn
// one after another by one thread.
__global__ void sequential_draws_kernel(const int32_t* seeds, int32_t first_tree, int32_t n,
                                        float* out) {
    const int32_t t = blockIdx.x;
    curandStateXORWOW s;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(seeds[t])),
                static_cast<unsigned long long>(first_tree + t), 0ull, &s);
    for (int32_t i = 0; i < n; ++i) out[static_cast<size_t>(t) * n + i] = curand_uniform(&s);
}

// Draws [0, count) of the stream curand_init(seed, 0, 0) among n, through
// the draw every bootstrap takes its samples from.
__global__ void shared_draws_kernel(int32_t n, rf::WeightSumsView sums, int32_t count,
                                    int32_t* out) {
    curandStateXORWOW s;
    curand_init(77ull, 0ull, 0ull, &s);
    int32_t k = 0;
    rf::cuda::draw_bootstrap_stretch(s, 0, count, n, sums, [&](int32_t i) { out[k++] = i; });
}

struct Bootstrap {
    std::vector<int32_t> nin, jinbag;
    std::vector<float> win;
};

class BatchBootstrapTest : public DeviceTest {
protected:
    static constexpr int32_t kTrees = 3;
    static constexpr int32_t kSamples = 1000;
    static constexpr int32_t kFirstTree = 5;
    const std::vector<int32_t> seeds_ = {11, 12, 13};

    void SetUp() override {
        DeviceTest::SetUp();
        if (IsSkipped()) return;
        seeds_d_ = std::make_unique<DeviceArray<int32_t>>(seeds_);
        states_d_ = std::make_unique<DeviceArray<curandStateXORWOW>>(kTrees);
        rf::cuda::launch(rf::init_random_states_kernel, 1, 256, 0, nullptr, states_d_->get(),
                         kTrees, static_cast<const int32_t*>(seeds_d_->get()), kFirstTree);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    void TearDown() override {
        states_d_.reset();
        seeds_d_.reset();
        DeviceTest::TearDown();
    }

    Bootstrap run(int32_t block, bool casewise, const std::vector<float>& weights,
                  const std::vector<float>& cdf) {
        const size_t cells = static_cast<size_t>(kTrees) * kSamples;
        DeviceArray<int32_t> nin(cells), jinbag(cells);
        DeviceArray<float> win(cells);
        cudaMemset(jinbag.get(), 0xFF, cells * sizeof(int32_t));  // unwritten slots read -1
        DeviceArray<float> weights_d(weights.empty() ? std::vector<float>(1) : weights);
        DeviceArray<float> cdf_d(cdf.empty() ? std::vector<float>(1) : cdf);
        rf::cuda::launch(rf::gpu_bootstrap_kernel, kTrees, block, 0, nullptr, kTrees, kSamples,
                         weights.empty() ? nullptr : static_cast<const float*>(weights_d.get()),
                         nin.get(), win.get(), jinbag.get(), states_d_->get(),
                         static_cast<const int32_t*>(seeds_d_->get()), casewise,
                         cdf.empty() ? rf::WeightSumsView{}
                                     : rf::WeightSumsView{cdf_d.get(), cdf.back()});
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return {nin.to_host(), jinbag.to_host(), win.to_host()};
    }

    std::vector<float> reference_draws() {
        DeviceArray<float> out(static_cast<size_t>(kTrees) * kSamples);
        rf::cuda::launch(sequential_draws_kernel, kTrees, 1, 0, nullptr,
                         static_cast<const int32_t*>(seeds_d_->get()), kFirstTree, kSamples,
                         out.get());
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return out.to_host();
    }

    std::unique_ptr<DeviceArray<int32_t>> seeds_d_;
    std::unique_ptr<DeviceArray<curandStateXORWOW>> states_d_;
};

TEST_F(BatchBootstrapTest, DrawsFollowTheTreeSequenceWhateverTheBlockSize) {
    const std::vector<float> u = reference_draws();
    const Bootstrap b256 = run(256, false, {}, {});
    for (int32_t t = 0; t < kTrees; ++t) {
        std::vector<int32_t> nin(kSamples, 0);
        for (int32_t i = 0; i < kSamples; ++i) {
            int32_t j = static_cast<int32_t>(u[t * kSamples + i] * static_cast<float>(kSamples));
            ++nin[j >= kSamples ? kSamples - 1 : j];
        }
        std::vector<int32_t> jinbag;
        for (int32_t i = 0; i < kSamples; ++i)
            if (nin[i] > 0) jinbag.push_back(i);
        const auto first = b256.nin.begin() + t * kSamples;
        EXPECT_EQ(std::vector<int32_t>(first, first + kSamples), nin) << "tree " << t;
        EXPECT_EQ(std::accumulate(first, first + kSamples, 0), kSamples) << "tree " << t;
        const auto list = b256.jinbag.begin() + t * kSamples;
        EXPECT_EQ(std::vector<int32_t>(list, list + jinbag.size()), jinbag) << "tree " << t;
        for (int32_t i = 0; i < kSamples; ++i)
            ASSERT_EQ(b256.win[t * kSamples + i], nin[i] > 0 ? 1.0f : 0.0f) << t << ", " << i;
    }
    for (const int32_t block : {32, 1024}) {
        const Bootstrap b = run(block, false, {}, {});
        EXPECT_EQ(b.nin, b256.nin) << block;
        EXPECT_EQ(b.win, b256.win) << block;
        EXPECT_EQ(b.jinbag, b256.jinbag) << block;
    }
}

TEST_F(BatchBootstrapTest, WeightedDrawsSkipZeroWeightsAndCasewiseScalesByWeight) {
    std::vector<float> sample_weights(kSamples), cdf(kSamples), case_weights(kSamples);
    float running = 0.0f;
    for (int32_t i = 0; i < kSamples; ++i) {
        // Zero at both ends and in every third sample.
        sample_weights[i] = (i % 3 == 0 || i == kSamples - 1) ? 0.0f : 0.5f + (i % 7);
        running += sample_weights[i];
        cdf[i] = running;
        case_weights[i] = 0.25f * static_cast<float>(1 + i % 5);
    }
    const Bootstrap b = run(256, true, case_weights, cdf);
    for (int32_t t = 0; t < kTrees; ++t) {
        int32_t total = 0;
        for (int32_t i = 0; i < kSamples; ++i) {
            const size_t k = static_cast<size_t>(t) * kSamples + i;
            total += b.nin[k];
            if (sample_weights[i] == 0.0f) ASSERT_EQ(b.nin[k], 0) << t << ", " << i;
            ASSERT_EQ(b.win[k], static_cast<float>(b.nin[k]) * case_weights[i]) << t << ", " << i;
        }
        EXPECT_EQ(total, kSamples) << "tree " << t;
    }
    // Without any weight the first sample takes every draw.
    const Bootstrap zero = run(256, false, {}, std::vector<float>(kSamples, 0.0f));
    EXPECT_EQ(zero.nin[0], kSamples);
}

// Past 2^24 samples a float draw u x n is even: odd samples above 2^24
// must be drawn too, as often as the others. The double sums that weights
// take past 2^24 samples are drawn here on six: no sample of weight 0, the
// others in proportion.
TEST_F(BatchBootstrapTest, DrawsReachEverySamplePastTwoToTheTwentyFour) {
    constexpr int32_t kDraws = 1 << 16;
    DeviceArray<int32_t> out(kDraws);
    {
        constexpr int32_t n = (1 << 24) + (1 << 21);
        rf::cuda::launch(shared_draws_kernel, 1, 1, 0, nullptr, n, rf::WeightSumsView{}, kDraws,
                         out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        int32_t odd_above = 0, even_above = 0;
        for (int32_t d : out.to_host()) {
            ASSERT_TRUE(d >= 0 && d < n) << d;
            if (d >= (1 << 24)) ++(d % 2 ? odd_above : even_above);
        }
        // Each parity above 2^24 holds 1/18 of the samples: about 3,640 draws.
        EXPECT_GT(odd_above, 3300);
        EXPECT_GT(even_above, 3300);
    }
    {
        const std::vector<float> weights = {0.0f, 2.0f, 0.0f, 1.0f, 3.0f, 0.0f};
        std::vector<double> sums;
        double total = 0.0;
        for (float w : weights) sums.push_back(total += w);
        DeviceArray<double> sums_d(sums);
        rf::WeightSumsView wide;
        wide.wide = sums_d.get();
        wide.wide_total = total;
        rf::cuda::launch(shared_draws_kernel, 1, 1, 0, nullptr, 6, wide, kDraws, out.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<int32_t> counts(6, 0);
        for (int32_t d : out.to_host()) ++counts.at(static_cast<size_t>(d));
        for (size_t i = 0; i < weights.size(); ++i)
            EXPECT_NEAR(counts[i] / static_cast<double>(kDraws), weights[i] / total, 0.01) << i;
    }
}

}  // namespace
