// MT19937 stream, bootstrap sampling and the in-bag restriction of the presort.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bootstrap.hpp"
#include "mt_state.hpp"
#include "run_options.hpp"

namespace {

using rf::MtState;

// Words of the reference MT19937 (NumPy's legacy RandomState seeding).
TEST(MtState, MatchesReferenceStream) {
    MtState unseeded;  // first draw seeds with 5489
    EXPECT_EQ(unseeded.next_u32(), 3499211612u);

    MtState rng(12345u);
    EXPECT_EQ(rng.next_u32(), 3992670690u);
    EXPECT_EQ(rng.next_u32(), 3823185381u);
    EXPECT_EQ(rng.next_u32(), 1358822685u);
    for (int i = 3; i < 999; ++i) rng.next_u32();
    EXPECT_EQ(rng.next_u32(), 47030557u);  // word 999: after a second twist
}

TEST(MtState, UniformIsWordOverMaxInClosedInterval) {
    MtState a(7u), b(7u);
    for (int i = 0; i < 100; ++i) {
        const double u = a.next_uniform();
        EXPECT_EQ(u, static_cast<double>(b.next_u32()) / 4294967295.0);
        EXPECT_GE(u, 0.0);
        EXPECT_LE(u, 1.0);
    }
}

// In-bag multiplicities of trees 0..4 for n = 37, from a pure-Python MT19937
// (checked against NumPy) drawing d = (int)(float(n) * float(u)).
const int32_t kN = 37;
const int32_t kExpectedNin[5][37] = {
    {2, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 2, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1, 3, 0, 0, 2, 0, 2, 1, 0, 2, 2, 2, 4, 0},
    {1, 1, 0, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0, 1, 1, 2, 2, 0, 2, 1, 0, 0, 1, 0, 0, 1, 1, 1, 1, 3, 0, 2, 0, 1, 2, 1, 0},
    {1, 0, 0, 0, 1, 0, 0, 0, 2, 1, 1, 0, 3, 0, 1, 3, 0, 0, 1, 3, 0, 2, 2, 2, 2, 3, 1, 1, 1, 2, 2, 0, 0, 0, 1, 0, 1},
    {0, 1, 1, 1, 1, 0, 1, 0, 3, 0, 1, 1, 0, 3, 1, 3, 1, 2, 2, 1, 0, 2, 1, 1, 1, 1, 0, 0, 0, 0, 2, 0, 3, 2, 1, 0, 0},
    {0, 1, 0, 1, 1, 2, 1, 2, 0, 1, 2, 1, 0, 3, 1, 0, 1, 0, 2, 4, 0, 0, 1, 0, 0, 2, 1, 1, 1, 0, 0, 2, 0, 3, 0, 1, 2},
};
// Same reference, tree 0, sample weights i % 5 (cumulative float sums, lower bound).
const int32_t kExpectedWeightedNin[37] = {0, 1, 2, 0, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 2, 0, 0, 1, 0,
                                          2, 0, 1, 1, 1, 3, 0, 0, 0, 2, 3, 0, 0, 1, 4, 5, 0, 0};

struct BootstrapResult {
    std::vector<float> win;
    std::vector<int32_t> nin, jinbag, joob;
    int32_t ninbag = -1, noob = -1;
};

BootstrapResult run_bootstrap(int32_t seed, const std::vector<float>& weights,
                              std::vector<int32_t>& oob_count, const float* sample_weights,
                              bool casewise = false) {
    const int32_t n = static_cast<int32_t>(weights.size());
    BootstrapResult r;
    r.win.assign(n, -1.0f);
    r.nin.assign(n, -1);
    r.jinbag.assign(n, -1);
    r.joob.assign(n, -1);
    rf::bootstrap_sample(weights.data(), n, r.win.data(), r.nin.data(), oob_count.data(),
                         r.jinbag.data(), r.joob.data(), &r.ninbag, &r.noob, seed, sample_weights,
                         casewise);
    return r;
}

class BootstrapTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = rf::run_options; }
    void TearDown() override { rf::run_options = saved_; }
    rf::RunOptions saved_;
};

