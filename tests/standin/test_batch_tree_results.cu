// Per-sample results of grown trees on the device against the CPU engine,
// on hand-built trees: numeric and categorical splits, a root-only tree and
// a chain deeper than 100 levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_batch_kernels.cuh"
#include "random_forest.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"
#include "tree_builder.hpp"

namespace {

constexpr int32_t kTerminal = -1;
constexpr int32_t kInternal = 1;

// T trees of M node slots over n samples of m features (feature 2 has four
// categories), with in-bag counts, targets and the node arrays. Fewer
// samples under a sanitizer, where every thread of the race check is a
// fiber of its own.
struct Batch {
    static constexpr int32_t T = 4, M = 301, n = kavtest::sized(200, 60), m = 3, C = 3,
                             maxcat = 4;
    std::vector<int32_t> cat = {1, 1, 4};
    std::vector<float> x, y, xbestsplit;
    std::vector<int32_t> nin, nodestatus, bestvar, treemap, catgoleft, nodeclass, counts;

    Batch()
        : xbestsplit(T * M, 0.0f),
          nin(T * n),
          nodestatus(T * M, 0),
          bestvar(T * M, 0),
          treemap(2 * T * M, 0),
          catgoleft(T * M * maxcat, 0),
          nodeclass(T * M, 0),
          counts(T, 0) {
        std::mt19937 g(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int32_t i = 0; i < n; ++i) {
            x.push_back(u(g));
            x.push_back(160.0f * u(g));
            x.push_back(static_cast<float>(g() % 4));
            y.push_back(10.0f * u(g));
        }
        for (int32_t t = 0; t < T; ++t)
            for (int32_t i = 0; i < n; ++i)
                nin[t * n + i] = i == 0 ? 1 + t : static_cast<int32_t>(g() % 3);

        // Tree 0: x0 <= 0.5 ? (category in {0, 2} ? class 0 : class 1)
        //                   : (x1 <= 48 ? class 2 : class 1).
        split(0, 0, 0, 0.5f, 1, 2);
        split(0, 1, 2, 0.0f, 3, 4);
        catgoleft[(0 * M + 1) * maxcat + 0] = 1;
        catgoleft[(0 * M + 1) * maxcat + 2] = 1;
        split(0, 2, 1, 48.0f, 5, 6);
        const int32_t leaves0[][2] = {{3, 0}, {4, 1}, {5, 2}, {6, 1}};
        for (const auto& l : leaves0) leaf(0, l[0], l[1]);
        counts[0] = 7;
        // Tree 1: the root alone.
        leaf(1, 0, 1);
        counts[1] = 1;
        // Tree 2: a chain of 150 splits on x1, each sending x1 <= k + 0.5 to
        // a leaf of class k mod 3.
        for (int32_t k = 0; k < 150; ++k) {
            split(2, 2 * k, 1, static_cast<float>(k) + 0.5f, 2 * k + 1, 2 * k + 2);
            leaf(2, 2 * k + 1, k % 3);
        }
        leaf(2, 300, 2);
        counts[2] = 301;
        // Tree 3: one split on the category, then on x0.
        split(3, 0, 2, 0.0f, 1, 2);
        catgoleft[(3 * M + 0) * maxcat + 3] = 1;
        leaf(3, 1, 2);
        split(3, 2, 0, 0.25f, 3, 4);
        leaf(3, 3, 0);
        leaf(3, 4, 1);
        counts[3] = 5;
    }

