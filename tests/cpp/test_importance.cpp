// Permutation and local importance of one tree and of small forests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <omp.h>

#include "fit_fixtures.hpp"
#include "grow_fixtures.hpp"
#include "importance.hpp"
#include "importance_tables.hpp"
#include "sparse_matrix.hpp"

namespace {

// The seed of the trees the routines are handed here.
constexpr int32_t kTreeSeed = 7;

// Each out-of-bag sample's partner: the tree's OOB list shuffled by its own
// generator, on every route.
std::vector<int32_t> partners_of(const std::vector<int32_t>& oob) {
    std::vector<int32_t> partner(oob.size());
    rf::permuted_copy(oob.data(), partner.data(), static_cast<int32_t>(oob.size()),
                      rf::importance_partner_seed(kTreeSeed));
    return partner;
}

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

struct ImportanceOutputs {
    std::vector<float> qimp, qimpm, avimp, sqsd;
    ImportanceOutputs(int n, int m) : qimp(n, 9.0f), qimpm(n * m, 9.0f), avimp(m, 9.0f), sqsd(m, 9.0f) {}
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
    in.tree_seed = kTreeSeed;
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
    ImportanceOutputs out(n, m);
    rf::permutation_importance_classification(in, out.view());

    // Reference: a permuted walk on feature 1 is right when the partner's
    // feature-1 value falls on the sample's own side.
    const int32_t noob = n - 1;
    std::vector<int32_t> oob;
    for (int32_t i = 0; i < n; ++i)
        if (!nin[i]) oob.push_back(i);
    const std::vector<int32_t> partner = partners_of(oob);
    int32_t still_right = 0;
    for (int32_t k = 0; k < noob; ++k) {
        const int32_t p = partner[k];
        still_right += (x[p * m + 1] > 0.5f ? 1 : 0) == label[oob[k]] ? 1 : 0;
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
    ImportanceOutputs out(n, m);
    rf::permutation_importance_classification(in, out.view());
    for (float v : out.qimp) EXPECT_EQ(v, 0.0f);
    for (float v : out.qimpm) EXPECT_EQ(v, 0.0f);
    for (float v : out.avimp) EXPECT_EQ(v, 0.0f);

    std::vector<float> y(n, 1.0f), pred(n, 0.0f);
    ImportanceOutputs reg(n, m);
    rf::permutation_importance_regression(x.data(), n, m, y.data(), nin.data(), pred.data(), 1,
                                          reg.qimp.data(), reg.qimpm.data(), reg.avimp.data(),
                                          reg.sqsd.data(), tree.treemap.data(), tree.status.data(),
                                          tree.split.data(), tree.bestvar.data(), tree.tnodewt.data(),
                                          tree.tnodewt.data(), 3, nullptr, 4, nullptr, nodextr.data(),
                                          kTreeSeed, false);
    for (float v : reg.avimp) EXPECT_EQ(v, 0.0f);
    for (float v : reg.qimpm) EXPECT_EQ(v, 0.0f);
}

TEST(Importance, PermutedCopy) {
    const int32_t one[1] = {17};
    int32_t out1[1] = {0};
    rf::permuted_copy(one, out1, 1, 5u);
    EXPECT_EQ(out1[0], 17);
    std::vector<int32_t> src(40), a(40), b(40), c(40);
    for (int32_t i = 0; i < 40; ++i) src[i] = 3 * i;
    rf::permuted_copy(src.data(), a.data(), 40, rf::importance_partner_seed(1));
    rf::permuted_copy(src.data(), b.data(), 40, rf::importance_partner_seed(1));
    rf::permuted_copy(src.data(), c.data(), 40, rf::importance_partner_seed(2));
    EXPECT_EQ(a, b);  // seeded afresh on every call
    EXPECT_NE(a, c);  // each tree seed its own order
    EXPECT_NE(rf::importance_partner_seed(1), 1u);  // not the split search's stream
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

namespace {

// Seven nodes on six variables: variable 1 at the root and at node 2,
// variable 4 at node 1; variables 0, 2, 3 and 5 are never split on.
struct TwoVariableTree {
    std::vector<int32_t> status{1, 1, 1, -1, -1, -1, -1};
    std::vector<int32_t> bestvar{1, 4, 1, 0, 0, 0, 0};
    std::vector<float> split{0.5f, 0.2f, 0.8f, 0, 0, 0, 0};
    std::vector<int32_t> treemap{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<int32_t> nodeclass{0, 0, 0, 0, 1, 1, 0};
    std::vector<float> tnodewt{0, 0, 0, 1.0f, 2.0f, 0.5f, 1.5f};
    std::vector<float> nodepred{0, 0, 0, 0.5f, 2.0f, -1.0f, 3.5f};
    int32_t count = 7;
    rf::NodeArraysView view() const {
        return rf::NodeArraysView{treemap.data(), status.data(), split.data(), bestvar.data(),
                                  nodeclass.data(), nullptr, &count, 7, 0, tnodewt.data(),
                                  nodepred.data()};
    }
    // Terminal node of sample s with variable m read from partner p.
    template <class Value>
    int32_t walk(const Value& value, int32_t s, int32_t p, int32_t m) const {
        int32_t node = 0;
        while (status[node] != -1) {
            const int32_t var = bestvar[node];
            const float v = value(var == m ? p : s, var);
            node = treemap[2 * node + (v <= split[node] ? 0 : 1)];
        }
        return node;
    }
};

struct ImportanceCase {
    const char* name;
    bool csr, regression, casewise;
};

// The CSR form of a dense row-major matrix: its zeros are the absent entries.
rf::SparseMatrixCSR csr_of(const std::vector<float>& x, int32_t n, int32_t m) {
    std::vector<float> data;
    std::vector<int32_t> indices, indptr{0};
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t f = 0; f < m; ++f) {
            if (x[i * m + f] == 0.0f) continue;
            data.push_back(x[i * m + f]);
            indices.push_back(f);
        }
        indptr.push_back(static_cast<int32_t>(data.size()));
    }
    return rf::SparseMatrixCSR::from_arrays(n, m, data, indices, indptr);
}

// One tree's samples as the routines take them.
struct RoutineSamples {
    int32_t n, m;
    const std::vector<float>& x;
    const rf::SparseMatrixCSR& csr;
    const std::vector<int32_t>&label, &nin, &jtr, &nodextr;
    const std::vector<float>&y, &pred;
    const int32_t* cat;  // null: no categorical variable
    // The CSR matrix's column copy, as a fit holds it; null: the routines'
    // positional forms, which take none.
    const rf::SparseColumns* columns = nullptr;
};

// What the routine of a case's route gives for one tree (its view, whose
// categories are those of `in.cat`).
ImportanceOutputs routine_importance(const ImportanceCase& c, bool local, const RoutineSamples& in,
                                     const rf::NodeArraysView& tree) {
    ImportanceOutputs got(in.n, in.m);
    if (c.regression && in.columns == nullptr) {
        const auto run = [&](auto routine, const auto& matrix) {
            routine(matrix, in.n, in.m, in.y.data(), in.nin.data(), in.pred.data(), local ? 1 : 0,
                    got.qimp.data(), got.qimpm.data(), got.avimp.data(), got.sqsd.data(),
                    tree.treemap, tree.nodestatus, tree.xbestsplit, tree.bestvar, tree.nodepred,
                    tree.tnodewt, tree.maxnode, in.cat, in.cat ? tree.maxcat : 0,
                    in.cat ? tree.catgoleft : nullptr, in.nodextr.data(), kTreeSeed, c.casewise);
        };
        if (c.csr) {
            run(rf::permutation_importance_regression_csr, in.csr);
        } else {
            // The generic lambda picks the positional form of the overloaded name.
            run([](const auto&... a) { rf::permutation_importance_regression(a...); },
                in.x.data());
        }
    } else {
        // The record forms: the case's matrix with the column copy, if any.
        rf::SampleRecord samples;
        samples.x = c.csr ? nullptr : in.x.data();
        samples.csr = c.csr ? &in.csr : nullptr;
        samples.csr_columns = c.csr ? in.columns : nullptr;
        samples.n = in.n;
        samples.m = in.m;
        samples.nin = in.nin.data();
        samples.nodextr = in.nodextr.data();
        samples.cat = in.cat;
        if (c.regression) {
            rf::RegressionImportanceInput ri;
            ri.samples = samples;
            ri.samples.y = in.y.data();
            ri.pred = in.pred.data();
            ri.local = local;
            ri.casewise = c.casewise;
            ri.tree_seed = kTreeSeed;
            ri.tree = tree;
            if (in.cat == nullptr) ri.tree.catgoleft = nullptr;
            rf::permutation_importance_regression(ri, got.view());
            return got;
        }
        rf::ClassImportanceInput ci;
        ci.samples = samples;
        ci.samples.labels = in.label.data();
        ci.jtr = in.jtr.data();
        ci.local = local;
        ci.casewise = c.casewise;
        ci.tree_seed = kTreeSeed;
        ci.tree = tree;
        ci.tree.nodepred = nullptr;
        rf::permutation_importance_classification(ci, got.view());
    }
    return got;
}

// Where a walk of one sample ends: the class and prediction it gives, and
// the weight of its terminal node (1 without case weights).
struct WalkEnd {
    int32_t klass;
    float prediction;
    float weight;
};

// The rules of the routines spelt out one by one: every variable of every
// out-of-bag sample walked with its partner. `own(s)` is sample s's own walk,
// `permuted(s, p, v)` its walk with variable v read from partner p.
template <class Own, class Permuted>
ImportanceOutputs walked_importance(bool regression, int32_t n, int32_t m,
                                    const std::vector<int32_t>& oob,
                                    const std::vector<int32_t>& partner,
                                    const std::vector<int32_t>& label,
                                    const std::vector<float>& y, Own own, Permuted permuted) {
    const int32_t noob = static_cast<int32_t>(oob.size());
    const float fnoob = static_cast<float>(noob);
    ImportanceOutputs want(n, m);
    for (auto* v : {&want.qimp, &want.qimpm, &want.avimp, &want.sqsd})
        std::fill(v->begin(), v->end(), 0.0f);
    double base = 0.0;
    for (int32_t s : oob) {
        const WalkEnd e = own(s);
        if (regression) {
            const float d = e.prediction - y[s];
            const float sq = d * d * e.weight;
            base += sq;
            want.qimp[s] += sq / fnoob;
        } else if (label[s] == e.klass) {
            base += e.weight;
            want.qimp[s] += e.weight / fnoob;
        }
    }
    for (int32_t v = 0; v < m; ++v) {
        double sum = 0.0;
        for (int32_t k = 0; k < noob; ++k) {
            const int32_t s = oob[k];
            const WalkEnd w = permuted(s, partner[k], v);
            if (regression) {
                const float r = w.prediction - y[s];
                const float q = r * r * own(s).weight;
                sum += q;
                want.qimpm[s * m + v] += q / fnoob;
            } else if (w.klass == label[s]) {
                sum += w.weight;
                want.qimpm[s * m + v] += w.weight / fnoob;
            }
        }
        const float d = regression ? static_cast<float>(sum / noob - base / noob)
                                   : static_cast<float>((base - sum) / noob);
        want.avimp[v] += d;
        want.sqsd[v] += d * d;
    }
    return want;
}

// Every variable of every out-of-bag sample walked with its partner, the
// rules of the routines spelt out one by one, against the routines (which
// skip the walks of unused variables): the same bits, local importance on.
TEST(Importance, UnusedVariablesAddWhatTheirWalksWouldAdd) {
    const int32_t n = 48, m = 6;
    std::mt19937 g(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (float& v : x) v = u(g) < 0.3f ? 0.0f : u(g);  // zeros: absent CSR entries
    std::vector<int32_t> label(n), nin(n);
    std::vector<float> y(n);
    for (int32_t i = 0; i < n; ++i) {
        label[i] = static_cast<int32_t>(g() % 2);
        y[i] = 4.0f * u(g) - 1.0f;
        nin[i] = static_cast<int32_t>(g() % 3);
    }
    const rf::SparseMatrixCSR csr = csr_of(x, n, m);
    const auto value = [&](int32_t i, int32_t var) { return x[i * m + var]; };

    const TwoVariableTree tree;
    std::vector<int32_t> oob, jtr(n, 0), nodextr(n, 0);
    std::vector<float> pred(n, 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i] != 0) continue;
        oob.push_back(i);
        nodextr[i] = tree.walk(value, i, i, -1);
        jtr[i] = tree.nodeclass[nodextr[i]];
        pred[i] = tree.nodepred[nodextr[i]];
    }
    ASSERT_GT(oob.size(), 5u);

    const ImportanceCase cases[] = {
        {"dense classification", false, false, false}, {"dense classification casewise", false, false, true},
        {"CSR classification", true, false, false},     {"CSR classification casewise", true, false, true},
        {"dense regression", false, true, false},       {"dense regression casewise", false, true, true},
        {"CSR regression", true, true, false},          {"CSR regression casewise", true, true, true},
    };
    for (const ImportanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto weight = [&](int32_t node) { return c.casewise ? tree.tnodewt[node] : 1.0f; };
        const auto end_at = [&](int32_t node) {
            return WalkEnd{tree.nodeclass[node], tree.nodepred[node], weight(node)};
        };
        const ImportanceOutputs want = walked_importance(
            c.regression, n, m, oob, partners_of(oob), label, y,
            [&](int32_t s) { return WalkEnd{jtr[s], pred[s], weight(nodextr[s])}; },
            [&](int32_t s, int32_t p, int32_t v) { return end_at(tree.walk(value, s, p, v)); });

        const RoutineSamples samples{n, m, x, csr, label, nin, jtr, nodextr, y, pred, nullptr};
        const ImportanceOutputs got = routine_importance(c, true, samples, tree.view());
        EXPECT_EQ(got.qimp, want.qimp);
        EXPECT_EQ(got.qimpm, want.qimpm);
        EXPECT_EQ(got.avimp, want.avimp);
        EXPECT_EQ(got.sqsd, want.sqsd);
        for (int32_t v : {0, 2, 3, 5}) EXPECT_EQ(got.avimp[v], 0.0f) << "unused variable " << v;
        EXPECT_NE(got.avimp[1], 0.0f);
    }
}

}  // namespace

namespace {

// A random deep tree over `m` variables (five or more) that splits on the
// first `split_on` of them, so that a path reads a variable again and again:
// variable 2 categorical (4 levels in the table), 3 never split on, the
// others numeric. Values fall on the split
// points (ties), are often 0 (absent CSR entries), and a category is now and
// then outside the table.
struct DeepTree {
    static constexpr int32_t kMaxcat = 4;
    std::vector<int32_t> status, bestvar, treemap, nodeclass, catgoleft, cat;
    std::vector<float> split, tnodewt, nodepred;
    int32_t count = 0;