TEST_F(BootstrapTest, TreesMatchReferenceCountsAndLists) {
    const std::vector<float> weights(kN, 1.0f);
    std::vector<int32_t> oob_count(kN, 0);
    std::vector<int32_t> expected_oob_count(kN, 0);
    for (int32_t t = 0; t < 5; ++t) {
        SCOPED_TRACE("tree " + std::to_string(t));
        const BootstrapResult r = run_bootstrap(t, weights, oob_count, nullptr);
        std::vector<int32_t> in_list, oob_list;
        for (int32_t j = 0; j < kN; ++j) {
            EXPECT_EQ(r.nin[j], kExpectedNin[t][j]) << "sample " << j;
            EXPECT_FLOAT_EQ(r.win[j], kExpectedNin[t][j] > 0 ? 1.0f : 0.0f);
            if (kExpectedNin[t][j] > 0) {
                in_list.push_back(j);
            } else {
                oob_list.push_back(j);
                ++expected_oob_count[j];
            }
        }
        ASSERT_EQ(r.ninbag, static_cast<int32_t>(in_list.size()));
        ASSERT_EQ(r.noob, static_cast<int32_t>(oob_list.size()));
        EXPECT_EQ(std::vector<int32_t>(r.jinbag.begin(), r.jinbag.begin() + r.ninbag), in_list);
        EXPECT_EQ(std::vector<int32_t>(r.joob.begin(), r.joob.begin() + r.noob), oob_list);
        EXPECT_EQ(oob_count, expected_oob_count);
    }
}

TEST_F(BootstrapTest, CasewiseWeightIsMultiplicityTimesWeight) {
    std::vector<float> weights(kN);
    for (int32_t j = 0; j < kN; ++j) weights[j] = 0.5f + 0.25f * static_cast<float>(j % 3);
    std::vector<int32_t> oob_count(kN, 0);
    const BootstrapResult r = run_bootstrap(0, weights, oob_count, nullptr, true);
    for (int32_t j = 0; j < kN; ++j) {
        EXPECT_FLOAT_EQ(r.win[j], static_cast<float>(kExpectedNin[0][j]) * weights[j]);
    }
    // Sample 35 was drawn four times.
    EXPECT_EQ(r.nin[35], 4);
    EXPECT_FLOAT_EQ(r.win[35], 4.0f * weights[35]);
}

TEST_F(BootstrapTest, SampleWeightsSteerTheDraws) {
    const std::vector<float> weights(kN, 1.0f);
    std::vector<float> sw(kN);
    for (int32_t j = 0; j < kN; ++j) sw[j] = static_cast<float>(j % 5);
    std::vector<int32_t> oob_count(kN, 0);
    const BootstrapResult r = run_bootstrap(0, weights, oob_count, sw.data());
    for (int32_t j = 0; j < kN; ++j) EXPECT_EQ(r.nin[j], kExpectedWeightedNin[j]) << j;
}

TEST_F(BootstrapTest, AllZeroSampleWeightsDrawSampleZero) {
    const std::vector<float> weights(kN, 1.0f);
    const std::vector<float> sw(kN, 0.0f);
    std::vector<int32_t> oob_count(kN, 0);
    const BootstrapResult r = run_bootstrap(3, weights, oob_count, sw.data());
    EXPECT_EQ(r.nin[0], kN);
    EXPECT_EQ(r.ninbag, 1);
    EXPECT_EQ(r.noob, kN - 1);
    EXPECT_EQ(oob_count[0], 0);
    EXPECT_EQ(oob_count[1], 1);
}

TEST_F(BootstrapTest, SeedWrapsInUnsignedArithmetic) {
    // INT32_MAX + 12345 wraps; the draw must equal a generator seeded with
    // the wrapped value and must not be undefined behaviour.
    const int32_t seed = 2147483647;
    const uint32_t wrapped = static_cast<uint32_t>(seed) + 12345u;
    const std::vector<float> weights(5, 1.0f);
    std::vector<int32_t> oob_count(5, 0);
    const BootstrapResult r = run_bootstrap(seed, weights, oob_count, nullptr);
    MtState rng(wrapped);
    std::vector<int32_t> expected(5, 0);
    for (int k = 0; k < 5; ++k) {
        const float u = static_cast<float>(rng.next_uniform());
        int32_t d = static_cast<int32_t>(5.0f * u);
        expected[d < 5 ? d : 4] += 1;
    }
    EXPECT_EQ(r.nin, expected);
}

