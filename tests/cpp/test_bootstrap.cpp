// MT19937 stream, bootstrap sampling and the in-bag restriction of the presort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bootstrap.hpp"
#include "index_draw.hpp"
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

// A draw's 64-bit words: two successive generator words, the first on
// top; rules of one word read the first alone.
using Word64 = unsigned __int128;
constexpr Word64 kWords64 = Word64{1} << 64;

// The first 64-bit word whose draw reaches index k or beyond; every draw
// here grows with its word, so each index takes one run of words.
template <class Draw>
Word64 first_word_reaching(const Draw& draw, int32_t k) {
    Word64 lo = 0, hi = kWords64;
    while (lo < hi) {
        const Word64 mid = lo + (hi - lo) / 2;
        if (draw(static_cast<uint64_t>(mid)) >= k) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// How many of the 2^64 words draw each index of [first, last), exactly.
template <class Draw>
std::vector<Word64> words_drawing(const Draw& draw, int32_t first, int32_t last) {
    std::vector<Word64> words;
    Word64 begin = first_word_reaching(draw, first);
    for (int32_t k = first; k < last; ++k) {
        const Word64 end = first_word_reaching(draw, k + 1);
        words.push_back(end - begin);
        begin = end;
    }
    return words;
}

uint32_t top_word(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
uint32_t low_word(uint64_t w) { return static_cast<uint32_t>(w); }

// Stretches of indices to count among n: all of them for small n, else
// 2,048 at the start, the middle, three quarters and the end.
std::vector<std::pair<int32_t, int32_t>> counted_stretches(int32_t n) {
    if (n <= 70000) return {{0, n}};
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const int64_t at : {int64_t{0}, int64_t{n} / 2, int64_t{n} * 3 / 4, int64_t{n} - 2048})
        out.emplace_back(static_cast<int32_t>(at), static_cast<int32_t>(at) + 2048);
    return out;
}

// Every index among n takes the same share of the generator's words within
// 1%, counted exactly. The single-precision product draws runs of float
// uniforms about 256 words apart, which from about 67,000 indices differ
// by more than 1% (6 runs against 7 at 2.6 million); past
// kFloatIndexLimit the draw takes the integer rule of one word, whose
// floor(2^32 / n) words an index differ by more than 1% past about 43
// million (42 against 43 at 100 million, 2 against 3 near 2^31); past
// kWordIndexLimit it takes two words. Below each limit the bits are the
// smaller rule's.
TEST(BootstrapDraws, EveryIndexTakesTheSameShareOfTheWords) {
    for (const int32_t n :
         {1000, 65521, rf::kFloatIndexLimit, rf::kFloatIndexLimit + 1, 67003, 1000000, 2600000,
          12600000, rf::kWordIndexLimit, rf::kWordIndexLimit + 1, 100000000, INT32_MAX}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        const auto draw = [n](uint64_t w) {
            return rf::mt_index_of_words(top_word(w), low_word(w), n);
        };
        Word64 least = kWords64, most = 0;
        for (const auto& [first, last] : counted_stretches(n)) {
            for (const Word64 words : words_drawing(draw, first, last)) {
                least = std::min(least, words);
                most = std::max(most, words);
            }
            if (n <= rf::kWordIndexLimit) continue;
            // Two words: index i takes the words from ceil(i 2^64 / n) on.
            for (const int32_t i : {first, first + 1, last - 1}) {
                const Word64 from = (static_cast<Word64>(i) * kWords64 + (n - 1)) / n;
                ASSERT_EQ(draw(static_cast<uint64_t>(from)), i);
                if (i > 0) ASSERT_EQ(draw(static_cast<uint64_t>(from - 1)), i - 1);
            }
        }
        EXPECT_LE(static_cast<double>(most), 1.01 * static_cast<double>(least))
            << static_cast<double>(least) << " to " << static_cast<double>(most)
            << " words an index";
        if (n > rf::kWordIndexLimit) continue;
        for (uint64_t w = 0; w < (uint64_t{1} << 32); w += 65521) {
            const uint32_t word = static_cast<uint32_t>(w);
            const float scaled = static_cast<float>(MtState::uniform_of(word)) *
                                 static_cast<float>(n);
            const int32_t one_word = n > rf::kFloatIndexLimit
                                         ? rf::scaled_word_index(word, n)
                                         : std::min(static_cast<int32_t>(scaled), n - 1);
            ASSERT_EQ(draw(w << 32 | 0x9e3779b9u), one_word) << "word " << w;
        }
    }
}

// The CPU generator's draws take one word below the limits and two past
// them, each two-word draw of the next two words, so the generator leaves
// a bootstrap (or shuffle, or synthetic row) where its draws end.
TEST(BootstrapDraws, DrawsTakeTwoGeneratorWordsPastOneWordsReach) {
    std::vector<float> one_tiny(1000, 1.0f);
    one_tiny[10] = 1e-9f;
    const rf::WeightSums tiny(one_tiny.data(), 1000);
    struct Case {
        const char* name;
        int32_t n;
        rf::WeightSumsView sums;
        int32_t words;
    };
    for (const Case& c : {Case{"2^25", rf::kWordIndexLimit, {}, 1},
                          Case{"2^25 + 1", rf::kWordIndexLimit + 1, {}, 2},
                          Case{"2^31 - 1", INT32_MAX, {}, 2},
                          Case{"1e-9 among ones", 1000, tiny.view(), 2}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rf::bootstrap_draw_words(c.n, c.sums), c.words);
        MtState drawn(17), words(17);
        for (int32_t k = 0; k < 1000; ++k) {
            const uint32_t first = words.next_u32();
            const uint32_t second = c.words == 2 ? words.next_u32() : 0u;
            ASSERT_EQ(rf::bootstrap_draw(drawn, c.n, c.sums),
                      rf::bootstrap_index_of_words(first, second, c.n, c.sums))
                << "draw " << k;
            if (c.sums.wide == nullptr) {
                const uint32_t top = words.next_u32();
                const uint32_t low = c.words == 2 ? words.next_u32() : 0u;
                ASSERT_EQ(rf::mt_draw_index(drawn, c.n), rf::mt_index_of_words(top, low, c.n));
            }
        }
        EXPECT_EQ(drawn.next_u32(), words.next_u32());
    }
    // The remainder draws (CSR synthetic rows, imputation pools) keep one
    // word's remainder up to the limit and take two words past it.
    for (const int32_t n : {rf::kWordIndexLimit, rf::kWordIndexLimit + 1, INT32_MAX}) {
        MtState drawn(23), words(23);
        for (int32_t k = 0; k < 100; ++k) {
            const uint32_t first = words.next_u32();
            const int32_t got = rf::mt_remainder_index(drawn, n);
            if (n <= rf::kWordIndexLimit) {
                ASSERT_EQ(got, static_cast<int32_t>(first % static_cast<uint32_t>(n)));
            } else {
                ASSERT_EQ(got, rf::mt_index_of_words(first, words.next_u32(), n));
            }
        }
        EXPECT_EQ(drawn.next_u32(), words.next_u32()) << n;
    }
    // A backward shuffle's draws among more than the limit take two words.
    const int64_t n = int64_t{rf::kWordIndexLimit} + 10;
    EXPECT_EQ(rf::shuffle_words_before(n, 0), 0);
    EXPECT_EQ(rf::shuffle_words_before(n, 10), 20);
    EXPECT_EQ(rf::shuffle_words_before(n, 11), 21);
    EXPECT_EQ(rf::shuffle_words_before(n, 1000), 1010);
    EXPECT_EQ(rf::shuffle_words_before(1000, 999), 999);
}

// Every row is drawn in proportion to its weight within 1%, its share of
// the words counted exactly (in stretches of rows for the large cases).
// Float running sums, the bits every stored forest was drawn from, are
// kept where they hold every weight; elsewhere the sums are double. With
// float sums a weight of 0.02 beside 600,000 of 1 adds nothing past about
// a million rows, and one of 0.001 beside 1,000 of 1 is drawn 5% too
// rarely.
TEST(BootstrapDraws, EveryRowIsDrawnInProportionToItsWeight) {
    struct Case {
        const char* name;
        std::vector<float> weights;
        rf::WeightSumWidth width;
        int32_t words = 1;
    };
    const auto alternating = [](int32_t n, float small) {
        std::vector<float> w(static_cast<size_t>(n), 1.0f);
        for (size_t i = 1; i < w.size(); i += 2) w[i] = small;
        return w;
    };
    std::vector<float> spread(5000);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> between(0.5f, 2.0f);
    for (float& w : spread) w = between(g);
    std::vector<float> one_small(1000, 1.0f);
    one_small[500] = 1e-3f;
    std::vector<float> one_tiny(1000, 1.0f);
    one_tiny[500] = 1e-9f;
    const Case cases[] = {
        {"1 and 0.02, 1.2 million rows", alternating(1200000, 0.02f), rf::WeightSumWidth::wide},
        {"1 and 0.05, 3 million rows", alternating(3000000, 0.05f), rf::WeightSumWidth::wide},
        {"5000 rows from 0.5 to 2", spread, rf::WeightSumWidth::narrow},
        {"2^16 - 1 rows of 1", std::vector<float>(65535, 1.0f), rf::WeightSumWidth::narrow},
        {"2^16 rows of 1", std::vector<float>(65536, 1.0f), rf::WeightSumWidth::wide},
        {"one weight of 0.001 among 1000 of 1", one_small, rf::WeightSumWidth::wide},
        // Shares below 128 of the 2^32 words take two words a draw.
        {"1 and 0.0005, 100,000 rows", alternating(100000, 0.0005f), rf::WeightSumWidth::wide, 2},
        {"one weight of 1e-9 among 1000 of 1", one_tiny, rf::WeightSumWidth::wide, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = static_cast<int32_t>(c.weights.size());
        const rf::WeightSums sums(c.weights.data(), n);
        const rf::WeightSumsView view = sums.view();
        double total = 0.0;
        for (const float w : c.weights) total += w;
        const auto draw = [&](uint64_t w) {
            return rf::bootstrap_index_of_words(top_word(w), low_word(w), n, view);
        };
        double worst = 0.0;
        std::vector<std::pair<int32_t, int32_t>> stretches = counted_stretches(n);
        if (n > 70000) stretches.emplace_back(1030000 % n, 1030000 % n + 2048);
        for (const auto& [first, last] : stretches) {
            const std::vector<Word64> words = words_drawing(draw, first, last);
            for (int32_t i = first; i < last; ++i) {
                const double share = static_cast<double>(words[static_cast<size_t>(i - first)]) /
                                     static_cast<double>(kWords64);
                const double expected =
                    static_cast<double>(c.weights[static_cast<size_t>(i)]) / total;
                worst = std::max(worst, std::abs(share / expected - 1.0));
            }
        }
        EXPECT_LE(worst, 0.01);
        // The device's sums are sized by the same rule.
        EXPECT_EQ(rf::weight_sum_width(c.weights.data(), n), c.width);
        EXPECT_EQ(!sums.wide.empty(), c.width == rf::WeightSumWidth::wide);
        EXPECT_EQ(!sums.narrow.empty(), c.width == rf::WeightSumWidth::narrow);
        EXPECT_EQ(rf::bootstrap_draw_words(n, view), c.words);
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
