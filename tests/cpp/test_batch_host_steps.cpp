// The dense driver's and the CSR trainer's host steps after a batch give the
// same bits on a team as on one thread: a batch large enough to share out, every output compared
// byte for byte with the one-thread run.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/parallel_copy.hpp"
#include "cuda/dense/rf_growtree_host_steps.hpp"
#include "cuda/sparse/sparse_batch_host_steps.hpp"
#include "gpu_limits.hpp"
#include "bit_checks.hpp"

namespace {

using rf::cuda::HostBatchTrees;

// Input shared by the dense and CSR tests, drawn from a fixed seed so that each run sees the same
// data. The per-row arrays hold 4 * 2^20 = 4194304 entries, tree after tree.
struct Batch {
    int32_t T = 4, n = 1 << 20, maxnode = 997;
    std::vector<int32_t> node_counts, nodestatus, nin, nodextr;
    std::vector<float> y;

    Batch() {
        std::mt19937 rng(7);
        node_counts.assign(T, maxnode);
        node_counts[1] = maxnode / 2;  // nodes past a tree's count are skipped
        // Slots are reserved by maxnode, not by a tree's count: tree 1 uses 498 nodes but still
        // takes up 997 entries, so tree t starts at t * maxnode.
        nodestatus.resize(static_cast<size_t>(T) * maxnode);
        // About one slot in three gets status 1 instead of terminal, so the steps meet both kinds
        // of node.
        for (int32_t& s : nodestatus) s = rng() % 3 == 0 ? 1 : rf::kNodeTerminal;
        nin.resize(static_cast<size_t>(T) * n);
        nodextr.resize(nin.size());
        for (size_t e = 0; e < nin.size(); ++e) {
            // Counts run from 0 to 3, which leaves about a quarter of the rows out of each tree's
            // bag.
            nin[e] = static_cast<int32_t>(rng() % 4);
            // The draw covers 0 to 1036, so the node runs from -20 to 1016; values below 0 or from
            // 997 up name no slot.
            nodextr[e] = static_cast<int32_t>(rng() % (maxnode + 40)) - 20;  // some out of range
        }
        y.resize(n);
        // Fractional targets make float sums depend on the order of adding, so a team that adds in
        // another order can show up in the bits.
        std::normal_distribution<float> normal(0.0f, 3.0f);
        for (float& v : y) v = normal(rng);
    }

