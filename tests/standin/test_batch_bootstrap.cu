// Generator states and bootstrap of a batch of trees: every slot draws its
// own output of the tree's XORWOW sequence, so the block size cannot change
// a bootstrap; weighted draws never pick a sample of weight 0.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/bootstrap_draw.cuh"
#include "cuda/common/device_weight_sums.cuh"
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

// Draws [0, count) of the same stream as shared_draws_kernel, thread t of
// the block drawing [t stretch, (t + 1) stretch) after its skip-ahead.
__global__ void stretch_draws_kernel(int32_t n, rf::WeightSumsView sums, int32_t count,
                                     int32_t stretch, int32_t* out) {
    curandStateXORWOW s;
    curand_init(77ull, 0ull, 0ull, &s);
    const int32_t lo = min(static_cast<int32_t>(threadIdx.x) * stretch, count);
    const int32_t hi = min(lo + stretch, count);
    int32_t k = lo;
    rf::cuda::draw_bootstrap_stretch(s, lo, hi, n, sums, [&](int32_t i) { out[k++] = i; });
}

// A backward shuffle's draws [first, last) of count (draw k among
// count - k) from the stream curand_init(77, 0, 0): by one thread from the
// start (first 0), or after the skip-ahead to draw first the block
// shuffles take.
__global__ void shuffle_draws_kernel(int32_t count, int32_t first, int32_t last, int32_t* out) {
    curandStateXORWOW s;
    curand_init(77ull, 0ull, 0ull, &s);
    if (first > 0)
        skipahead(static_cast<unsigned long long>(rf::shuffle_words_before(count, first)), &s);
    for (int32_t k = first; k < last; ++k) out[k - first] = rf::cuda::draw_index(&s, count - k);
}

// Outputs [0, count) of the stream curand_init(77, 0, 0): the raw words,
// their curand_uniform, and the index draw_index takes among n from each.
__global__ void stream_outputs_kernel(int32_t n, int32_t count, uint32_t* words, float* uniforms,
                                      int32_t* drawn) {
    curandStateXORWOW a, b, c;
    curand_init(77ull, 0ull, 0ull, &a);
    b = a;
    c = a;
    for (int32_t k = 0; k < count; ++k) {
        words[k] = curand(&a);
        uniforms[k] = curand_uniform(&b);
        drawn[k] = rf::cuda::draw_index(&c, n);
    }
}

struct StreamOutputs {
    std::vector<uint32_t> words;
    std::vector<float> uniforms;
    std::vector<int32_t> drawn;
};