    DeepTree() = default;
    DeepTree(std::mt19937& g, int32_t m, int32_t split_on) : cat(static_cast<size_t>(m), 2) {
        cat[2] = 4;
        std::vector<int32_t> vars;
        for (int32_t v = 0; v < split_on; ++v)
            if (v != 3) vars.push_back(v);
        std::vector<int32_t> depth{0};
        for (int32_t j = 0; j < static_cast<int32_t>(depth.size()); ++j) {
            const bool split_here = depth[j] < 2 || (depth[j] < 9 && g() % 5 != 0);
            status.push_back(split_here ? 1 : -1);
            bestvar.push_back(split_here ? vars[g() % vars.size()] : 0);
            split.push_back(static_cast<float>(g() % 4) * 0.25f);
            nodeclass.push_back(static_cast<int32_t>(g() % 2));
            tnodewt.push_back(0.5f + static_cast<float>(g() % 4));
            nodepred.push_back(static_cast<float>(g() % 7) - 2.5f);
            for (int32_t c = 0; c < kMaxcat; ++c)
                catgoleft.push_back(static_cast<int32_t>(g() % 2));
            const int32_t left = split_here ? static_cast<int32_t>(depth.size()) : 0;
            treemap.push_back(left);
            treemap.push_back(split_here ? left + 1 : 0);
            if (split_here) depth.insert(depth.end(), {depth[j] + 1, depth[j] + 1});
        }
        count = static_cast<int32_t>(status.size());
    }
    rf::NodeArraysView view() const {
        return rf::NodeArraysView{treemap.data(), status.data(), split.data(), bestvar.data(),
                                  nodeclass.data(), catgoleft.data(), &count, count, kMaxcat,
                                  tnodewt.data(), nodepred.data()};
    }
    // Terminal node of sample s with variable m read from partner p; a
    // category outside the table goes right.
    template <class Value>
    int32_t walk(const Value& value, int32_t s, int32_t p, int32_t m) const {
        int32_t node = 0;
        while (status[node] != -1) {
            const int32_t var = bestvar[node];
            const float v = value(var == m ? p : s, var);
            bool left = v <= split[node];
            if (cat[var] > 2) {
                const int32_t c = static_cast<int32_t>(v + 0.5f);
                left = c < kMaxcat && catgoleft[node * kMaxcat + c] == 1;
            }
            node = treemap[2 * node + (left ? 0 : 1)];
        }
        return node;
    }
};

// Permuted walks resume where they leave the own walk; every variable of
// every out-of-bag sample walked from the root (a category outside the
// table goes right in every route), against the routines, on a table of
// random deep trees and data: the same bits, local importance on. The wider
// shapes have more used variables than the regression routines sum side by
// side and enough walks to spread them over threads; the CSR routes run
// with and without the fit's column copy, whose table is read from the
// columns when the tree splits on few of them (the last shape).
TEST(Importance, ResumedWalksMatchFullWalksOnDeepTrees) {
    struct Shape {
        int32_t n, m, split_on;
        std::vector<uint32_t> seeds;
    };
    const Shape shapes[] = {
        {90, 5, 5, {1u, 2u, 3u, 4u, 5u, 6u}}, {400, 19, 19, {7u, 8u}}, {300, 40, 11, {9u}}};
    for (const Shape& shape : shapes) for (uint32_t seed : shape.seeds) {
        const int32_t n = shape.n, m = shape.m;
        std::mt19937 g(seed);
        const DeepTree tree(g, m, shape.split_on);
        std::vector<float> x(static_cast<size_t>(n) * m);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t f = 0; f < m; ++f) {
                float& v = x[i * m + f];
                v = g() % 3 == 0 ? 0.0f : static_cast<float>(g() % 5) * 0.25f;
                if (tree.cat[f] > 2) v = g() % 9 == 0 ? 5.0f : static_cast<float>(g() % 4);
            }
        }
        std::vector<int32_t> label(n), nin(n);
        std::vector<float> y(n);
        for (int32_t i = 0; i < n; ++i) {
            label[i] = static_cast<int32_t>(g() % 2);
            y[i] = static_cast<float>(g() % 11) * 0.5f - 2.0f;
            nin[i] = static_cast<int32_t>(g() % 3);
        }
        const rf::SparseMatrixCSR csr = csr_of(x, n, m);
        const rf::SparseColumns columns = rf::SparseColumns::from_csr(csr);
        const auto value = [&](int32_t i, int32_t var) { return x[i * m + var]; };

