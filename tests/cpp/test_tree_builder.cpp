// Tree builder: hand-made nodes, structural invariants, category splits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "binning.hpp"
#include "grow_fixtures.hpp"
#include "sparse_matrix.hpp"
#include "tree_builder.hpp"

namespace {

// Csr reads the candidates from a column copy; CsrRows looks each value up
// in its row.
enum class Kind { Exact, Histogram, Csr, CsrRows };

using Tree = growfix::TreeArrays;

struct Problem {
    int32_t n = 0, m = 1;
    std::vector<float> x;
    std::vector<int32_t> cl;  // class indices, or scaled targets for nclass 1
    int32_t nclass = 2;
    int32_t maxnode = 0;  // 0: 2n + 1
    int32_t minndsize = 1;
    int32_t mtry = 1;
    int32_t maxcat = 16;
    std::vector<int32_t> cat;  // empty: numeric
    uint32_t seed = 7;
};

rf::SparseMatrixCSR to_csr(const Problem& p) {
    std::vector<float> data;
    std::vector<int32_t> idx, ptr{0};
    for (int32_t i = 0; i < p.n; ++i) {
        for (int32_t f = 0; f < p.m; ++f) {
            const float v = p.x[static_cast<size_t>(i) * p.m + f];
            if (v != 0.0f) {
                data.push_back(v);
                idx.push_back(f);
            }
        }
        ptr.push_back(static_cast<int32_t>(data.size()));
    }
    return rf::SparseMatrixCSR::from_arrays(p.n, p.m, data, idx, ptr);
}

// Grows one tree with every sample in bag once (or as `nin` says).
Tree grow(const Problem& p, Kind kind, std::vector<int32_t> nin = {}) {
    if (nin.empty()) nin.assign(static_cast<size_t>(p.n), 1);
    std::vector<float> win(static_cast<size_t>(p.n));
    std::vector<int32_t> jinbag;
    for (int32_t i = 0; i < p.n; ++i) {
        win[i] = nin[i] > 0 ? 1.0f : 0.0f;
        if (nin[i] > 0) jinbag.push_back(i);
    }
    const int32_t maxnode = p.maxnode > 0 ? p.maxnode : 2 * p.n + 1;
    Tree t(maxnode, p.maxcat, p.n);
    rf::TreeGrowInput in;
    in.win = win.data();
    in.cl = p.cl.data();
    in.nin = nin.data();
    in.jinbag = jinbag.data();
    in.cat = p.cat.empty() ? nullptr : p.cat.data();
    in.mdim = p.m;
    in.nsample = p.n;
    in.nclass = p.nclass;
    in.maxnode = maxnode;
    in.minndsize = p.minndsize;
    in.mtry = p.mtry;
    in.ninbag = static_cast<int32_t>(jinbag.size());
    in.maxcat = p.maxcat;
    in.seed = p.seed;
    const rf::NodeArrays out = t.arrays(p.nclass);
    const rf::TreeSampleLeaves leaves = t.leaves();
    if (kind == Kind::Csr) {
        rf::build_tree_csr(to_csr(p), in, out, leaves);
    } else if (kind == Kind::CsrRows) {
        rf::build_tree_csr(to_csr(p), nullptr, in, out, leaves);
    } else if (kind == Kind::Histogram) {
        const rf::BinnedData bins = rf::build_binned_data(p.x.data(), p.n, p.m, p.cat, 256);
        rf::build_tree(p.x.data(), in, out, &bins, leaves);
    } else {
        rf::build_tree(p.x.data(), in, out, nullptr, leaves);
    }
    return t;
}

// Independent walk: numeric features go left at value <= split; categorical
// ones (count above 2) by the go-left table of the rounded value.
int32_t walk(const Tree& t, const Problem& p, int32_t i) {
    int32_t node = 0;
    for (int32_t steps = 0; t.status[node] == 1; ++steps) {
        if (steps > t.count) return -1;
        const int32_t var = t.bestvar[node];
        const float v = p.x[static_cast<size_t>(i) * p.m + var];
        bool left;
        if (!p.cat.empty() && p.cat[var] > 2) {
            const int32_t c = static_cast<int32_t>(std::floor(v + 0.5));
            left = c >= 0 && c < p.cat[var] && t.catgoleft[node * p.maxcat + c] == 1;
        } else {
            left = v <= t.split[node];
        }
        node = t.treemap[2 * node + (left ? 0 : 1)];
    }
    return node;
}

// ---------------------------------------------------------------------------

struct NodeCase {
    std::string name;
    Problem p;
    int32_t count;        // expected node count
    int32_t root_class;   // expected class of a terminal root, or -1
    float root_split;     // expected split value of a split root, or NaN
    float root_pred;      // regression: expected root prediction, or NaN
};

std::vector<NodeCase> node_cases() {
    const float nan = std::nanf("");
    auto cls = [](std::vector<float> x, std::vector<int32_t> c) {
        Problem p;
        p.n = static_cast<int32_t>(x.size());
        p.x = std::move(x);
        p.cl = std::move(c);
        return p;
    };
    std::vector<NodeCase> v;
    v.push_back({"split_midway", cls({1, 1, 2}, {0, 0, 1}), 3, -1, 1.5f, nan});
    Problem four = cls({1, 2, 3, 4}, {0, 1, 0, 1});
    Problem m3 = four;
    m3.maxnode = 3;
    v.push_back({"maxnode_3_one_split", m3, 3, -1, nan, nan});
    Problem m2 = four;
    m2.maxnode = 2;
    v.push_back({"maxnode_2_terminal_root", m2, 1, 0, nan, nan});
    Problem mt0 = four;
    mt0.mtry = 0;
    v.push_back({"mtry_0_terminal_root", mt0, 1, 0, nan, nan});
    v.push_back({"pure_node", cls({1, 2, 3}, {1, 1, 1}), 1, 1, nan, nan});
    v.push_back({"one_value_no_split", cls({5, 5, 5, 5}, {0, 1, 1, 0}), 1, 0, nan, nan});
    Problem small = cls({1, 2, 3}, {1000, 2000, 3000});
    small.nclass = 1;
    small.minndsize = 2;  // 3 members < 2 x 2
    v.push_back({"regression_below_twice_minndsize", small, 1, -1, nan, 2.0f});
    // 1.0001, 1.0002 and 1.0004 all scale to 1000: no variance left.
    Problem close = cls({1, 2, 3}, {rf::scale_regression_target(1.0001f),
                                    rf::scale_regression_target(1.0002f),
                                    rf::scale_regression_target(1.0004f)});
    close.nclass = 1;
    v.push_back({"regression_targets_closer_than_0.001", close, 1, -1, nan, 1.0f});
    return v;
}

TEST(TreeBuilder, HandMadeNodes) {
    for (const NodeCase& c : node_cases()) {
        for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
            SCOPED_TRACE(c.name + " kind " + std::to_string(static_cast<int>(kind)));
            const Tree t = grow(c.p, kind);
            EXPECT_EQ(t.count, c.count);
            if (c.count == 1) {
                EXPECT_EQ(t.status[0], -1);
                if (c.root_class >= 0) EXPECT_EQ(t.nodeclass[0], c.root_class);
                if (!std::isnan(c.root_pred)) EXPECT_FLOAT_EQ(t.nodepred[0], c.root_pred);
            } else {
                EXPECT_EQ(t.status[0], 1);
                if (!std::isnan(c.root_split)) EXPECT_EQ(t.split[0], c.root_split);
            }
            // Unused slots are cleared.
            for (size_t k = t.count; k < t.status.size(); ++k) EXPECT_EQ(t.status[k], 0);
        }
    }
}

