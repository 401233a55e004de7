// Permutation and local importance of one tree and of small forests.
#include <gtest/gtest.h>

#include <vector>

#include "grow_fixtures.hpp"
#include "importance.hpp"
#include "run_options.hpp"

namespace {

// Root splits feature 1 at 0.5: node 1 class 0, node 2 class 1.
struct SplitOnFeature1 {
    std::vector<int32_t> status{1, -1, -1};
    std::vector<int32_t> bestvar{1, 0, 0};
    std::vector<float> split{0.5f, 0, 0};
    std::vector<int32_t> treemap{1, 2, 0, 0, 0, 0};
    std::vector<int32_t> nodeclass{0, 0, 1};
    std::vector<float> tnodewt{0, 1, 1};
    int32_t count = 3;
    rf::NodeArraysView view() const {
        return rf::NodeArraysView{treemap.data(), status.data(), split.data(), bestvar.data(),
                                  nodeclass.data(), nullptr, &count, 3, 4, tnodewt.data()};
    }
};

struct Outputs {
    std::vector<float> qimp, qimpm, avimp, sqsd;
    Outputs(int n, int m) : qimp(n, 9.0f), qimpm(n * m, 9.0f), avimp(m, 9.0f), sqsd(m, 9.0f) {}
    rf::TreeImportance view() { return {qimp.data(), qimpm.data(), avimp.data(), sqsd.data()}; }
};

// Classification input over caller-owned arrays (n = label.size()), with
// local importance on.
rf::ClassImportanceInput local_input(const SplitOnFeature1& tree, const std::vector<float>& x,
                                     int32_t m, const std::vector<int32_t>& label,
                                     const std::vector<int32_t>& nin,
                                     const std::vector<int32_t>& jtr,
                                     const std::vector<int32_t>& nodextr) {
    rf::ClassImportanceInput in;
    in.samples.x = x.data();
    in.samples.n = static_cast<int32_t>(label.size());
    in.samples.m = m;
    in.samples.labels = label.data();
    in.samples.nin = nin.data();
    in.jtr = jtr.data();
    in.samples.nodextr = nodextr.data();
    in.local = true;
    in.tree = tree.view();
    return in;
}

TEST(Importance, OnlyTheSplitVariableChanges) {
    const int32_t n = 8, m = 3;
    std::vector<float> x(n * m);
    std::vector<int32_t> label(n), nin(n, 0), jtr(n), nodextr(n);
    for (int32_t i = 0; i < n; ++i) {
        x[i * m + 0] = static_cast<float>(i);
        x[i * m + 1] = i % 2 ? 0.9f : 0.1f;
        x[i * m + 2] = 5.0f;
        label[i] = i % 2;
        jtr[i] = i % 2;  // the tree classifies every OOB sample correctly
        nodextr[i] = 1 + i % 2;
    }
    nin[3] = 1;  // one in-bag sample
    SplitOnFeature1 tree;
    const rf::ClassImportanceInput in = local_input(tree, x, m, label, nin, jtr, nodextr);
    Outputs out(n, m);
    rf::permutation_importance_classification(in, out.view());

    // Reference: a permuted walk on feature 1 is right when the partner's
    // feature-1 value falls on the sample's own side.
    const int32_t noob = n - 1;
    int32_t still_right = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i]) continue;
        const int32_t p = rf::sample_permutation[i];
        still_right += (x[p * m + 1] > 0.5f ? 1 : 0) == label[i] ? 1 : 0;
    }
    const float f = static_cast<float>(noob - still_right) / noob;
    EXPECT_FLOAT_EQ(out.avimp[1], f);
    EXPECT_FLOAT_EQ(out.sqsd[1], f * f);
    EXPECT_EQ(out.avimp[0], 0.0f);
    EXPECT_EQ(out.avimp[2], 0.0f);
    EXPECT_EQ(out.sqsd[0], 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        const float share = nin[i] ? 0.0f : 1.0f / noob;
        EXPECT_FLOAT_EQ(out.qimp[i], share);
        EXPECT_FLOAT_EQ(out.qimpm[i * m + 0], share);  // unused variables keep the baseline
        EXPECT_FLOAT_EQ(out.qimpm[i * m + 2], share);
    }
}

TEST(Importance, TreeWithoutOobSamplesAddsNothing) {
    const int32_t n = 4, m = 2;
    std::vector<float> x(n * m, 0.3f);
    std::vector<int32_t> label(n, 0), nin(n, 1), jtr(n, 0), nodextr(n, 1);
    SplitOnFeature1 tree;
    const rf::ClassImportanceInput in = local_input(tree, x, m, label, nin, jtr, nodextr);
    Outputs out(n, m);
    rf::permutation_importance_classification(in, out.view());
    for (float v : out.qimp) EXPECT_EQ(v, 0.0f);
    for (float v : out.qimpm) EXPECT_EQ(v, 0.0f);
    for (float v : out.avimp) EXPECT_EQ(v, 0.0f);

    std::vector<float> y(n, 1.0f), pred(n, 0.0f);
    Outputs reg(n, m);
    rf::permutation_importance_regression(x.data(), n, m, y.data(), nin.data(), pred.data(), 1,
                                          reg.qimp.data(), reg.qimpm.data(), reg.avimp.data(),
                                          reg.sqsd.data(), tree.treemap.data(), tree.status.data(),
                                          tree.split.data(), tree.bestvar.data(), tree.tnodewt.data(),
                                          tree.tnodewt.data(), 3, nullptr, 4, nullptr, nodextr.data());
    for (float v : reg.avimp) EXPECT_EQ(v, 0.0f);
    for (float v : reg.qimpm) EXPECT_EQ(v, 0.0f);
}

TEST(Importance, PermutedCopy) {
    const int32_t one[1] = {17};
    int32_t out1[1] = {0};
    rf::permuted_copy(one, out1, 1);
    EXPECT_EQ(out1[0], 17);
    std::vector<int32_t> src{1, 2, 3, 4, 5, 6}, a(6), b(6);
    rf::permuted_copy(src.data(), a.data(), 6);
    rf::permuted_copy(src.data(), b.data(), 6);
    EXPECT_EQ(a, b);  // seeded afresh on every call
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, src);
}

TEST(Importance, SignalFeatureRanksFirst) {
    const growfix::Data d = growfix::signal_in_feature0(300, 5, 21, 0.05);
    for (rf::TaskType task : {rf::TaskType::CLASSIFICATION, rf::TaskType::REGRESSION}) {
        rf::RandomForestConfig cfg = growfix::base_config(d, task, 15);
        cfg.compute_local_importance = true;
        auto f = growfix::prepare(d, cfg);
        growfix::grow_all(*f);
        for (int32_t k = 1; k < d.m; ++k) EXPECT_GT(f->avimp_[0], f->avimp_[k]) << "feature " << k;
        if (task != rf::TaskType::CLASSIFICATION) continue;
        // Local importance as finalisation reports it: baseline minus the
        // permuted term (larger is more important).
        int32_t first = 0;
        for (int32_t i = 0; i < d.n; ++i) {
            int32_t best = 0;
            for (int32_t k = 1; k < d.m; ++k) {
                const float a = f->sample_importance_[i] - f->local_importance_[i * d.m + k];
                const float b = f->sample_importance_[i] - f->local_importance_[i * d.m + best];
                if (a > b) best = k;
            }
            first += best == 0 ? 1 : 0;
        }
        EXPECT_GT(first, d.n / 2);
    }
}

}  // namespace