    // The view borrows this object's arrays, so the Batch has to outlive it.
    HostBatchTrees view() const {
        return {T, n, maxnode, node_counts.data(), nodestatus.data(), nin.data(), nodextr.data()};
    }
};

struct Outputs {
    std::vector<float> tnodewt, nodepred;
    std::vector<double> predictions;
    std::vector<int32_t> counts;
    std::vector<int16_t> leaves;
};

// Runs the host steps in the order their data needs: node values first, because the regression OOB
// step reads nodepred. The thread count stays changed on return, so a caller that minds must
// restore it.
Outputs run(const Batch& b, bool regression, bool casewise, int threads) {
    omp_set_num_threads(threads);
    Outputs o;
    const size_t cells = static_cast<size_t>(b.T) * b.maxnode;
    // Filled with -1 so that a slot the step leaves alone can be told from one it set to zero.
    o.tnodewt.assign(cells, -1.0f);
    o.nodepred.assign(cells, -1.0f);
    rf::cuda::batch_node_values(b.view(), b.y.data(), regression, casewise, o.tnodewt.data(),
                                regression ? o.nodepred.data() : nullptr);
    // In classification runs nothing touches these two arrays, so they compare equal at their
    // starting values.
    o.counts.assign(b.n, 2);
    o.predictions.assign(b.n, 0.125);
    if (regression)
        rf::cuda::batch_regression_oob(b.view(), o.nodepred.data(), o.counts.data(),
                                       o.predictions.data());
    o.leaves.assign(b.nodextr.size(), 0);
    // Narrowing to 16 bits loses nothing here, as the nodes lie between -20 and 1016.
    rf::cuda::narrow_leaf_assignments(b.nodextr.data(), o.leaves.data(), o.leaves.size());
    return o;
}

using bitcheck::same_bits;

TEST(BatchHostSteps, TeamGivesTheOneThreadBits) {
    const Batch batch;
    // Saved because run changes the OpenMP setting, which would otherwise carry over into later
    // tests.
    const int before = omp_get_max_threads();
    for (const bool regression : {false, true}) {
        for (const bool casewise : {false, true}) {
            SCOPED_TRACE(std::string(regression ? "regression" : "classification") +
                         (casewise ? ", case weights" : ""));
            const Outputs one = run(batch, regression, casewise, 1);
            const Outputs team = run(batch, regression, casewise, 4);
            EXPECT_TRUE(same_bits(one.tnodewt, team.tnodewt));
            EXPECT_TRUE(same_bits(one.nodepred, team.nodepred));
            EXPECT_TRUE(same_bits(one.counts, team.counts));
            EXPECT_TRUE(same_bits(one.predictions, team.predictions));
            EXPECT_TRUE(same_bits(one.leaves, team.leaves));
        }
    }
    omp_set_num_threads(before);
}

TEST(BatchHostSteps, CsrTeamGivesTheOneThreadBits) {
    const Batch batch;
    const rf::cuda::SparseHostBatch rows{batch.T, batch.n, static_cast<size_t>(batch.maxnode),
                                         batch.node_counts.data(), batch.nin.data(),
                                         batch.nodextr.data()};
    const int before = omp_get_max_threads();
    for (const bool casewise : {false, true}) {
        SCOPED_TRACE(casewise ? "case weights" : "plain");
        // The first index is the run, 0 on one thread and 1 on four; the second picks the mean or
        // its weight, and likewise the sum or its weight.
        std::vector<float> means[2][2];
        std::vector<double> sums[2][2];
        for (int run = 0; run < 2; ++run) {
            omp_set_num_threads(run == 0 ? 1 : 4);
            std::vector<float>* r = means[run];
            std::vector<double>* s = sums[run];
            r[0].assign(static_cast<size_t>(batch.T) * batch.maxnode, -1.0f);
            r[1].assign(r[0].size(), -1.0f);
            rf::cuda::sparse_node_means(rows, batch.y.data(), casewise, r[0].data(), r[1].data());
            s[0].assign(batch.n, 0.5);
            s[1].assign(batch.n, 0.25);
            // Reads the means and weights that sparse_node_means has just written, so a difference
            // there can carry on into the sums.
            rf::cuda::sparse_regression_oob_sums(rows, r[0].data(), r[1].data(), casewise,
                                                 s[0].data(), s[1].data());
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_TRUE(same_bits(means[0][k], means[1][k])) << k;
            EXPECT_TRUE(same_bits(sums[0][k], sums[1][k])) << k;
        }
    }
    omp_set_num_threads(before);
}

// A target far from zero: 400 trees whose one leaf holds 1e6 or 1e6 + 1, and
// a leaf of 1,000 rows of 1e6 and 1e6 + 1. A float sum past 2^27 rounds each
// tree's term to 16, and one of the leaf's rows to 64.
TEST(BatchHostSteps, SumsOfAFarTargetKeepEveryTerm) {
    constexpr int32_t T = 400, n = 1000;
    const std::vector<int32_t> one_node(T, 1), terminal(T, rf::kNodeTerminal);
    // No row is in any bag, so each row collects a term from all 400 trees.
    const std::vector<int32_t> out_of_bag(static_cast<size_t>(T) * n, 0);
    const std::vector<int32_t> leaf(out_of_bag.size(), 0);
    std::vector<float> nodepred(T), weights(T, 1.0f);
    for (int32_t t = 0; t < T; ++t) nodepred[t] = 1e6f + static_cast<float>(t % 2);
    // Half of the trees hold the extra 1, so the sum is 400 * 1000000 + 200 = 400000200, which a
    // double holds exactly.
    const double exact = 1e6 * T + T / 2;

    std::vector<double> dense_sums(n, 0.0);
    // Null stands in for the count array, as this test looks at the sums alone.
    rf::cuda::batch_regression_oob({T, n, 1, one_node.data(), terminal.data(), out_of_bag.data(),
                                    leaf.data()},
                                   nodepred.data(), nullptr, dense_sums.data());
    EXPECT_EQ(dense_sums[0], exact);
    EXPECT_EQ(dense_sums[n - 1], exact);

    const rf::cuda::SparseHostBatch trees{T, n, 1, one_node.data(), out_of_bag.data(),
                                          leaf.data()};
    // All weights are 1, so the weighted and the plain sum must agree.
    for (const bool casewise : {false, true}) {
        std::vector<double> sums(n, 0.0), sum_weights(n, 0.0);
        rf::cuda::sparse_regression_oob_sums(trees, nodepred.data(), weights.data(), casewise,
                                             sums.data(), sum_weights.data());
        EXPECT_EQ(sums[0], exact) << casewise;
    }

    // One tree, every row in its bag: the leaf's mean is exact in float.
    const std::vector<int32_t> in_bag(n, 1);
    std::vector<float> y(n), mean(1), mean_weight(1);
    for (int32_t i = 0; i < n; ++i) y[i] = 1e6f + static_cast<float>(i % 2);
    rf::cuda::sparse_node_means({1, n, 1, one_node.data(), in_bag.data(), leaf.data()}, y.data(),
                                false, mean.data(), mean_weight.data());
    // The rows add up to 1000 * 1000000 + 500, and dividing by 1000 gives 1000000.5. Floats near a
    // million are 1/16 apart, so the half is kept.
    EXPECT_EQ(mean[0], 1000000.5f);
}

TEST(BatchHostSteps, ParallelCopyMovesEveryPiece) {
    // Pieces around the slice size, several rounds' worth of slices in all.
    const size_t sizes[] = {0, 1, (size_t{1} << 20) - 1, size_t{1} << 20, (size_t{2} << 20) + 3};
    std::vector<std::vector<unsigned char>> from, to;
    std::vector<rf::cuda::CopyPiece> pieces;
    for (int round = 0; round < 8; ++round) {
        for (const size_t bytes : sizes) {
            from.emplace_back(bytes);
            // The factor 31 is odd, so 256 neighbouring bytes all differ, and adding the round
            // tells pieces of equal size apart.
            for (size_t i = 0; i < bytes; ++i)
                from.back()[i] = static_cast<unsigned char>(i * 31 + round);
            to.emplace_back(bytes, 0xEE);
        }
    }
    // The pieces hold raw pointers, so the buffers must stay in place until the copy returns.
    for (size_t p = 0; p < from.size(); ++p)
        pieces.push_back({to[p].data(), from[p].data(), from[p].size()});
    rf::cuda::parallel_copy(pieces.data(), pieces.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
    for (size_t p = 0; p < from.size(); ++p) EXPECT_TRUE(to[p] == from[p]) << "piece " << p;
}

}  // namespace

TEST(BatchHostSteps, ClassificationWeighsNodesOnlyUnderCaseWeights) {
    const Batch batch;
    const Outputs plain = run(batch, false, false, 1);
    // run starts the weights at -1, so a zero in all 4 * 997 = 3988 slots, tree 1's unused ones
    // included, must have been written by the step.
    EXPECT_TRUE(std::all_of(plain.tnodewt.begin(), plain.tnodewt.end(),
                            [](float w) { return w == 0.0f; }))
        << "every node weight written, and zero";
    const Outputs weighted = run(batch, false, true, 1);
    EXPECT_TRUE(std::any_of(weighted.tnodewt.begin(), weighted.tnodewt.end(),
                            [](float w) { return w > 1.0f; }));
}