TEST(TreeBuilder, SplitMidwaySendsBothOnesLeft) {
    Problem p;
    p.n = 3;
    p.x = {1, 1, 2};
    p.cl = {0, 0, 1};
    const Tree t = grow(p, Kind::Exact);
    EXPECT_EQ(t.leaf[0], 1);
    EXPECT_EQ(t.leaf[1], 1);
    EXPECT_EQ(t.leaf[2], 2);
    EXPECT_EQ(t.nodeclass[1], 0);
    EXPECT_EQ(t.nodeclass[2], 1);
}

TEST(TreeBuilder, HistogramSplitKeepsWholeBins) {
    // 0 and 0.5 share no bin with 1, but the first bin's lower edge is
    // min - 1: the split value (midway between the members 0 and 0.5, not
    // between the bin's edges) must still send exactly the first bin left.
    Problem p;
    p.n = 4;
    p.x = {0.0f, 0.5f, 1.0f, 1.5f};
    p.cl = {0, 1, 1, 1};
    const Tree t = grow(p, Kind::Histogram);
    ASSERT_EQ(t.status[0], 1);
    EXPECT_EQ(t.split[0], 0.25f);
    EXPECT_EQ(t.leaf[0], 1);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(t.leaf[i], 2);
}

TEST(TreeBuilder, NanGoesRight) {
    Problem p;
    p.n = 4;
    p.x = {1, std::nanf(""), 2, 3};
    p.cl = {0, 1, 0, 1};
    for (Kind kind : {Kind::Exact, Kind::Histogram}) {
        const Tree t = grow(p, kind);
        ASSERT_GE(t.count, 3);
        // The sample with NaN is never on the left of a split.
        for (int32_t node = 0, i = 1; t.status[node] == 1;) {
            const float v = p.x[i];
            ASSERT_FALSE(v <= t.split[node]);
            node = t.treemap[2 * node + 1];
            if (t.status[node] != 1) EXPECT_EQ(t.leaf[i], node);
        }
    }
}