        const ImportanceCase cases[] = {
            {"dense classification", false, false, false},
            {"CSR classification", true, false, false},
            {"CSR classification casewise", true, false, true},
            {"dense regression casewise", false, true, true},
            {"CSR regression", true, true, false},
        };
        for (const ImportanceCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
                const auto weight = [&](int32_t node) {
                return c.casewise && node >= 0 ? tree.tnodewt[node] : 1.0f;
            };
            // The outcome of a walk: its terminal node's class or prediction.
            const auto klass = [&](int32_t node) { return tree.nodeclass[node]; };
            const auto prediction = [&](int32_t node) { return tree.nodepred[node]; };
            std::vector<int32_t> oob, jtr(n, -1), nodextr(n, 0);
            std::vector<float> pred(n, 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                const auto w = tree.walk(value, i, i, -1);
                nodextr[i] = w;
                if (nin[i] != 0) continue;
                oob.push_back(i);
                jtr[i] = klass(w);
                pred[i] = prediction(w);
            }
            ASSERT_GT(oob.size(), 10u);
            std::vector<int32_t> wrong_nodextr(nodextr);
            std::rotate(wrong_nodextr.begin(), wrong_nodextr.begin() + 1, wrong_nodextr.end());
            const ImportanceOutputs want = walked_importance(
                c.regression, n, m, oob, partners_of(oob), label, y,
                [&](int32_t s) { return WalkEnd{jtr[s], pred[s], weight(nodextr[s])}; },
                [&](int32_t s, int32_t p, int32_t v) {
                    const auto w = tree.walk(value, s, p, v);
                    return WalkEnd{klass(w), prediction(w), weight(w)};
                });

            // Local importance off: classification then only counts the right positions.
            for (const bool local : {true, false}) for (const bool copy : {false, true}) {
                if (copy && !c.csr) continue;
                SCOPED_TRACE(::testing::Message() << "local " << local << ", column copy " << copy);
                const RoutineSamples samples{n,    m,    x,   csr, label, nin, jtr, nodextr,
                                             y,    pred, tree.cat.data(), copy ? &columns : nullptr};
                const ImportanceOutputs got = routine_importance(c, local, samples, tree.view());
                if (local) {
                    EXPECT_EQ(got.qimp, want.qimp);
                    EXPECT_EQ(got.qimpm, want.qimpm);
                }
                EXPECT_EQ(got.avimp, want.avimp);
                EXPECT_EQ(got.sqsd, want.sqsd);
                EXPECT_EQ(got.avimp[3], 0.0f);
                if (c.casewise) continue;
                // An own walk may start from the terminal node the out-of-bag
                // walk found; one that is not where the row ends changes nothing.
                const RoutineSamples misled{n,    m,    x,   csr, label, nin, jtr, wrong_nodextr,
                                            y,    pred, tree.cat.data(), copy ? &columns : nullptr};
                const ImportanceOutputs again = routine_importance(c, local, misled, tree.view());
                EXPECT_EQ(again.qimpm, got.qimpm);
                EXPECT_EQ(again.avimp, got.avimp);
                EXPECT_EQ(again.sqsd, got.sqsd);
            }
        }
    }
}

}  // namespace

