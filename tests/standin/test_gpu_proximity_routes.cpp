// Per-tree proximity on the device: the route table, and every route adding
// the CPU engine's contribution (an out-of-bag sample with the in-bag members
// of its leaf) into the caller's matrix.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cuda/proximity/rf_proximity.hpp"
#include "proximity.hpp"
#include "tests/standin/proximity_fixtures.hpp"

namespace {

using rf::cuda::ProximityRoute;

// One tree: nodes 0 .. internal-1 split, the rest are leaves. Most samples
// reach a leaf; a few stop at an internal node or reach none.
struct Tree {
    int32_t n = 0;
    std::vector<int32_t> nodestatus, nodextr, nin;
};

// Needs 1 <= internal < node_count, since node 0 must be a split node for the samples that stop
// there and the leaves are drawn from internal .. node_count-1. With 9 nodes and 4 internal ones,
// the leaves are 4 to 8.
Tree random_tree(int32_t n, int32_t node_count, int32_t internal, uint32_t seed) {
    Tree t{n, std::vector<int32_t>(node_count, -1), std::vector<int32_t>(n),
           std::vector<int32_t>(n, 0)};
    std::fill(t.nodestatus.begin(), t.nodestatus.begin() + internal, 1);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> sample(0, n - 1), leaf(internal, node_count - 1);
    std::uniform_int_distribution<int32_t> percent(0, 99);
    // A bootstrap of n draws with replacement: the counts add up to n, a sample drawn twice has 2,
    // and one never drawn keeps 0 and is out of bag.
    for (int32_t d = 0; d < n; ++d) ++t.nin[sample(rng)];
    for (int32_t i = 0; i < n; ++i) {
        const int32_t p = percent(rng);
        // Of the 100 values of p, 0 to 2 stop the sample at split node 0, 3 and 4 give it no node
        // (-1), and the other 95 draw a leaf. Code that indexes by nodextr must therefore check
        // for -1 first.
        t.nodextr[i] = p < 3 ? 0 : (p < 5 ? -1 : leaf(rng));
    }
    return t;
}

// Used as the matrix a tree is added to. Its values are not zero in general, so a route that
// overwrites the caller's matrix instead of adding to it gives a visible difference.
std::vector<double> random_matrix(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    std::vector<double> m(static_cast<size_t>(n) * n);
    for (double& v : m) v = u(rng);
    return m;
}

// update_proximity_tree on a copy of base; entries outside the first `limit`
// rows and columns keep base.
std::vector<double> cpu_added(const Tree& t, const std::vector<double>& base, int32_t limit,
                              bool casewise) {
    std::vector<double> out = base;
    // Work arrays for the CPU engine: term_rank has one entry per node, the others one per sample.
    // Their contents are dropped on return.
    std::vector<int32_t> term_rank(t.nodestatus.size()), pos(t.n), rank(t.n), grouped(t.n);
    rf::update_proximity_tree(t.nodestatus.data(), t.nodextr.data(), t.nin.data(), t.n,
                              static_cast<int32_t>(t.nodestatus.size()), out.data(),
                              term_rank.data(), nullptr, pos.data(), rank.data(), nullptr,
                              grouped.data(), casewise);
    // The CPU call above has no sample limit, so the limit is applied afterwards by putting base
    // back. With n = 30 and limit = 20, only the block of rows and columns 0 to 19 keeps what was
    // added. The test on i and j is symmetric, so it holds for either storage order.
    for (int32_t j = 0; j < t.n; ++j)
        for (int32_t i = 0; i < t.n; ++i)
            if (i >= limit || j >= limit) out[j * t.n + i] = base[j * t.n + i];
    return out;
}

// Largest number of in-bag members of one leaf.
double largest_leaf(const Tree& t) {
    std::vector<int32_t> members(t.nodestatus.size(), 0);
    // Starting at 1 keeps the result usable as a factor on a tolerance even when no in-bag sample
    // has a node.
    int32_t most = 1;
    // Counts distinct samples, not their multiplicity: one with nin = 3 adds 1. Samples stopped at
    // node 0 are counted under that node too, which can only raise the maximum and so loosen the
    // bound.
    for (int32_t i = 0; i < t.n; ++i)
        if (t.nodextr[i] >= 0 && t.nin[i] > 0) most = std::max(most, ++members[t.nodextr[i]]);
    return most;
}

class GpuProximityRoutes : public ProximityDeviceTest {};

TEST_F(GpuProximityRoutes, RouteTable) {
    struct Case {
        const char* name;
        int32_t n, node_count;
        bool device, use_gpu, force_cpu;
        int32_t bad_nin;  // value put at index 3 (0: none)
        ProximityRoute expected;
    };
    // The rows sit on both sides of each switch. A missing device or a bad count leads to the CPU
    // whatever the size; the flags matter at 999 samples but no longer at 1000; 5 nodes are
    // quantised and 6 are not; pair appears only with 6000 samples and 20 nodes together, as
    // lowering either to 5000 or 10 gives member.
    const Case cases[] = {
        {"no device", 1500, 8, false, true, false, 0, ProximityRoute::cpu},
        {"negative count among the first ten", 1500, 8, true, true, false, -1,
         ProximityRoute::cpu},
        {"count above n among the first ten", 1500, 8, true, true, false, 1501,
         ProximityRoute::cpu},
        {"999 samples, GPU flag clear", 999, 8, true, false, false, 0, ProximityRoute::cpu},
        {"999 samples, CPU forced", 999, 8, true, true, true, 0, ProximityRoute::cpu},
        {"999 samples on the GPU", 999, 8, true, true, false, 0, ProximityRoute::member},
        {"1000 samples whatever the flags", 1000, 8, true, false, true, 0,
         ProximityRoute::member},
        {"1500 samples, 8 nodes", 1500, 8, true, true, false, 0, ProximityRoute::member},
        {"6000 samples, 20 nodes", 6000, 20, true, true, false, 0, ProximityRoute::pair},
        {"6000 samples, 10 nodes", 6000, 10, true, true, false, 0, ProximityRoute::member},
        {"5000 samples, 20 nodes", 5000, 20, true, true, false, 0, ProximityRoute::member},
        {"6 nodes", 1500, 6, true, true, false, 0, ProximityRoute::member},
        {"5 nodes", 1500, 5, true, true, false, 0, ProximityRoute::quantised},
        {"3 nodes, 6000 samples", 6000, 3, true, true, false, 0, ProximityRoute::quantised},
    };
    for (const Case& c : cases) {
        // A count of 1 lies within 0 .. n for the sizes used, so only the value put at index 3 can
        // make the array invalid. 1501 is just one above its n of 1500.
        std::vector<int32_t> nin(c.n, 1);
        if (c.bad_nin != 0) nin[3] = c.bad_nin;
        rf::GpuStepOptions options;
        options.use_gpu = c.use_gpu;
        options.force_cpu = c.force_cpu;
        EXPECT_EQ(
            rf::cuda::choose_proximity_route(c.n, c.node_count, nin.data(), c.device, options),
            c.expected)
            << c.name;
    }
}

TEST_F(GpuProximityRoutes, EveryRouteAddsTheCpuContribution) {
    struct Case {
        const char* name;
        ProximityRoute route;
        int32_t level;      // quant_mode of the quantised route
        // Multiplied below by the largest leaf in unweighted runs: INT8 allows 1/127 per share, so
        // a leaf with 8 in-bag members allows about 0.063 on an entry.
        double tolerance;   // per added share of 1
        int32_t n, node_count, internal;
    };
    // The route is handed over directly, not chosen, so small trees reach pair and quantised code
    // that the route table would give only to other sizes.
    const Case cases[] = {
        {"pair", ProximityRoute::pair, 1, 1e-12, 120, 9, 4},
        {"member", ProximityRoute::member, 1, 1e-12, 120, 9, 4},
        {"quantised FP32", ProximityRoute::quantised, 0, 1e-7, 30, 5, 2},
        {"quantised FP16", ProximityRoute::quantised, 1, 1e-3, 30, 5, 2},
        {"quantised INT8", ProximityRoute::quantised, 2, 1.0 / 127.0, 30, 5, 2},
        {"quantised NF4", ProximityRoute::quantised, 3, 0.5 / 7.0 + 1e-6, 30, 5, 2},
        {"quantised, level out of range (FP16)", ProximityRoute::quantised, 9, 1e-3, 30, 5, 2},
    };
    for (const Case& c : cases) {
        for (const bool casewise : {false, true}) {
            for (const bool limited : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.name << (casewise ? ", casewise" : "")
                                                << (limited ? ", real samples only" : ""));
                // The seed depends on n alone: pair and member work on one and the same tree, and
                // so do the quantised levels, which makes their results comparable.
                const Tree t = random_tree(c.n, c.node_count, c.internal, 17u + c.n);
                const std::vector<double> base = random_matrix(c.n, 5u);
                const int32_t limit = limited ? c.n * 2 / 3 : c.n;
                rf::GpuStepOptions options;
                options.use_casewise = casewise;
                options.quant_mode = c.level;
                // 0 stands for no limit, matching limit = n in the expected matrix. Limited runs
                // pass 80 of 120 or 20 of 30 samples.
                options.n_real_samples = limited ? limit : 0;
                std::vector<double> m = base;
                // Stops the test on failure, because m would then hold no finished contribution to
                // compare.
                ASSERT_TRUE(rf::cuda::add_tree_proximity_on_device(
                    c.route,
                    {t.nodestatus.data(), t.nodextr.data(), t.nin.data(), t.n, c.node_count},
                    m.data(), options));
                // Unweighted shares are decoded from 1/k and scaled by k.
                const double scale = casewise ? 1.0 : largest_leaf(t);
                // Covers the whole matrix, so in limited runs it also checks that the device left
                // the entries beyond the limit at base.
                EXPECT_LE(proxfix::max_abs_diff(m, cpu_added(t, base, limit, casewise)),
                          c.tolerance * scale);
            }
        }
    }
}