// ---------------------------------------------------------------------------
// Split values: midway between the node's two sides, on every route.

const Kind kAllKinds[] = {Kind::Exact, Kind::Histogram, Kind::Csr, Kind::CsrRows};

std::string kind_name(Kind kind) {
    const char* names[] = {"exact", "histogram", "csr columns", "csr rows"};
    return names[static_cast<int>(kind)];
}

struct GapCase {
    std::string name;
    std::vector<float> low, high;  // one feature: class 0 / y 0 rows, class 1 / y 100 rows
    float split;                   // the root's split value on every route
    float nearer_low, nearer_high; // new values in the gap and the sides they take
};

std::vector<GapCase> gap_cases() {
    std::vector<float> near;  // 0 .. 99: a CSR column holds 0 as an absent entry
    for (int i = 0; i < 100; ++i) near.push_back(static_cast<float>(i));
    const float a = 1.0f + 0x1p-23f;  // odd last bit: the midpoint of it and
    const float b = 1.0f + 0x1p-22f;  // the next float rounds (to even) up to b
    return {
        {"far_rows_right", near, {1000, 1000, 1000}, 549.5f, 520.0f, 580.0f},
        {"far_rows_left", {-1000, -1000, -1000}, near, -500.0f, -520.0f, -480.0f},
        {"gap_from_zeros_up", std::vector<float>(40, 0.0f), std::vector<float>(40, 10.0f),
         5.0f, 4.9f, 5.1f},
        {"gap_up_to_zeros", std::vector<float>(40, -10.0f), std::vector<float>(40, 0.0f),
         -5.0f, -5.1f, -4.9f},
        {"adjacent_floats", std::vector<float>(40, a), std::vector<float>(40, b), a, a, b},
    };
}

TEST(TreeBuilder, NumericSplitLiesMidwayBetweenTheSides) {
    for (const GapCase& c : gap_cases()) {
        for (const int32_t nclass : {2, 1}) {
            Problem p;
            p.nclass = nclass;
            // Interleaved, so neither side is a prefix of the samples.
            const size_t rows = c.low.size() + c.high.size();
            for (size_t i = 0, lo = 0, hi = 0; i < rows; ++i) {
                const bool high = lo == c.low.size() || (hi < c.high.size() && i % 3 == 1);
                p.x.push_back(high ? c.high[hi++] : c.low[lo++]);
                const int32_t cls = high ? 1 : 0;
                p.cl.push_back(nclass == 1 ? 100000 * cls : cls);
            }
            p.n = static_cast<int32_t>(rows);
            for (Kind kind : kAllKinds) {
                SCOPED_TRACE(c.name + " nclass " + std::to_string(nclass) + " " + kind_name(kind));
                const Tree t = grow(p, kind);
                ASSERT_EQ(t.count, 3);
                EXPECT_EQ(t.split[0], c.split);
                // Every row keeps its side; new values go to the nearer one.
                for (int32_t i = 0; i < p.n; ++i)
                    EXPECT_EQ(t.leaf[i], p.cl[i] == 0 ? 1 : 2) << "sample " << i;
                EXPECT_LE(c.nearer_low, t.split[0]);
                EXPECT_GT(c.nearer_high, t.split[0]);
            }
        }
    }
}