namespace {

// x = normal(400, 5), only x0 decides: y = x0 > 0 (classes) or x0 (targets).
fitfix::Table only_x0_matters() {
    std::mt19937 g(2024);
    std::normal_distribution<float> z(0.0f, 1.0f);
    fitfix::Table t;
    t.n = 400;
    t.m = 5;
    for (int32_t i = 0; i < t.n * t.m; ++i) t.x.push_back(z(g));
    for (int32_t i = 0; i < t.n; ++i) {
        t.label.push_back(t.row(i)[0] > 0.0f ? 1 : 0);
        t.y.push_back(t.row(i)[0]);
    }
    return t;
}

std::unique_ptr<rf::RandomForest> local_importance_fit(const fitfix::Table& t, bool regression,
                                                       bool csr, int32_t ntree, int32_t iseed) {
    rf::RandomForestConfig c = fitfix::config_for(
        t, regression ? rf::TaskType::REGRESSION : rf::TaskType::CLASSIFICATION, ntree);
    c.mtry = 2;
    c.iseed = iseed;
    c.use_histogram = false;  // the exact search: dense and CSR grow the same trees
    c.compute_local_importance = true;
    auto f = std::make_unique<rf::RandomForest>(c);
    if (csr && regression) f->fit_sparse_regression(fitfix::to_csr(t, false), t.y.data(), nullptr);
    if (csr && !regression) f->fit_sparse_classification(fitfix::to_csr(t, false), t.label.data(), nullptr);
    if (!csr && regression) f->fit_dense_regression(t.x.data(), t.y.data(), nullptr);
    if (!csr && !regression) f->fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    return f;
}

std::vector<float> column(const std::vector<float>& a, int32_t n, int32_t m, int32_t k) {
    std::vector<float> c(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) c[i] = a[static_cast<size_t>(i) * m + k];
    return c;
}

double correlation(const std::vector<float>& a, const std::vector<float>& b) {
    const double n = static_cast<double>(a.size());
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sa += a[i];
        sb += b[i];
        saa += double(a[i]) * a[i];
        sbb += double(b[i]) * b[i];
        sab += double(a[i]) * b[i];
    }
    return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

// Every tree draws its own partners: a sample's local importance for the
// one variable that matters is measured against many substitutes, so almost
// no row is left near zero, and another seed gives other values.
TEST(Importance, LocalImportancePartnersChangeWithTheTreeAndTheSeed) {
    const fitfix::Table t = only_x0_matters();
    const auto a = local_importance_fit(t, false, false, 1000, 1);
    const auto b = local_importance_fit(t, false, false, 1000, 2);
    const std::vector<float> x0 = column(a->local_importance_, t.n, t.m, 0);
    const float top = *std::max_element(x0.begin(), x0.end());
    ASSERT_GT(top, 0.0f);
    int32_t near_zero = 0;
    for (float v : x0) near_zero += v < 0.01f * top ? 1 : 0;
    EXPECT_LT(near_zero, t.n / 20) << "rows below 1% of the largest x0 local importance";
    const double r = correlation(x0, column(b->local_importance_, t.n, t.m, 0));
    EXPECT_LT(r, 0.999);
    EXPECT_GT(r, 0.5);
}

// Dense and CSR rows of one data set grow the same trees and now draw the
// same partners: the same importance, bit for bit.
TEST(Importance, DenseAndCsrRowsGiveTheSameImportance) {
    for (const bool regression : {false, true}) {
        SCOPED_TRACE(regression ? "regression" : "classification");
        const fitfix::Table t = only_x0_matters();
        const auto dense = local_importance_fit(t, regression, false, 30, 12345);
        const auto csr = local_importance_fit(t, regression, true, 30, 12345);
        ASSERT_EQ(dense->nodestatus_, csr->nodestatus_);
        EXPECT_EQ(dense->avimp_, csr->avimp_);
        EXPECT_EQ(dense->sqsd_, csr->sqsd_);
        EXPECT_EQ(dense->sample_importance_, csr->sample_importance_);
        EXPECT_EQ(dense->local_importance_, csr->local_importance_);
    }
}

}  // namespace