StreamOutputs stream_outputs(int32_t n, int32_t count) {
    DeviceArray<uint32_t> words(count);
    DeviceArray<float> uniforms(count);
    DeviceArray<int32_t> drawn(count);
    rf::cuda::launch(stream_outputs_kernel, 1, 1, 0, nullptr, n, count, words.get(),
                     uniforms.get(), drawn.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return {words.to_host(), uniforms.to_host(), drawn.to_host()};
}

// curand_uniform of one word: word x 2^-32 + 2^-33 in single precision.
float uniform_of_word(uint32_t word) {
    return static_cast<float>(word) * 2.3283064e-10f + 2.3283064e-10f / 2.0f;
}

// The single-precision product's index among n of one word.
int32_t product_index_of_word(uint32_t word, int32_t n) {
    const int32_t i = static_cast<int32_t>(uniform_of_word(word) * static_cast<float>(n));
    return i >= n ? n - 1 : i;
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

// The device draws an index among n as the host does: the single-precision
// product up to kFloatIndexLimit, where every index takes the same share
// of the words within 1% (counted exactly here, curand_uniform being
// word x 2^-32 + 2^-33 in float), and the integer rule past it, where the
// product's runs of uniforms differ by more (9% at a million).
TEST_F(BatchBootstrapTest, IndexDrawsTakeTheRuleOfTheirSize) {
    constexpr int32_t kDraws = 4096;
    for (const int32_t n : {1000, 1 << 16, (1 << 16) + 1, 1000000, (1 << 24) + (1 << 21),
                            1 << 25, (1 << 25) + 1, 100000000, INT32_MAX}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const StreamOutputs out = stream_outputs(n, kDraws);
        for (int32_t k = 0; k < kDraws; ++k) {
            const uint32_t w = out.words[k];
            ASSERT_EQ(out.uniforms[k], uniform_of_word(w)) << "output " << k;
            if (n > (1 << 25)) {
                // Two outputs a draw: kDraws / 2 draws.
                if (k >= kDraws / 2) continue;
                const uint64_t joined = rf::joined_words(out.words[2 * k], out.words[2 * k + 1]);
                const uint64_t product =
                    static_cast<uint64_t>((static_cast<unsigned __int128>(joined) * n) >> 64);
                ASSERT_EQ(out.drawn[k], static_cast<int32_t>(product)) << "draw " << k;
                ASSERT_EQ(out.drawn[k], rf::mt_index_of_words(out.words[2 * k],
                                                              out.words[2 * k + 1], n));
                continue;
            }
            ASSERT_EQ(out.drawn[k], n > (1 << 16) ? rf::scaled_word_index(w, n)
                                                  : product_index_of_word(w, n))
                << "output " << k;
        }
    }
    // Every index's words, from the first word reaching it (the draw grows
    // with its word).
    for (const int32_t n : {65521, 1 << 16}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto first_word_reaching = [n](int32_t k) {
            uint64_t lo = 0, hi = uint64_t{1} << 32;
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (product_index_of_word(static_cast<uint32_t>(mid), n) >= k) {
                    hi = mid;
                } else {
                    lo = mid + 1;
                }
            }
            return lo;
        };
        uint64_t begin = 0, least = UINT64_MAX, most = 0;
        for (int32_t k = 0; k < n; ++k) {
            const uint64_t end = first_word_reaching(k + 1);
            least = std::min(least, end - begin);
            most = std::max(most, end - begin);
            begin = end;
        }
        EXPECT_LE(static_cast<double>(most), 1.01 * static_cast<double>(least)) << least << " to "
                                                                                 << most;
    }
}

// The device's weighted draws search the running sums the host chose for
// the weights, float or double, and turn each output into the sample the
// host's rule gives: 1 and 0.02 alternating over 1.2 million rows take
// double sums (a float sum drops the 0.02 rows past about a million), 5000
// weights from 0.5 to 2 keep float ones, and 1 and 0.0005 take double sums
// drawn from two outputs.
TEST_F(BatchBootstrapTest, WeightedDrawsTakeTheSumsTheirWeightsNeed) {
    constexpr int32_t kDraws = 1 << 16;
    std::vector<float> alternating(1200000, 1.0f);
    for (size_t i = 1; i < alternating.size(); i += 2) alternating[i] = 0.02f;
    std::vector<float> spread(5000);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> between(0.5f, 2.0f);
    for (float& w : spread) w = between(g);
    struct Case {
        const char* name;
        const std::vector<float>& weights;
        bool wide;
    };
    std::vector<float> tiny(100000, 1.0f);
    for (size_t i = 1; i < tiny.size(); i += 2) tiny[i] = 0.0005f;
    for (const Case& c : {Case{"1 and 0.02", alternating, true}, Case{"0.5 to 2", spread, false},
                          Case{"1 and 0.0005", tiny, true}}) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.weights.size());
        const rf::WeightSums host(c.weights.data(), n);
        rf::cuda::DeviceWeightSums device;
        ASSERT_EQ(device.assign(host), cudaSuccess);
        EXPECT_EQ(device.view().wide != nullptr, c.wide);
        EXPECT_EQ(device.view().narrow != nullptr, !c.wide);
        DeviceArray<int32_t> drawn(kDraws);
        rf::cuda::launch(shared_draws_kernel, 1, 1, 0, nullptr, n, device.view(), kDraws,
                         drawn.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<int32_t> samples = drawn.to_host();
        const rf::WeightSumsView view = host.view();
        const int32_t words = rf::bootstrap_draw_words(n, view);
        // A share of 0.0005 in 50,025 is 43 of the 2^32 words: two words a draw.
        EXPECT_EQ(words, n == 100000 ? 2 : 1);
        EXPECT_EQ(device.view().wide_words, words);
        const StreamOutputs out = stream_outputs(1, kDraws * words);
        int32_t late_small = 0;
        for (int32_t k = 0; k < kDraws; ++k) {
            const uint32_t w = out.words[static_cast<size_t>(k) * words];
            const int32_t expected =
                words == 2 ? rf::wide_joined_weighted_index(
                                 view, n, rf::joined_words(w, out.words[2 * k + 1]))
                : c.wide   ? rf::wide_weighted_index(view, n, w)
                           : rf::narrow_weighted_index(view, n, uniform_of_word(w));
            ASSERT_EQ(samples[k], expected) << "draw " << k;
            if (samples[k] >= 1030000 && samples[k] % 2 == 1) ++late_small;
        }
        // 85,000 rows of 0.02 past row 1.03 million: about 180 draws.
        if (n == 1200000) EXPECT_GT(late_small, 120);
    }
}