TEST(TreeBuilder, HistogramSplitReadsTheMembersNotTheBinEdges) {
    // 600 distinct values in 256 bins: the winning cut lies between two bins
    // that each hold several values, and the split value is midway between
    // the members facing each other across it, within a NaN on the right.
    Problem p;
    p.n = 601;
    for (int i = 0; i < 600; ++i) {
        p.x.push_back(static_cast<float>(i) * 0.5f);
        p.cl.push_back(i < 300 ? 0 : 1);
    }
    p.x.push_back(std::nanf(""));
    p.cl.push_back(1);
    const Tree t = grow(p, Kind::Histogram);
    ASSERT_EQ(t.status[0], 1);
    EXPECT_EQ(t.split[0], 149.75f);  // between 149.5 and 150
}

// A node whose best split lowers its variance by a real amount below 1e-6 in
// y's units squared: targets of up to 10 thousandths around 0, independent of
// x, so the root's best cut removes about V log(n) / n. The same data times
// 1000 grows the same tree (the nodes stay far above the variance floor).
TEST(TreeBuilder, RegressionSplitsOnAnyDecreaseAtEveryScale) {
    std::mt19937 g(5);
    Problem base;
    base.n = 2000;
    base.nclass = 1;
    base.maxnode = 31;
    std::vector<int32_t> k;  // targets in thousandths, -10 .. 10
    for (int32_t i = 0; i < base.n; ++i) {
        base.x.push_back(static_cast<float>(i % 997) + 1.0f);
        k.push_back(static_cast<int32_t>(g() % 21) - 10);
    }
    // The root's best decrease over every cut of x, in double.
    std::vector<int32_t> order(static_cast<size_t>(base.n));
    for (int32_t i = 0; i < base.n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return base.x[a] < base.x[b]; });
    double s = 0.0, s2 = 0.0;
    for (int32_t v : k) {
        s += v / 1000.0;
        s2 += (v / 1000.0) * (v / 1000.0);
    }
    const double n = base.n;
    const double variance = s2 / n - (s / n) * (s / n);
    double left = 0.0, best = 0.0;
    for (int32_t j = 0; j + 1 < base.n; ++j) {
        left += k[order[j]] / 1000.0;
        if (base.x[order[j]] == base.x[order[j + 1]]) continue;
        const double wl = j + 1, wr = n - wl;
        const double d = left / wl - (s - left) / wr;
        best = std::max(best, wl * wr / (n * n) * d * d);
    }
    ASSERT_GT(variance, rf::kRegressionVarianceFloor);
    ASSERT_LT(best, rf::kRegressionVarianceFloor);
    ASSERT_GT(best, 1e-6 * variance);

    Problem small = base, large = base;
    for (int32_t v : k) {
        small.cl.push_back(v);
        large.cl.push_back(1000 * v);
    }
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        SCOPED_TRACE(kind_name(kind));
        const Tree a = grow(small, kind);
        const Tree b = grow(large, kind);
        EXPECT_EQ(a.count, base.maxnode);
        EXPECT_EQ(b.count, a.count);
        EXPECT_EQ(b.status, a.status);
        EXPECT_EQ(b.bestvar, a.bestvar);
        EXPECT_EQ(b.split, a.split);
    }
}

// A regression target c + z with c far from zero and z of small spread:
// 70,000 rows whose thousandths reach 1e9 and their squares 1e18. The node
// test and the split criteria must see z's variance, not the rounding of sums
// of c's squares.
constexpr int32_t kFarRows = 70000;

TEST(TreeBuilder, FarTargetKeepsTheNodeVarianceFloor) {
    // k rows at c + 1/16 (the only ones with x = 1), the rest at c: the
    // root's variance is k/n (1 - k/n) / 256, just above the floor for 18
    // rows (1.004e-6) and below it for 17 (9.5e-7). At 0 the step is 0.063,
    // which the thousandths hold exactly (1.020e-6 and 9.6e-7).
    for (float c : {0.0f, 1e6f}) {
        const float step = c == 0.0f ? 0.063f : 0.0625f;
        for (int32_t k : {17, 18}) {
            Problem p;
            p.n = kFarRows;
            p.m = 1;
            p.nclass = 1;
            p.maxnode = 3;
            for (int32_t i = 0; i < p.n; ++i) {
                const bool high = i % 1000 == 0 && i / 1000 < k;
                p.x.push_back(high ? 1.0f : 0.0f);
                p.cl.push_back(rf::scale_regression_target(high ? c + step : c));
            }
            ASSERT_EQ(static_cast<float>(p.cl[0]) / 1000.0f - c, step) << c;
            ASSERT_EQ(static_cast<float>(p.cl[1]) / 1000.0f, c);
            for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
                SCOPED_TRACE("c " + std::to_string(c) + " rows " + std::to_string(k) + " kind " +
                             std::to_string(static_cast<int>(kind)));
                const Tree t = grow(p, kind);
                EXPECT_EQ(t.count, k == 18 ? 3 : 1);
            }
        }
    }
}