namespace {

// A chain of `length` splits on variables drawn from the first `split_on`
// (variable 2 categorical, 3 never split on), split points from -0.25 to
// 0.5, each with a terminal child: the chain goes on where 0 goes, but for
// `off_zero` of its splits (out of 16). The trees small mtry grows on sparse
// data: a row walks on until a value it stores sends it off.
DeepTree chain_tree(std::mt19937& g, int32_t m, int32_t split_on, int32_t length,
                    uint32_t off_zero) {
    DeepTree t;
    t.cat.assign(static_cast<size_t>(m), 2);
    t.cat[2] = 4;
    const auto add = [&](bool split_here) {
        t.status.push_back(split_here ? 1 : -1);
        int32_t var = static_cast<int32_t>(g() % static_cast<uint32_t>(split_on));
        if (var == 3) var = 4;
        t.bestvar.push_back(split_here ? var : 0);
        t.split.push_back(static_cast<float>(g() % 4) * 0.25f - 0.25f);
        t.nodeclass.push_back(static_cast<int32_t>(g() % 2));
        t.tnodewt.push_back(0.5f + static_cast<float>(g() % 4));
        t.nodepred.push_back(static_cast<float>(g() % 7) - 2.5f);
        for (int32_t c = 0; c < DeepTree::kMaxcat; ++c)
            t.catgoleft.push_back(static_cast<int32_t>(g() % 2));
        t.treemap.insert(t.treemap.end(), {0, 0});
        return static_cast<int32_t>(t.status.size()) - 1;
    };
    int32_t node = add(true);
    for (int32_t i = 0; i < length; ++i) {
        const int32_t zero_side = 0.0f <= t.split[node] ? 0 : 1;
        const int32_t on = g() % 16 < off_zero ? 1 - zero_side : zero_side;
        const bool last = i + 1 == length;
        const int32_t left = add(!last && on == 0);
        const int32_t right = add(!last && on == 1);
        t.treemap[2 * node] = left;
        t.treemap[2 * node + 1] = right;
        node = on == 0 ? left : right;
    }
    t.count = static_cast<int32_t>(t.status.size());
    return t;
}

// Sparse rows: a value in `density` of the cells (out of 100), from -0.25
// to 1 on the split points, categories 0 to 3 and now and then 5 (outside
// the table) for the categorical variable.
std::vector<float> sparse_rows(std::mt19937& g, int32_t n, int32_t m, uint32_t density) {
    std::vector<float> x(static_cast<size_t>(n) * m, 0.0f);
    for (float& v : x) {
        if (g() % 100 >= density) continue;
        v = static_cast<float>(g() % 6) * 0.25f - 0.25f;
    }
    for (int32_t i = 0; i < n; ++i)
        if (x[static_cast<size_t>(i) * m + 2] != 0.0f)
            x[static_cast<size_t>(i) * m + 2] = g() % 9 == 0 ? 5.0f : static_cast<float>(g() % 4);
    return x;
}

// The forms the tables take on large trees, reached on small ones by lower
// bounds: the CSR rows' stored entries in place of cells (own walks
// checked from the entries, runs of splits passed at once), walks left
// unchained, and readers past their bound (every position walked from the
// root). Each against every variable of every out-of-bag sample walked from
// the root, on long chains of splits over sparse rows: the same bits, local
// importance on and off.
TEST(Importance, TablesOfLongChainsMatchFullWalksInEveryForm) {
    struct Limits {
        const char* name;
        rf::importance_walks::TableLimits limits;
    };
    const rf::importance_walks::TableLimits standard;
    const Limits forms[] = {
        {"cells", standard},
        {"stored rows", {standard.reads, standard.readers, 0}},
        {"stored rows, unchained", {20, standard.readers, 0}},
        {"stored rows, every position from the root", {standard.reads, 20, 0}},
        {"cells, every position from the root", {standard.reads, 20, standard.cells}},
    };
    const ImportanceCase cases[] = {
        {"dense classification", false, false, false},
        {"CSR classification", true, false, false},
        {"CSR classification casewise", true, false, true},
        {"dense regression casewise", false, true, true},
        {"CSR regression", true, true, false},
    };
    const int32_t n = 240, m = 30;
    for (const uint32_t seed : {21u, 22u, 23u}) {
        std::mt19937 g(seed);
        const DeepTree tree = chain_tree(g, m, m, 90, 1);
        const std::vector<float> x = sparse_rows(g, n, m, 8);
        std::vector<int32_t> label(n), nin(n);
        std::vector<float> y(n);
        for (int32_t i = 0; i < n; ++i) {
            label[i] = static_cast<int32_t>(g() % 2);
            y[i] = static_cast<float>(g() % 11) * 0.5f - 2.0f;
            nin[i] = static_cast<int32_t>(g() % 2);
        }
        const rf::SparseMatrixCSR csr = csr_of(x, n, m);
        const auto value = [&](int32_t i, int32_t var) { return x[i * m + var]; };
        for (const ImportanceCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
            const auto weight = [&](int32_t node) {
                return c.casewise && node >= 0 ? tree.tnodewt[node] : 1.0f;
            };
            const auto klass = [&](int32_t node) { return tree.nodeclass[node]; };
            const auto prediction = [&](int32_t node) { return tree.nodepred[node]; };
            std::vector<int32_t> oob, jtr(n, -1), nodextr(n, 0);
            std::vector<float> pred(n, 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                const auto w = tree.walk(value, i, i, -1);
                nodextr[i] = w;
                if (nin[i] != 0) continue;
                oob.push_back(i);
                jtr[i] = klass(w);
                pred[i] = prediction(w);
            }
            std::vector<int32_t> wrong_nodextr(nodextr);
            std::rotate(wrong_nodextr.begin(), wrong_nodextr.begin() + 1, wrong_nodextr.end());
            const ImportanceOutputs want = walked_importance(
                c.regression, n, m, oob, partners_of(oob), label, y,
                [&](int32_t s) { return WalkEnd{jtr[s], pred[s], weight(nodextr[s])}; },
                [&](int32_t s, int32_t p, int32_t v) {
                    const auto w = tree.walk(value, s, p, v);
                    return WalkEnd{klass(w), prediction(w), weight(w)};
                });
            for (const Limits& form : forms) for (const bool local : {true, false}) {
                SCOPED_TRACE(::testing::Message() << form.name << ", local " << local);
                rf::importance_walks::table_limits = form.limits;
                for (const auto* known : {&nodextr, &wrong_nodextr}) {
                    if (c.casewise && known != &nodextr) continue;
                    const RoutineSamples samples{n, m, x, csr, label, nin, jtr, *known,
                                                 y, pred, tree.cat.data(), nullptr};
                    const ImportanceOutputs got = routine_importance(c, local, samples, tree.view());
                    if (local) {
                        EXPECT_EQ(got.qimpm, want.qimpm);
                        if (known == &nodextr) EXPECT_EQ(got.qimp, want.qimp);
                    }
                    EXPECT_EQ(got.avimp, want.avimp);
                    EXPECT_EQ(got.sqsd, want.sqsd);
                }
                rf::importance_walks::table_limits = standard;
            }
        }
    }
}

// Sparse data at the default mtry, at the size where the tables used to be dropped: a
// chain of 1,100 splits over hundreds of sparse variables and thousands of
// out-of-bag rows (more positions times used variables than the old bound).
// With the tables, a walk with a variable from the partner is taken only
// where the two rows' values differ and from where it leaves the own walk:
// far fewer steps than one per position and used variable, which walking
// every variable of every position from the root took.
TEST(Importance, LongChainsOfSparseRowsTakeFewWalkSteps) {
    const int32_t n = 14000, m = 1200;
    std::mt19937 g(5);
    const DeepTree tree = chain_tree(g, m, m, 1100, 0);
    const std::vector<float> x = sparse_rows(g, n, m, 5);
    std::vector<int32_t> label(n), nin(n), jtr(n), nodextr(n);
    std::vector<float> y(n), pred(n);
    const auto value = [&](int32_t i, int32_t var) { return x[i * m + var]; };
    int64_t noob = 0;
    for (int32_t i = 0; i < n; ++i) {
        label[i] = static_cast<int32_t>(g() % 2);
        nin[i] = static_cast<int32_t>(g() % 2);
        noob += nin[i] == 0;
        const int32_t w = tree.walk(value, i, i, -1);
        nodextr[i] = w;
        jtr[i] = tree.nodeclass[w];
        pred[i] = tree.nodepred[w];
    }
    std::vector<char> split_on(m, 0);
    for (int32_t j = 0; j < tree.count; ++j)
        if (tree.status[j] == 1) split_on[tree.bestvar[j]] = 1;
    const int64_t used = std::count(split_on.begin(), split_on.end(), 1);
    ASSERT_GT(noob * used, int64_t{1} << 22);

    const rf::SparseMatrixCSR csr = csr_of(x, n, m);
    const rf::SparseColumns columns = rf::SparseColumns::from_csr(csr);
    // The steps are counted on the calling thread.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const ImportanceCase cases[] = {
        {"CSR classification", true, false, false},
        {"dense classification", false, false, false},
        {"CSR regression", true, true, false},
    };
    for (const ImportanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RoutineSamples samples{n,    m,    x,   csr, label, nin, jtr, nodextr,
                                     y,    pred, tree.cat.data(), c.csr ? &columns : nullptr};
        rf::importance_walks::walk_steps = 0;
        routine_importance(c, false, samples, tree.view());
        const int64_t steps = rf::importance_walks::walk_steps;
        EXPECT_LT(steps, noob * used) << noob << " positions, " << used << " used variables";
    }
    omp_set_num_threads(threads);
}

}  // namespace