    void split(int32_t t, int32_t k, int32_t v, float s, int32_t left, int32_t right) {
        nodestatus[t * M + k] = kInternal;
        bestvar[t * M + k] = v;
        xbestsplit[t * M + k] = s;
        treemap[2 * (t * M + k)] = left;
        treemap[2 * (t * M + k) + 1] = right;
    }
    void leaf(int32_t t, int32_t k, int32_t cls) {
        nodestatus[t * M + k] = kTerminal;
        nodeclass[t * M + k] = cls;
    }
};

// What the CPU engine answers for the batch.
struct CpuAnswers {
    std::vector<int32_t> nodextr, jtr, oob_counts;
    std::vector<float> tnodewt, nodepred, votes, casewise_votes;
};

CpuAnswers cpu_answers(const Batch& b) {
    const int32_t T = b.T, M = b.M, n = b.n, C = b.C;
    rf::RandomForestConfig cfg;
    cfg.nsample = n;
    cfg.mdim = b.m;
    cfg.maxnode = M;
    cfg.maxcat = b.maxcat;
    cfg.ntree = T;
    cfg.nclass = C;
    rf::RandomForest f(cfg, rf::RandomForest::NoArraySetup{});
    f.cat_ = b.cat;

    CpuAnswers a;
    a.nodextr.resize(T * n);
    a.jtr.resize(T * n);
    a.tnodewt.assign(T * M, 0.0f);
    a.nodepred.assign(T * M, 0.0f);
    a.votes.assign(n * C, 0.0f);
    a.casewise_votes.assign(n * C, 0.0f);
    a.oob_counts.assign(n, 0);
    for (int32_t t = 0; t < T; ++t) {
        const size_t base = static_cast<size_t>(t) * M;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t node = f.find_terminal_node(
                &b.x[i * b.m], &b.nodestatus[base], &b.bestvar[base], &b.xbestsplit[base],
                &b.treemap[2 * base], &b.catgoleft[base * b.maxcat]);
            a.nodextr[t * n + i] = node;
            a.jtr[t * n + i] = b.nodeclass[base + node];
        }
        // Node weight: mean in-bag multiplicity; node mean: mean target of
        // the distinct in-bag samples.
        for (int32_t k = 0; k < b.counts[t]; ++k) {
            if (b.nodestatus[base + k] != kTerminal) continue;
            double mult = 0.0, ysum = 0.0;
            int32_t members = 0;
            for (int32_t i = 0; i < n; ++i) {
                if (b.nin[t * n + i] < 1 || a.nodextr[t * n + i] != k) continue;
                mult += b.nin[t * n + i];
                ysum += b.y[i];
                ++members;
            }
            a.tnodewt[base + k] = members > 0 ? static_cast<float>(mult / members) : 0.0f;
            a.nodepred[base + k] = members > 0 ? static_cast<float>(ysum / members) : 0.0f;
        }
        std::vector<int32_t> jtr(n), nodextr(n);
        rf::oob_predict_tree(b.x.data(), &b.xbestsplit[base], &b.nin[t * n], &b.treemap[2 * base],
                             &b.bestvar[base], &b.nodeclass[base], b.cat.data(),
                             &b.nodestatus[base], &b.catgoleft[base * b.maxcat], n, b.m, M,
                             b.maxcat, jtr.data(), nodextr.data(), M);
        for (int32_t i = 0; i < n; ++i) {
            if (b.nin[t * n + i] != 0) continue;
            ++a.oob_counts[i];
            a.votes[i * C + jtr[i]] += 1.0f;
            a.casewise_votes[i * C + jtr[i]] += a.tnodewt[base + nodextr[i]];
        }
    }
    return a;
}

class BatchTreeResultsTest : public DeviceTest {};