TEST(TreeBuilder, FarTargetSplitsAsItsSpread) {
    // z in steps of 1/8 within +-31/8: c + z is exact in float32 and in the
    // thousandths at c = 1e6 as at 0, so both trees see the same z.
    std::mt19937 g(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    Problem base;
    base.n = kFarRows;
    base.m = 3;
    base.mtry = 2;
    base.nclass = 1;
    base.maxnode = 31;
    std::vector<int32_t> eighths;
    for (int32_t i = 0; i < base.n; ++i) {
        const float a = u(g), b = u(g), d = u(g);
        base.x.insert(base.x.end(), {a, b, d});
        const float z = 2.0f * a + std::sin(6.0f * b) - 1.5f + noise(g);
        eighths.push_back(std::clamp(static_cast<int32_t>(std::lround(8.0f * z)), -31, 31));
    }
    auto with_offset = [&](float c) {
        Problem p = base;
        for (int32_t j : eighths) {
            const float y = c + static_cast<float>(j) / 8.0f;
            p.cl.push_back(rf::scale_regression_target(y));
            EXPECT_EQ(static_cast<float>(p.cl.back()) / 1000.0f, y);
        }
        return p;
    };
    const Problem near = with_offset(0.0f), far = with_offset(1e6f);
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
        const Tree a = grow(near, kind);
        const Tree b = grow(far, kind);
        ASSERT_EQ(a.count, base.maxnode);  // every node of the shallow tree splits
        ASSERT_EQ(b.count, a.count);
        for (int32_t k = 0; k < a.count; ++k) {
            EXPECT_EQ(b.status[k], a.status[k]) << "node " << k;
            EXPECT_EQ(b.bestvar[k], a.bestvar[k]) << "node " << k;
            EXPECT_EQ(b.split[k], a.split[k]) << "node " << k;
            // The leaf means in float32 at 1e6 are in steps of 1/16.
            if (a.status[k] == -1) EXPECT_NEAR(b.nodepred[k] - 1e6f, a.nodepred[k], 0.04f);
        }
    }
}

// ---------------------------------------------------------------------------

void expect_invariants(const Tree& t, const Problem& p, const std::vector<int32_t>& nin) {
    const int32_t maxnode = static_cast<int32_t>(t.status.size());
    ASSERT_EQ(t.count % 2, 1);
    ASSERT_LE(t.count, maxnode);
    int32_t next_child = 1;
    for (int32_t k = 0; k < t.count; ++k) {
        ASSERT_TRUE(t.status[k] == 1 || t.status[k] == -1) << "node " << k;
        if (t.status[k] != 1) continue;
        // Children take the next two free slots, in the order parents split.
        EXPECT_EQ(t.treemap[2 * k], next_child);
        EXPECT_EQ(t.treemap[2 * k + 1], next_child + 1);
        next_child += 2;
    }
    EXPECT_EQ(next_child, t.count);
    for (int32_t i = 0; i < p.n; ++i) {
        if (nin[i] == 0) {
            EXPECT_EQ(t.leaf[i], -1);
            continue;
        }
        const int32_t leaf = walk(t, p, i);
        ASSERT_GE(leaf, 0);
        EXPECT_EQ(t.status[leaf], -1);
        EXPECT_EQ(leaf, t.leaf[i]) << "sample " << i;
    }
}

TEST(TreeBuilder, InvariantsOverManySeeds) {
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        for (int32_t nclass : {1, 2, 3}) {
            for (uint32_t seed = 0; seed < 25; ++seed) {
                SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " nclass " +
                             std::to_string(nclass) + " seed " + std::to_string(seed));
                std::mt19937 g(seed);
                Problem p;
                p.n = 120;
                p.m = 4;
                p.mtry = 2;
                p.nclass = nclass;
                p.seed = seed;
                p.minndsize = 1 + static_cast<int32_t>(seed % 3);
                p.maxnode = seed % 5 == 0 ? 15 : 0;
                for (int i = 0; i < p.n * p.m; ++i) p.x.push_back(static_cast<float>(g() % 50) / 7.0f);
                for (int i = 0; i < p.n; ++i)
                    p.cl.push_back(nclass == 1 ? static_cast<int32_t>(g() % 5000)
                                               : static_cast<int32_t>(g() % nclass));
                std::vector<int32_t> nin(p.n);
                for (int i = 0; i < p.n; ++i) nin[i] = static_cast<int32_t>(g() % 3);
                const Tree t = grow(p, kind, nin);
                expect_invariants(t, p, nin);
            }
        }
    }
}