TEST_F(BootstrapTest, EmptySampleWritesOnlyCounts) {
    int32_t ninbag = -1, noob = -1;
    rf::bootstrap_sample(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &ninbag, &noob,
                         0, nullptr, false);
    EXPECT_EQ(ninbag, 0);
    EXPECT_EQ(noob, 0);
}

// Past 2^24 samples a single-precision product u x n is even, and a float
// running sum of ones stops at 2^24. Consecutive generator words around
// sample 2^24 must give consecutive samples, odd ones included, drawn
// uniformly or by unit weights; the first and last word reach both ends.
TEST(BootstrapDraws, PastTwoToTheTwentyFourEverySampleIsDrawn) {
    constexpr int32_t n = (1 << 24) + (1 << 21);
    const std::vector<float> ones(n, 1.0f);
    const rf::WeightSums unit(ones.data(), n);
    struct Case {
        const char* name;
        rf::WeightSumsView sums;
    };
    for (const Case& c : {Case{"uniform", {}}, Case{"unit weights", unit.view()}}) {
        SCOPED_TRACE(c.name);
        // The words whose share of n lies within 64 samples of 2^24.
        const uint64_t words = uint64_t{1} << 32;
        const uint64_t first = ((uint64_t{1} << 24) - 64) * words / n;
        const uint64_t last = ((uint64_t{1} << 24) + 64) * words / n;
        int32_t previous = rf::bootstrap_draw_index(static_cast<uint32_t>(first), n, c.sums);
        for (uint64_t w = first + 1; w <= last; ++w) {
            const int32_t d = rf::bootstrap_draw_index(static_cast<uint32_t>(w), n, c.sums);
            ASSERT_TRUE(d == previous || d == previous + 1)
                << "word " << w << " draws " << d << " after " << previous;
            previous = d;
        }
        EXPECT_GE(previous, (1 << 24) + 63);
        EXPECT_EQ(rf::bootstrap_draw_index(0u, n, c.sums), 0);
        EXPECT_EQ(rf::bootstrap_draw_index(0xffffffffu, n, c.sums), n - 1);
    }
}

// Presort of 4 samples x 2 features: feature 0 numeric, feature 1 categorical.
TEST(SortedInbagIndex, RestrictsNumericColumnsAndCopiesCategorical) {
    const int32_t n = 4, m = 2;
    // rank-major: presort[r * m + f]
    const std::vector<int32_t> presort = {2, 1, 0, 3, 3, -1, 1, 7};
    const std::vector<int32_t> cat = {1, 4};
    const std::vector<int32_t> nin = {2, 0, 1, 0};
    std::vector<int32_t> out(n * m, 99);
    rf::build_sorted_inbag_index(presort.data(), nin.data(), cat.data(), n, m, out.data());
    // Numeric: in-bag samples 2 then 0 in presort order, once each, then zeros.
    EXPECT_EQ((std::vector<int32_t>{out[0], out[2], out[4], out[6]}),
              (std::vector<int32_t>{2, 0, 0, 0}));
    // Categorical: copied where inside 0..n-1, else 0.
    EXPECT_EQ((std::vector<int32_t>{out[1], out[3], out[5], out[7]}),
              (std::vector<int32_t>{1, 3, 0, 0}));
}

TEST(SortedInbagIndex, NoInbagSampleLeavesNumericColumnZero) {
    const std::vector<int32_t> presort = {1, 0, 2};
    const std::vector<int32_t> cat = {1};
    const std::vector<int32_t> nin = {0, 0, 0};
    std::vector<int32_t> out(3, 5);
    rf::build_sorted_inbag_index(presort.data(), nin.data(), cat.data(), 3, 1, out.data());
    EXPECT_EQ(out, (std::vector<int32_t>{0, 0, 0}));
}

}  // namespace