TEST_F(BatchTreeResultsTest, MatchTheCpuEngineForEverySample) {
    const Batch b;
    const CpuAnswers cpu = cpu_answers(b);
    const int32_t T = b.T, M = b.M, n = b.n, C = b.C, m = b.m;
    ASSERT_GT(*std::max_element(b.x.begin() + 1, b.x.end()), 120.0f) << "the chain is walked deep";

    DeviceArray<float> x(b.x), y(b.y), xbestsplit(b.xbestsplit);
    DeviceArray<int32_t> nin(b.nin), nodestatus(b.nodestatus), bestvar(b.bestvar),
        treemap(b.treemap), catgoleft(b.catgoleft), nodeclass(b.nodeclass), counts(b.counts),
        cat(b.cat);
    DeviceArray<int32_t> nodextr(T * n), jtr(T * n);
    DeviceArray<float> tnodewt(std::vector<float>(T * M, -7.0f)),
        nodepred(std::vector<float>(T * M, -7.0f)), y_pred(T * n);
    DeviceArray<float> votes(std::vector<float>(n * C, 0.0f)),
        casewise_votes(std::vector<float>(n * C, 0.0f));
    DeviceArray<int32_t> oob_counts(std::vector<int32_t>(n, 0));

    // Per-sample launches of several blocks a tree under a sanitizer too.
    const int32_t width = kavtest::sized(256, 32);
    const dim3 per_sample((n + width - 1) / width, T);
    const dim3 per_node(M, T);
    const rf::NodeArraysView nodes{treemap.get(),   nodestatus.get(), xbestsplit.get(),
                                   bestvar.get(),   nodeclass.get(),  catgoleft.get(),
                                   counts.get(),    M,                b.maxcat,
                                   tnodewt.get()};
    rf::cuda::launch(rf::gpu_compute_nodextr_batch_kernel, per_sample, width, 0, nullptr, T, n, m,
                     x.get(), nodes, cat.get(), nodextr.get(), M);
    rf::cuda::launch(rf::gpu_compute_jtr_batch_kernel, per_sample, width, 0, nullptr, T, n, M,
                     nodextr.get(), nodeclass.get(), nodestatus.get(), counts.get(), jtr.get());
    rf::cuda::launch(rf::gpu_compute_tnodewt_batch_kernel, per_node, 1, 0, nullptr, T, n, M,
                     nodextr.get(), nin.get(), nullptr, counts.get(), nodestatus.get(),
                     tnodewt.get());
    rf::cuda::launch(rf::gpu_compute_nodepred_batch_kernel, per_node, 1, 0, nullptr, T, n, M,
                     nodextr.get(), nin.get(), y.get(), nullptr, counts.get(), nodestatus.get(),
                     nodepred.get());
    rf::cuda::launch(rf::gpu_compute_y_pred_batch_kernel, per_sample, width, 0, nullptr, T, n, M,
                     nodextr.get(), nodepred.get(), counts.get(), y_pred.get());
    rf::cuda::launch(rf::gpu_oob_vote_kernel_casewise, (n + width - 1) / width, width, 0, nullptr,
                     T, n, C, m, nodes, nin.get(), x.get(), casewise_votes.get(),
                     oob_counts.get(), true, cat.get());
    rf::cuda::launch(rf::gpu_oob_vote_kernel, T, width, 0, nullptr, T, n, C, m, nodes, nin.get(),
                     x.get(), votes.get(), cat.get());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    EXPECT_EQ(nodextr.to_host(), cpu.nodextr);
    EXPECT_EQ(jtr.to_host(), cpu.jtr);
    EXPECT_EQ(oob_counts.to_host(), cpu.oob_counts);
    const auto near = [](const std::vector<float>& got, const std::vector<float>& want,
                         const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_NEAR(got[k], want[k], 1e-4f * (1.0f + std::fabs(want[k]))) << what << " " << k;
    };
    const std::vector<float> wt = tnodewt.to_host(), pred = nodepred.to_host();
    for (int32_t t = 0; t < T; ++t) {
        // Slots past the tree's node count are not written.
        for (int32_t k = b.counts[t]; k < M; ++k) {
            ASSERT_EQ(wt[t * M + k], -7.0f);
            ASSERT_EQ(pred[t * M + k], -7.0f);
        }
    }
    std::vector<float> wt_used(wt), pred_used(pred);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t k = b.counts[t]; k < M; ++k) wt_used[t * M + k] = pred_used[t * M + k] = 0.0f;
    near(wt_used, cpu.tnodewt, "tnodewt");
    near(pred_used, cpu.nodepred, "nodepred");
    std::vector<float> expected_y(T * n);
    for (int32_t t = 0; t < T; ++t)
        for (int32_t i = 0; i < n; ++i)
            expected_y[t * n + i] = cpu.nodepred[t * M + cpu.nodextr[t * n + i]];
    near(y_pred.to_host(), expected_y, "y_pred");
    near(votes.to_host(), cpu.votes, "votes");
    near(casewise_votes.to_host(), cpu.casewise_votes, "casewise votes");

    // Sample 0 is in the bag of every tree: no vote, no OOB count.
    EXPECT_EQ(oob_counts.to_host()[0], 0);
    for (int32_t c = 0; c < C; ++c) EXPECT_EQ(votes.to_host()[c], 0.0f);
}

TEST_F(BatchTreeResultsTest, ClassesBeyondThirtyTwoGetTheirVotes) {
    // One root-only tree of class 35 among 40; four samples, all out of bag.
    const int32_t n = 4, C = 40, M = 1, m = 1;
    DeviceArray<float> x(std::vector<float>(n, 0.0f)), tnodewt(std::vector<float>{2.5f});
    DeviceArray<int32_t> nin(std::vector<int32_t>(n, 0)), nodestatus(std::vector<int32_t>{-1}),
        nodeclass(std::vector<int32_t>{35}), bestvar(std::vector<int32_t>{0}),
        treemap(std::vector<int32_t>{0, 0}), counts(std::vector<int32_t>(n, 0));
    DeviceArray<float> xbestsplit(std::vector<float>{0.0f});
    const rf::NodeArraysView nodes{treemap.get(), nodestatus.get(), xbestsplit.get(),
                                   bestvar.get(), nodeclass.get(),  nullptr,
                                   nullptr,       M,                0,
                                   tnodewt.get()};
    for (const bool casewise : {false, true}) {
        DeviceArray<float> votes(std::vector<float>(n * C, 0.0f)),
            plain(std::vector<float>(n * C, 0.0f));
        rf::cuda::launch(rf::gpu_oob_vote_kernel_casewise, 1, 256, 0, nullptr, 1, n, C, m, nodes,
                         nin.get(), x.get(), votes.get(), counts.get(), casewise, nullptr);
        rf::cuda::launch(rf::gpu_oob_vote_kernel, 1, 256, 0, nullptr, 1, n, C, m, nodes,
                         nin.get(), x.get(), plain.get(), nullptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> v = votes.to_host(), p = plain.to_host();
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(v[i * C + 35], casewise ? 2.5f : 1.0f) << i;
            EXPECT_EQ(p[i * C + 35], 1.0f) << i;
        }
    }
    EXPECT_EQ(counts.to_host(), std::vector<int32_t>(n, 2));
}

}  // namespace