TEST(TreeBuilder, SeparableDataGivesPureLeaves) {
    // Three copies of one integer feature (any candidate can split), three
    // classes that are not monotone in it.
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        for (uint32_t seed = 0; seed < 20; ++seed) {
            std::mt19937 g(seed + 100);
            Problem p;
            p.n = 150;
            p.m = 3;
            p.mtry = 2;
            p.nclass = 3;
            p.seed = seed;
            for (int i = 0; i < p.n; ++i) {
                const int32_t v = static_cast<int32_t>(g() % 40);
                p.x.insert(p.x.end(), {static_cast<float>(v), 2.0f * v + 1.0f, -0.5f * v});
                p.cl.push_back((v * 7) % 3);
            }
            const std::vector<int32_t> nin(p.n, 1);
            const Tree t = grow(p, kind, nin);
            expect_invariants(t, p, nin);
            for (int32_t i = 0; i < p.n; ++i)
                EXPECT_EQ(t.nodeclass[t.leaf[i]], p.cl[i]) << "seed " << seed << " sample " << i;
        }
    }
}

// ---------------------------------------------------------------------------

Problem membership_problem(int32_t nclass, uint32_t seed) {
    growfix::Data d = growfix::category_membership(300, 2, 10, {1, 4, 7}, seed);
    Problem p;
    p.n = d.n;
    p.m = d.m;
    p.x = d.x;
    p.cl = d.label;
    p.nclass = nclass;
    p.mtry = 4;  // feature 0 is drawn at the root with near certainty
    p.maxcat = 10;
    p.cat = {10, 1};
    p.seed = seed;
    if (nclass == 1) {
        for (int i = 0; i < p.n; ++i) p.cl[i] = static_cast<int32_t>(d.target[i] * 1000.0f);
    }
    return p;
}

// Categories 0..9 of the root's go-left table that go left.
std::set<int32_t> root_left_categories(const Tree& t) {
    std::set<int32_t> left;
    for (int32_t c = 0; c < 10; ++c)
        if (t.catgoleft[c] == 1) left.insert(c);
    return left;
}

TEST(TreeBuilder, CategoryMembershipSplitAtRoot) {
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        for (uint32_t seed = 1; seed <= 5; ++seed) {
            SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)));
            const Problem p = membership_problem(2, seed);
            const Tree t = grow(p, kind);
            ASSERT_EQ(t.status[0], 1);
            ASSERT_EQ(t.bestvar[0], 0);
            const std::set<int32_t> left = root_left_categories(t);
            const std::set<int32_t> members{1, 4, 7}, rest{0, 2, 3, 5, 6, 8, 9};
            EXPECT_TRUE(left == members || left == rest);
            // The root's two children are pure.
            EXPECT_EQ(t.status[1], -1);
            EXPECT_EQ(t.status[2], -1);
            expect_invariants(t, p, std::vector<int32_t>(p.n, 1));
        }
    }
}

TEST(TreeBuilder, RegressionCategoriesOrderedByMean) {
    // Target = category mod 3: the best split puts the categories with target
    // 0 (0, 3, 6, 9) on one side.
    for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
        const Problem p = membership_problem(1, 3);
        const Tree t = grow(p, kind);
        ASSERT_EQ(t.status[0], 1);
        ASSERT_EQ(t.bestvar[0], 0);
        const std::set<int32_t> left = root_left_categories(t);
        const std::set<int32_t> zero{0, 3, 6, 9}, nonzero{1, 2, 4, 5, 7, 8};
        EXPECT_TRUE(left == zero || left == nonzero);
        expect_invariants(t, p, std::vector<int32_t>(p.n, 1));
    }
}