TEST_F(GpuProximityRoutes, GpuProximityFallsBackToTheCpuAfterADeviceFailure) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    // 1000 samples take the member route whatever the run options say.
    const Tree t = random_tree(1000, 8, 3, 23u);
    const std::vector<double> base = random_matrix(t.n, 9u);
    const std::vector<double> expected = cpu_added(t, base, t.n, false);
    // Round 0 is the control without a failure; 1 and 5 fail an early and a later allocation. The
    // last round relies on the member route getting as far as a fifth allocation: with fewer, no
    // error would be printed and the check on err would fail.
    for (const int64_t fail_at : {0, 1, 5}) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << fail_at);
        fail_malloc_at(fail_at);
        // A fresh copy of base for each round. As the base is not zero, a tree added twice, once
        // by the device and again by the fallback, would show up.
        std::vector<double> m = base;
        // Work arrays for the CPU path, sized for 8 nodes and n samples; begin has one entry more
        // than there are nodes.
        std::vector<int32_t> term_rank(8), sizes(8), pos(t.n), rank(t.n), begin(9), grouped(t.n);
        testing::internal::CaptureStderr();
        rf::cuda::gpu_proximity(t.nodestatus.data(), t.nodextr.data(), t.nin.data(), t.n, 8,
                                m.data(), term_rank.data(), sizes.data(), pos.data(),
                                rank.data(), begin.data(), grouped.data(), rf::GpuStepOptions{});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LE(proxfix::max_abs_diff(m, expected), 1e-12);
        // The message must appear exactly when an allocation was made to fail, so a silent
        // fallback and a needless one are both caught.
        EXPECT_EQ(err.find("CUDA error in cuda/rf_proximity:") != std::string::npos,
                  fail_at != 0)
            << err;
    }
#endif
}

}  // namespace