// Past one word's reach a bootstrap draw takes two outputs, and each
// thread's skip-ahead counts them: the draws are the same whatever the
// stretches, uniform among 2^25 + 1 or 2^31 - 1 or on sums holding a share
// of 1e-9; a shuffle's draws turn from two outputs to one as the count
// falls past the limit, and a skip to any draw lands where drawing from
// the start does.
TEST_F(BatchBootstrapTest, TwoOutputDrawsAreTheSameWhateverTheStretches) {
    constexpr int32_t kDraws = 4096;
    std::vector<float> one_tiny(1000, 1.0f);
    one_tiny[10] = 1e-9f;
    const rf::WeightSums host(one_tiny.data(), 1000);
    rf::cuda::DeviceWeightSums device;
    ASSERT_EQ(device.assign(host), cudaSuccess);
    ASSERT_EQ(device.view().wide_words, 2);
    struct Case {
        const char* name;
        int32_t n;
        rf::WeightSumsView sums;
    };
    for (const Case& c : {Case{"2^25 + 1", (1 << 25) + 1, {}}, Case{"2^31 - 1", INT32_MAX, {}},
                          Case{"a share of 1e-9", 1000, device.view()}}) {
        SCOPED_TRACE(c.name);
        DeviceArray<int32_t> whole(kDraws);
        rf::cuda::launch(shared_draws_kernel, 1, 1, 0, nullptr, c.n, c.sums, kDraws,
                         whole.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<int32_t> expected = whole.to_host();
        const StreamOutputs out = stream_outputs(1, 2 * kDraws);
        // The host's sums, with the same rule.
        const rf::WeightSumsView host_sums = c.sums.wide ? host.view() : rf::WeightSumsView{};
        for (int32_t k = 0; k < kDraws; ++k) {
            const uint64_t joined = rf::joined_words(out.words[2 * k], out.words[2 * k + 1]);
            ASSERT_EQ(expected[k], rf::bootstrap_joined_index(joined, c.n, host_sums))
                << "draw " << k;
        }
        for (const int32_t stretch : {4, 7, 1000}) {
            DeviceArray<int32_t> drawn(kDraws);
            rf::cuda::launch(stretch_draws_kernel, 1, (kDraws + stretch - 1) / stretch, 0,
                             nullptr, c.n, c.sums, kDraws, stretch, drawn.get());
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(drawn.to_host(), expected) << "stretch " << stretch;
        }
    }
    const int32_t count = (1 << 25) + 100;
    DeviceArray<int32_t> from_start(400);
    rf::cuda::launch(shuffle_draws_kernel, 1, 1, 0, nullptr, count, 0, 400, from_start.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int32_t> all = from_start.to_host();
    for (const int32_t first : {1, 99, 100, 101, 250}) {
        DeviceArray<int32_t> skipped(400 - first);
        rf::cuda::launch(shuffle_draws_kernel, 1, 1, 0, nullptr, count, first, 400,
                         skipped.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(skipped.to_host(), std::vector<int32_t>(all.begin() + first, all.end()))
            << "from draw " << first;
    }
}

}  // namespace