TEST(TreeBuilder, ManyClassCategorySubsetsExhaustiveAndRandom) {
    // Class = category mod 3 over 6 categories (every subset tried) and over
    // 40 categories (random subsets): leaves end pure either way.
    for (int32_t ncat : {6, 40}) {
        for (Kind kind : {Kind::Exact, Kind::Histogram, Kind::Csr}) {
            std::mt19937 g(ncat);
            Problem p;
            p.n = 240;
            p.m = 1;
            p.nclass = 3;
            p.maxcat = 64;
            p.cat = {ncat};
            for (int i = 0; i < p.n; ++i) {
                const int32_t c = static_cast<int32_t>(g() % ncat);
                p.x.push_back(static_cast<float>(c));
                p.cl.push_back(c % 3);
            }
            const Tree t = grow(p, kind);
            expect_invariants(t, p, std::vector<int32_t>(p.n, 1));
            for (int32_t i = 0; i < p.n; ++i) EXPECT_EQ(t.nodeclass[t.leaf[i]], p.cl[i]);
            if (ncat == 6) EXPECT_LE(t.count, 5);  // two subset splits suffice
        }
    }
}

TEST(TreeBuilder, CategoryOutsideTableGoesRight) {
    // Values 12 and -3 lie outside the 4 categories: they stay right.
    Problem p;
    p.n = 8;
    p.x = {0, 1, 2, 3, 0, 12, -3, 1};
    p.cl = {1, 0, 1, 0, 1, 0, 0, 0};
    p.cat = {4};
    p.maxcat = 4;
    const Tree t = grow(p, Kind::Exact);
    ASSERT_EQ(t.status[0], 1);
    EXPECT_EQ(t.catgoleft[0] + t.catgoleft[2], 2);
    EXPECT_EQ(t.catgoleft[1] + t.catgoleft[3], 0);
    EXPECT_EQ(t.leaf[5], t.treemap[1]);
    EXPECT_EQ(t.leaf[6], t.treemap[1]);
}

TEST(TreeBuilder, CategoryMembershipForestOobErrorAndWalks) {
    growfix::Data d = growfix::category_membership(500, 4, 10, {1, 4, 7}, 11);
    for (bool hist : {false, true}) {
        rf::RandomForestConfig cfg = growfix::base_config(d, rf::TaskType::CLASSIFICATION, 25);
        cfg.use_histogram = hist;
        cfg.compute_leaf_assignments = true;
        auto f = growfix::prepare(d, cfg, {10, 1, 1, 1});
        const int32_t N = cfg.maxnode;
        for (int32_t t = 0; t < cfg.ntree; ++t) {
            f->grow_tree(t, t + cfg.iseed);
            // Grow the same tree again with the builder's own leaf record.
            std::vector<int32_t> status(N), bestvar(N), treemap(2 * N), goleft(N * cfg.maxcat),
                nodeclass(N), leaf(d.n);
            std::vector<float> split(N), tnodewt(N);
            int32_t count = 0;
            rf::TreeGrowInput in;
            in.win = f->win_.data();
            in.cl = f->cl_.data();
            in.nin = f->nin_.data();
            in.jinbag = f->jinbag_.data();
            in.cat = f->cat_.data();
            in.mdim = d.m;
            in.nsample = d.n;
            in.nclass = 2;
            in.maxnode = N;
            in.minndsize = 1;
            in.mtry = cfg.mtry;
            in.ninbag = 0;
            for (int32_t i = 0; i < d.n; ++i) in.ninbag += f->nin_[i] > 0 ? 1 : 0;
            in.maxcat = cfg.maxcat;
            in.seed = static_cast<uint32_t>(t + cfg.iseed);
            const rf::NodeArrays out{treemap.data(), status.data(), split.data(), bestvar.data(),
                                     nodeclass.data(), goleft.data(), &count, N, cfg.maxcat,
                                     tnodewt.data()};
            rf::build_tree(d.x.data(), in, out, hist ? f->binned_data_.get() : nullptr,
                           rf::TreeSampleLeaves{leaf.data()});
            ASSERT_EQ(count, f->tree_node_counts_[t]);
            for (int32_t i = 0; i < d.n; ++i) {
                if (f->nin_[i] == 0) continue;
                ASSERT_EQ(f->leaf_assignments_[static_cast<size_t>(t) * d.n + i], leaf[i])
                    << "tree " << t << " sample " << i;
            }
        }
        EXPECT_LT(growfix::oob_error_from_votes(*f), 0.02) << "histogram " << hist;
    }
}

}  // namespace
