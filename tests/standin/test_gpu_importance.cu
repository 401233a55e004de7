// Permutation importance, proximity importance and OOB counting of the GPU
// units on hand-built trees: the local-importance identity on every route,
// variables the trees never read, category-aware walks, and a host
// reference of the proximity-importance partners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cuda/importance/batch_importance.cuh"
#include "cuda/importance/proximity_importance.cuh"
#include "cuda/common/device_holders.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/importance/rf_varimp.cuh"
#include "cuda/importance/sparse_importance.cuh"
#include "cuda/importance/varimp_node_values.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::cuda::HostImportanceOut;
using rf::cuda::HostImportanceSamples;
using rf::cuda::HostImportanceTree;

constexpr int32_t kTerminal = -1;
constexpr int32_t kSplit = 1;

// T copies of one tree over n samples of m features: x0 <= 0.5 ? (category
// of x1 in {0, 2} ? node 3 : node 4) : node 2. Features 2 .. m-1 are never
// split on. Each tree has its own bootstrap.
struct Forest {
    static constexpr int32_t T = 3, M = 7, n = 200, m = 5, maxcat = 4, nodes = 5;
    std::vector<int32_t> cat = {1, 4, 1, 1, 1};
    std::vector<float> x, y, xbestsplit, tnodewt, nodepred;
    std::vector<int32_t> labels, nin, nodextr, nodestatus, bestvar, treemap, catgoleft, nodeclass,
        counts;
    std::vector<int32_t> seeds = {777, 778, 779};  // iseed 777 + tree

    explicit Forest(bool constant_category = false) {
        std::mt19937 g(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int32_t i = 0; i < n; ++i) {
            x.push_back(u(g));
            x.push_back(constant_category ? 1.0f : static_cast<float>(g() % 4));
            for (int32_t v = 2; v < m; ++v) x.push_back(u(g));
        }
        xbestsplit.assign(T * M, 0.0f);
        nodestatus.assign(T * M, 0);
        bestvar.assign(T * M, 0);
        treemap.assign(2 * T * M, 0);
        catgoleft.assign(T * M * maxcat, 0);
        nodeclass.assign(T * M, 0);
        tnodewt.assign(T * M, 0.0f);
        nodepred.assign(T * M, 0.0f);
        counts.assign(T, nodes);
        for (int32_t t = 0; t < T; ++t) {
            const int32_t b = t * M;
            nodestatus[b + 0] = kSplit;
            bestvar[b + 0] = 0;
            xbestsplit[b + 0] = 0.5f;
            treemap[2 * b + 0] = 1;
            treemap[2 * b + 1] = 2;
            nodestatus[b + 1] = kSplit;
            bestvar[b + 1] = 1;
            treemap[2 * (b + 1) + 0] = 3;
            treemap[2 * (b + 1) + 1] = 4;
            catgoleft[(b + 1) * maxcat + 0] = 1;
            catgoleft[(b + 1) * maxcat + 2] = 1;
            const int32_t leaves[][2] = {{2, 1}, {3, 0}, {4, 1}};
            const float values[] = {2.0f, -1.0f, 3.0f};
            for (int32_t l = 0; l < 3; ++l) {
                nodestatus[b + leaves[l][0]] = kTerminal;
                nodeclass[b + leaves[l][0]] = leaves[l][1];
                nodepred[b + leaves[l][0]] = values[l];
                tnodewt[b + leaves[l][0]] = 1.0f + 0.5f * l;
            }
        }
        for (int32_t t = 0; t < T; ++t)
            for (int32_t i = 0; i < n; ++i) nin.push_back(static_cast<int32_t>(g() % 3));
        for (int32_t t = 0; t < T; ++t)
            for (int32_t i = 0; i < n; ++i) nodextr.push_back(leaf_of(i, -1, -1));
        for (int32_t i = 0; i < n; ++i) {
            const int32_t node = leaf_of(i, -1, -1);
            const int32_t cls = nodeclass[node];
            labels.push_back(g() % 10 == 0 ? 1 - cls : cls);  // 10% noise
            y.push_back(nodepred[node] + 0.3f * (u(g) - 0.5f));
        }
    }

    float value(int32_t i, int32_t v, int32_t partner, int32_t pv) const {
        return x[static_cast<size_t>(v == pv ? partner : i) * m + v];
    }
    // Terminal node of sample i (tree 0's shape), feature pv read from
    // `partner`.
    int32_t leaf_of(int32_t i, int32_t partner, int32_t pv) const {
        if (value(i, 0, partner, pv) > 0.5f) return 2;
        const int32_t c = static_cast<int32_t>(value(i, 1, partner, pv) + 0.5f);
        return c == 0 || c == 2 ? 3 : 4;
    }
};

struct Terms {
    std::vector<float> avimp, qimp, qimpm;
};

// The case weighting the routes are measured with (each test sets it).
bool case_weights = false;

HostImportanceSamples host_samples(const Forest& f, int32_t t, bool regression) {
    HostImportanceSamples s;
    s.x = f.x.data();
    s.n = f.n;
    s.mdim = f.m;
    s.maxcat = f.maxcat;
    s.labels = f.labels.data();
    s.y = f.y.data();
    s.cat = f.cat.data();
    s.nin = f.nin.data() + t * f.n;
    s.nodextr = f.nodextr.data() + t * f.n;
    s.regression = regression;
    s.weighting = case_weights;
    return s;
}

HostImportanceTree host_tree(const Forest& f, int32_t t) {
    const rf::NodeArraysView forest{f.treemap.data(),  f.nodestatus.data(), f.xbestsplit.data(),
                                    f.bestvar.data(),  f.nodeclass.data(),  f.catgoleft.data(),
                                    nullptr,           f.M,                 f.maxcat,
                                    f.tnodewt.data(),  f.nodepred.data()};
    return HostImportanceTree{forest.tree(t), f.counts[t], f.M, f.seeds[t], t};
}

enum class Route { kBatched, kContext, kNoContext };

// The forest's terms summed over its trees by one route; the batched route
// takes the trees in batches of the sizes given (all at once by default),
// each added onto the sums of the ones before, as a fit adds its batches.
Terms measure(const Forest& f, Route route, bool regression,
              const std::vector<int32_t>& batches = {Forest::T}) {
    Terms r{std::vector<float>(f.m, 0.0f), std::vector<float>(f.n, 0.0f),
            std::vector<float>(f.n * f.m, 0.0f)};
    if (route == Route::kBatched) {
        DeviceArray<float> x(f.x), y(f.y), xbestsplit(f.xbestsplit);
        DeviceArray<int32_t> labels(f.labels), cat(f.cat), nin(f.nin), nodextr(f.nodextr),
            treemap(f.treemap), nodestatus(f.nodestatus), bestvar(f.bestvar),
            nodeclass(f.nodeclass), catgoleft(f.catgoleft), counts(f.counts);
        const rf::NodeArraysView nodes_d{treemap.get(),  nodestatus.get(), xbestsplit.get(),
                                         bestvar.get(),  nodeclass.get(),  catgoleft.get(),
                                         counts.get(),   f.M,              f.maxcat};
        const rf::NodeArraysView nodes{f.treemap.data(),   f.nodestatus.data(), f.xbestsplit.data(),
                                       f.bestvar.data(),   f.nodeclass.data(),  f.catgoleft.data(),
                                       f.counts.data(),    f.M,                 f.maxcat,
                                       f.tnodewt.data(),   f.nodepred.data()};
        int32_t first = 0;
        for (const int32_t count : batches) {
            const size_t rows = static_cast<size_t>(first) * f.n;
            rf::cuda::BatchImportanceInput in;
            in.T = count;
            in.task = regression ? 1 : 0;
            in.step_cap = f.M;
            in.seeds = f.seeds.data() + first;
            in.first_tree = first;
            in.device = {x.get(), nullptr, labels.get(), y.get(), cat.get(), nin.get() + rows,
                         nullptr, nodextr.get() + rows, f.n, f.m};
            in.nodes_d = nodes_d.tree(first);
            in.host = {f.x.data(), nullptr, f.labels.data(), f.y.data(), f.cat.data(),
                       f.nin.data() + rows, nullptr, f.nodextr.data() + rows, f.n, f.m};
            in.nodes = nodes.tree(first);
            in.options.use_casewise = case_weights;
            in.options.compute_local_importance = true;
            rf::cuda::add_batch_importance(in, {r.avimp.data(), r.qimp.data(), r.qimpm.data()});
            first += count;
        }
        EXPECT_EQ(first, f.T);
        return r;
    }
    auto ctx = rf::cuda::create_local_importance_context(f.n, f.m, f.M, f.maxcat, f.n, 2, f.m, 256);
    std::vector<float> q(f.n), qm(f.n * f.m), a(f.m), sq(f.m);
    for (int32_t t = 0; t < f.T; ++t) {
        cudaError_t err;
        if (route == Route::kContext) {
            EXPECT_TRUE(ctx != nullptr);
            if (!ctx) return r;
            err = rf::cuda::gpu_varimp_tree_with_context(
                *ctx, host_samples(f, t, regression), host_tree(f, t),
                HostImportanceOut{q.data(), qm.data(), a.data(), sq.data(), true});
            for (int32_t i = 0; i < f.n; ++i) r.qimp[i] += q[i];
            for (int32_t k = 0; k < f.n * f.m; ++k) r.qimpm[k] += qm[k];
            for (int32_t v = 0; v < f.m; ++v) r.avimp[v] += a[v];
        } else {
            err = rf::cuda::gpu_varimp_tree(
                host_samples(f, t, regression), host_tree(f, t),
                HostImportanceOut{r.qimp.data(), r.qimpm.data(), r.avimp.data(), sq.data(), true});
        }
        EXPECT_EQ(err, cudaSuccess);
    }
    return r;
}

// Starts without case weights.
class GpuImportance : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        case_weights = false;
    }
};

// Summed over samples, local importance is the variable's importance; a
// variable no tree reads has importance 0 and local terms equal to the
// baseline; a categorical variable that takes one value has importance 0.
TEST_F(GpuImportance, LocalTermsSumToImportanceOnEveryRoute) {
    const Route routes[] = {Route::kBatched, Route::kContext, Route::kNoContext};
    const char* names[] = {"batched", "context", "no context"};
    for (bool constant_category : {false, true}) {
        const Forest f(constant_category);
        for (bool regression : {false, true}) {
            for (bool casewise : {false, true}) {
                case_weights = casewise;
                for (int route = 0; route < 3; ++route) {
                    SCOPED_TRACE(std::string(names[route]) + (regression ? " regression" : " classification") +
                                 (casewise ? " casewise" : "") + (constant_category ? " constant" : ""));
                    const Terms r = measure(f, routes[route], regression);
                    double base = 0.0;
                    for (float q : r.qimp) base += q;
                    EXPECT_GT(base, 0.0);
                    for (int32_t v = 0; v < f.m; ++v) {
                        double col = 0.0;
                        for (int32_t i = 0; i < f.n; ++i) col += r.qimpm[i * f.m + v];
                        const double sum = regression ? col - base : base - col;
                        EXPECT_NEAR(sum, r.avimp[v], 1e-4 * (1.0 + std::fabs(base))) << "v " << v;
                        if (v >= 2 || (v == 1 && constant_category)) {
                            EXPECT_NEAR(r.avimp[v], 0.0f, 1e-5f) << "v " << v;
                            for (int32_t i = 0; i < f.n; ++i)
                                EXPECT_NEAR(r.qimpm[i * f.m + v], r.qimp[i], 1e-6f);
                        }
                    }
                    // The split that decides most labels matters (with one
                    // category both sides of the root vote class 1).
                    if (regression || !constant_category) EXPECT_GT(r.avimp[0], 0.05f);
                }
            }
        }
    }
}

// A failed allocation of the batched route sends the batch tree by tree:
// the same identity holds, the decisive variable still comes first, and no
// device memory is left behind.
TEST_F(GpuImportance, FailedBatchedAllocationFallsBackTreeByTree) {
#if defined(KAV_STANDIN)
    const Forest f;
    const Terms reference = measure(f, Route::kBatched, false);
    int fallbacks = 0;
    for (int64_t k = 1; k <= 20; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        kav_standin::Controls c = with_device();
        // The count starts now; measure() allocates its 14 inputs first.
        c.fail_malloc_at = k + 14;
        kav_standin::set_controls(c);
        testing::internal::CaptureStderr();
        const Terms r = measure(f, Route::kBatched, false);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
        double base = 0.0;
        for (float q : r.qimp) base += q;
        for (int32_t v = 0; v < f.m; ++v) {
            double col = 0.0;
            for (int32_t i = 0; i < f.n; ++i) col += r.qimpm[i * f.m + v];
            EXPECT_NEAR(base - col, r.avimp[v], 1e-4 * (1.0 + base));
        }
        EXPECT_GT(r.avimp[0], 0.05f);
        if (err.find("tree by tree") != std::string::npos) {
            ++fallbacks;
        } else {
            // The failure came after the route: the batched answer.
            for (int32_t v = 0; v < f.m; ++v) EXPECT_NEAR(r.avimp[v], reference.avimp[v], 1e-5f);
        }
    }
    EXPECT_GE(fallbacks, 5);
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

// Without enough free memory for a context: the four warning lines and no
// context.
TEST_F(GpuImportance, ContextNeedsItsEstimatePlusReserve) {
#if defined(KAV_STANDIN)
    kav_standin::Controls c = with_device();
    c.free_mb = 64;
    kav_standin::set_controls(c);
    testing::internal::CaptureStderr();
    auto ctx = rf::cuda::create_local_importance_context(1000, 10, 2001, 4, 1000, 2, 10, 256);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(err.find("Warning: Insufficient GPU memory for local importance context\n"
                       "  Required: 0 MB\n  Available: 64 MB\n"
                       "  Falling back to old per-tree allocation (slower)\n"),
              std::string::npos)
        << err;
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

TEST_F(GpuImportance, CountOobMatchesTheHostCount) {
    std::mt19937 g(3);
    for (int32_t n : {1, 255, 256, 257, 100000}) {
        std::vector<int32_t> nin(n);
        for (auto& c : nin) c = static_cast<int32_t>(g() % 3);
        const int32_t expected = static_cast<int32_t>(std::count(nin.begin(), nin.end(), 0));
        DeviceArray<int32_t> d(nin);
        int32_t count = -1;
        ASSERT_EQ(rf::cuda::gpu_count_oob(d.get(), n, nullptr, &count), cudaSuccess);
        EXPECT_EQ(count, expected) << "n " << n;
    }
}

// A failed count is an error, never a count of 0: the allocation, and a
// launch on a stream that no longer exists.
TEST_F(GpuImportance, FailedOobCountAnswersTheError) {
#if defined(KAV_STANDIN)
    DeviceArray<int32_t> nin(std::vector<int32_t>{0, 1, 0});
    kav_standin::Controls c = with_device();
    c.fail_malloc_at = 1;
    kav_standin::set_controls(c);
    int32_t count = 7;
    EXPECT_EQ(rf::cuda::gpu_count_oob(nin.get(), 3, nullptr, &count), cudaErrorMemoryAllocation);
    EXPECT_EQ(count, 7);
    kav_standin::set_controls(with_device());

    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    EXPECT_NE(rf::cuda::gpu_count_oob(nin.get(), 3, destroyed, &count), cudaSuccess);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(kav_standin::live_allocations(), 1u);  // only nin
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

// Each OOB sample the tree classifies correctly scores 1/noob for a feature
// whose partner value moves it to another leaf; partners follow
// (i + 17t + 31v) mod n.
TEST_F(GpuImportance, ProximityImportanceFollowsThePartnerRule) {
    EXPECT_EQ(rf::cuda::proximity_partner(0, 0, 0, 5), 1);
    EXPECT_EQ(rf::cuda::proximity_partner(0, 1, 0, 5), 1);
    EXPECT_EQ(rf::cuda::proximity_partner(0, 0, 0, 1), 0);
    const Forest f;
    const int32_t t = 1;
    DeviceArray<float> x(f.x), xbestsplit(f.xbestsplit);
    DeviceArray<int32_t> labels(f.labels), cat(f.cat), nin(f.nin), nodextr(f.nodextr),
        treemap(f.treemap), nodestatus(f.nodestatus), bestvar(f.bestvar), nodeclass(f.nodeclass),
        catgoleft(f.catgoleft);
    DeviceArray<float> out(std::vector<float>(f.n * f.m, 0.0f));
    int32_t noob = 0;
    ASSERT_EQ(rf::cuda::gpu_count_oob(nin.get() + t * f.n, f.n, nullptr, &noob), cudaSuccess);
    ASSERT_GT(noob, 0);
    for (bool regression : {false, true}) {
        rf::cuda::ProximityImportanceTree p;
        p.x = x.get();
        p.nodextr = nodextr.get() + t * f.n;
        p.nin = nin.get() + t * f.n;
        p.labels = labels.get();
        p.cat = cat.get();
        const rf::NodeArraysView forest{treemap.get(),   nodestatus.get(), xbestsplit.get(),
                                        bestvar.get(),   nodeclass.get(),  catgoleft.get(),
                                        nullptr,         f.M,              f.maxcat};
        p.tree = rf::cuda::DescentTree{forest.tree(t), f.nodes};
        p.n = f.n;
        p.mdim = f.m;
        p.step_cap = f.M;
        p.tree_index = t;
        p.noob = noob;
        p.is_regression = regression;
        cudaMemset(out.get(), 0, f.n * f.m * sizeof(float));
        ASSERT_EQ(rf::cuda::launch_proximity_importance_dense(p, out.get(), nullptr), cudaSuccess);
        cudaDeviceSynchronize();
        const std::vector<float> got = out.to_host();
        for (int32_t i = 0; i < f.n; ++i) {
            for (int32_t v = 0; v < f.m; ++v) {
                float expected = 0.0f;
                const int32_t leaf = f.nodextr[t * f.n + i];
                const bool counted = f.nin[t * f.n + i] == 0 &&
                                     (regression || f.nodeclass[leaf] == f.labels[i]);
                const int32_t r = rf::cuda::proximity_partner(i, v, t, f.n);
                if (counted && f.leaf_of(i, r, v) != leaf) expected = 1.0f / noob;
                ASSERT_NEAR(got[i * f.m + v], expected, 1e-6f) << i << " " << v;
            }
        }
        DeviceArray<float> per_feature(static_cast<size_t>(f.m));
        ASSERT_EQ(rf::cuda::launch_reduce_proximity_importance(out.get(), f.n, f.m,
                                                               per_feature.get(), nullptr),
                  cudaSuccess);
        const std::vector<float> pf = per_feature.to_host();
        for (int32_t v = 0; v < f.m; ++v) {
            double sum = 0.0;
            for (int32_t i = 0; i < f.n; ++i) sum += got[i * f.m + v];
            EXPECT_NEAR(pf[v], sum / f.n, 1e-6) << v;
            if (v >= 2) EXPECT_EQ(pf[v], 0.0f);
        }
    }
}

// The one-feature CSR kernel gives, feature by feature, what the 2-D CSR
// kernel gives for all features at once, and both follow the partner rule
// (every column numeric in a CSR descent: x1 > 0 goes right). A block
// of 32 threads in two blocks steps over the 200 samples.
TEST_F(GpuImportance, OneFeatureCsrKernelMatchesTheTwoDimensionalOne) {
    const Forest f;
    const int32_t t = 1;
    auto numeric_leaf = [&](int32_t i, int32_t partner, int32_t pv) {
        if (f.value(i, 0, partner, pv) > 0.5f) return 2;
        return f.value(i, 1, partner, pv) > 0.0f ? 4 : 3;
    };
    std::vector<float> data;
    std::vector<int32_t> indices, indptr{0}, leaves;
    for (int32_t i = 0; i < f.n; ++i) {
        for (int32_t v = 0; v < f.m; ++v) {
            const float value = f.x[i * f.m + v];
            if (value == 0.0f) continue;
            data.push_back(value);
            indices.push_back(v);
        }
        indptr.push_back(static_cast<int32_t>(data.size()));
        leaves.push_back(numeric_leaf(i, -1, -1));
    }
    DeviceArray<float> data_d(data), xbestsplit(f.xbestsplit);
    DeviceArray<int32_t> indices_d(indices), indptr_d(indptr), nodextr(leaves),
        labels(f.labels), nin(f.nin), treemap(f.treemap), nodestatus(f.nodestatus),
        bestvar(f.bestvar), nodeclass(f.nodeclass);
    int32_t noob = 0;
    ASSERT_EQ(rf::cuda::gpu_count_oob(nin.get() + t * f.n, f.n, nullptr, &noob), cudaSuccess);
    ASSERT_GT(noob, 0);
    DeviceArray<int32_t> noob_d(std::vector<int32_t>{noob});
    rf::cuda::SparseProximityImportanceTree p;
    p.matrix = rf::cuda::CudaSparseMatrixCSR{data_d.get(), indices_d.get(), indptr_d.get(), f.n,
                                             f.m, static_cast<int32_t>(data.size())};
    const rf::NodeArraysView forest{treemap.get(), nodestatus.get(), xbestsplit.get(),
                                    bestvar.get(), nodeclass.get(),  nullptr,
                                    nullptr,       f.M,              0};
    p.tree = rf::cuda::DescentTree{forest.tree(t), f.nodes};
    p.nodextr = nodextr.get();
    p.nin = nin.get() + t * f.n;
    p.labels = labels.get();
    p.n = f.n;
    p.p = f.m;
    p.step_cap = f.M;
    p.tree_index = t;
    const std::vector<float> zeros(f.n * f.m, 0.0f);
    for (const bool regression : {false, true}) {
        SCOPED_TRACE(regression ? "regression" : "classification");
        p.is_regression = regression;
        p.noob = noob;
        p.device_noob = nullptr;
        DeviceArray<float> all(zeros), one(zeros);
        ASSERT_EQ(rf::cuda::launch_proximity_importance_sparse_2d(p, all.get(), nullptr),
                  cudaSuccess);
        // The count read on the device in one of the two tasks.
        if (regression) p.device_noob = noob_d.get();
        for (int32_t v = 0; v < f.m; ++v)
            rf::cuda::launch(rf::cuda::gpu_proximity_importance_sparse_kernel, 2, 32, 0, nullptr, p,
                             v, one.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<float> got = one.to_host();
        EXPECT_EQ(got, all.to_host());
        int32_t moved = 0;
        for (int32_t i = 0; i < f.n; ++i) {
            const int32_t leaf = leaves[i];
            const bool counted = f.nin[t * f.n + i] == 0 &&
                                 (regression || f.nodeclass[leaf] == f.labels[i]);
            for (int32_t v = 0; v < f.m; ++v) {
                const int32_t r = rf::cuda::proximity_partner(i, v, t, f.n);
                const bool moves = counted && numeric_leaf(i, r, v) != leaf;
                moved += moves ? 1 : 0;
                ASSERT_EQ(got[i * f.m + v], moves ? 1.0f / static_cast<float>(noob) : 0.0f)
                    << i << " " << v;
            }
        }
        EXPECT_GT(moved, 0);
    }
    // A tree without OOB samples adds nothing.
    p.noob = 0;
    p.device_noob = nullptr;
    DeviceArray<float> none(zeros);
    rf::cuda::launch(rf::cuda::gpu_proximity_importance_sparse_kernel, 2, 32, 0, nullptr, p, 0,
                     none.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(none.to_host(), zeros);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-6f * (1.0f + std::fabs(want[k]))) << what << " " << k;
}

// Node values by the batch driver's rule, over each leaf's distinct in-bag
// samples: the target mean (weighted by in-bag count under case weights)
// and the mean in-bag count.
struct NodeValues {
    std::vector<float> means, mean_counts;
};
NodeValues driver_node_values(const Forest& f, int32_t t, bool casewise) {
    std::vector<double> sum(f.M), weight(f.M), counts(f.M), members(f.M);
    for (int32_t i = 0; i < f.n; ++i) {
        const int32_t c = f.nin[t * f.n + i], k = f.nodextr[t * f.n + i];
        if (c <= 0) continue;
        const double w = casewise ? c : 1.0;
        sum[k] += w * f.y[i];
        weight[k] += w;
        counts[k] += c;
        members[k] += 1;
    }
    NodeValues v{std::vector<float>(f.M), std::vector<float>(f.M)};
    for (int32_t k = 0; k < f.M; ++k) {
        if (members[k] == 0) continue;
        v.means[k] = static_cast<float>(sum[k] / weight[k]);
        v.mean_counts[k] = static_cast<float>(counts[k] / members[k]);
    }
    return v;
}

// A caller that gives gpu_varimp_tree no node values (regression means,
// node weights under case weights) gets the terms it would get with the
// batch driver's values; the values found on the device are the driver's
// in every thread order.
TEST_F(GpuImportance, TreeRouteFindsMissingNodeValuesOnTheDevice) {
    const Forest f;
    struct Case {
        bool regression, casewise;
    };
    for (const Case k : {Case{true, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::string(k.regression ? "regression" : "classification") +
                     (k.casewise ? ", case weights" : ""));
        case_weights = k.casewise;
        // The trees differ only in their bootstraps: under a sanitizer one.
        for (int32_t t = 0; t < kavtest::sized(f.T, 1); ++t) {
            const NodeValues want = driver_node_values(f, t, k.casewise);
            HostImportanceTree given = host_tree(f, t), missing = given;
            given.nodes.nodepred = want.means.data();
            given.nodes.tnodewt = want.mean_counts.data();
            if (k.regression) missing.nodes.nodepred = nullptr;
            if (k.casewise) missing.nodes.tnodewt = nullptr;
            Terms a{std::vector<float>(f.m), std::vector<float>(f.n), std::vector<float>(f.n * f.m)};
            Terms b = a;
            std::vector<float> sq(f.m);
            ASSERT_EQ(rf::cuda::gpu_varimp_tree(host_samples(f, t, k.regression), given,
                                                HostImportanceOut{a.qimp.data(), a.qimpm.data(),
                                                                  a.avimp.data(), sq.data(), true}),
                      cudaSuccess);
            ASSERT_EQ(rf::cuda::gpu_varimp_tree(host_samples(f, t, k.regression), missing,
                                                HostImportanceOut{b.qimp.data(), b.qimpm.data(),
                                                                  b.avimp.data(), sq.data(), true}),
                      cudaSuccess);
            expect_close(b.avimp, a.avimp, "avimp");
            expect_close(b.qimp, a.qimp, "qimp");
            expect_close(b.qimpm, a.qimpm, "qimpm");
            if (t == 0) EXPECT_NE(a.avimp, std::vector<float>(f.m, 0.0f));
        }
        // The values themselves, in two thread orders.
        DeviceArray<float> y(f.y), means(static_cast<size_t>(f.M)), counts(static_cast<size_t>(f.M));
        DeviceArray<int32_t> nin(f.nin), nodextr(f.nodextr), nodestatus(f.nodestatus);
        int32_t scale = 0;
        ASSERT_TRUE(rf::cuda::node_value_scale(f.y.data(), f.nin.data(), f.n, k.casewise, &scale));
        const rf::cuda::TreeNodeValueInput in{nin.get(), nodextr.get(), nodestatus.get(), y.get(),
                                              f.n, f.nodes, k.casewise};
        std::vector<float> first;
        for (const uint64_t schedule : {0ull, 9ull}) {
            use_thread_order(schedule);
            ASSERT_EQ(rf::cuda::compute_tree_node_values(in, scale, means.get(), counts.get(),
                                                         nullptr),
                      cudaSuccess);
            std::vector<float> got = means.to_host();
            const std::vector<float> got_counts = counts.to_host();
            got.resize(f.nodes);
            const NodeValues want = driver_node_values(f, 0, k.casewise);
            for (int32_t q = 0; q < f.nodes; ++q) {
                EXPECT_NEAR(got[q], want.means[q], 1e-6f * (1.0f + std::fabs(want.means[q]))) << q;
                EXPECT_EQ(got_counts[q], want.mean_counts[q]) << q;
            }
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << "schedule " << schedule;
        }
    }
}

// The regression batch with its arguments in a row gives what the batch
// step's batched route gives. It takes no category table, so a split on a
// variable of more than two categories sends every sample right, as the
// batched route does with a table of no left category.
TEST_F(GpuImportance, RegressionBatchEntryGivesTheBatchedRoute) {
    Forest f;
    std::fill(f.catgoleft.begin(), f.catgoleft.end(), 0);
    for (bool casewise : {false, true}) {
        SCOPED_TRACE(casewise ? "casewise" : "unweighted");
        case_weights = casewise;
        const Terms route = measure(f, Route::kBatched, true);
        std::vector<float> ypred(f.T * f.n);
        for (int32_t t = 0; t < f.T; ++t)
            for (int32_t i = 0; i < f.n; ++i)
                ypred[t * f.n + i] = f.nodepred[t * f.M + f.nodextr[t * f.n + i]];
        DeviceArray<float> x(f.x), y(f.y), yp(ypred), xbestsplit(f.xbestsplit),
            nodepred(f.nodepred), tnodewt(f.tnodewt), avimp(static_cast<size_t>(f.m)),
            qimp(static_cast<size_t>(f.n)), qimpm(static_cast<size_t>(f.n * f.m));
        DeviceArray<int32_t> cat(f.cat), nin(f.nin), nodextr(f.nodextr), treemap(f.treemap),
            nodestatus(f.nodestatus), bestvar(f.bestvar), counts(f.counts), seeds(f.seeds);
        ASSERT_EQ(rf::cuda::gpu_varimp_regression_batch(
                      f.T, f.n, f.m, f.M, x.get(), y.get(), yp.get(), nin.get(), nodextr.get(),
                      treemap.get(), nodestatus.get(), xbestsplit.get(), bestvar.get(),
                      nodepred.get(), counts.get(), cat.get(), f.maxcat, tnodewt.get(),
                      avimp.get(), qimp.get(), qimpm.get(), casewise ? 1 : 0, seeds.get(), 0,
                      nullptr),
                  cudaSuccess);
        expect_close(avimp.to_host(), route.avimp, "avimp");
        expect_close(qimp.to_host(), route.qimp, "qimp");
        expect_close(qimpm.to_host(), route.qimpm, "qimpm");
    }
}

// The forest's rows as a CSR matrix.
rf::SparseMatrixCSR csr_of(const Forest& f) {
    rf::SparseMatrixCSR host;
    host.n_rows = f.n;
    host.n_cols = f.m;
    host.indptr.push_back(0);
    for (int32_t i = 0; i < f.n; ++i) {
        for (int32_t v = 0; v < f.m; ++v) {
            if (f.x[i * f.m + v] == 0.0f) continue;
            host.indices.push_back(v);
            host.data.push_back(f.x[i * f.m + v]);
        }
        host.indptr.push_back(static_cast<int32_t>(host.data.size()));
    }
    host.nnz = static_cast<int32_t>(host.data.size());
    return host;
}

// The sparse regression form with its arguments in a row gives what the
// CSR route gives for the same tree and generator state, also when the
// route walks its split variables in chunks.
TEST_F(GpuImportance, SparseRegressionEntryGivesTheCsrRoute) {
    const Forest f;
    const int32_t t = 1;
    rf::cuda::DeviceCsrMatrix matrix;
    ASSERT_EQ(matrix.upload(csr_of(f), nullptr), cudaSuccess);
    DeviceArray<float> y(f.y), xbestsplit(f.xbestsplit), nodepred(f.nodepred), tnodewt(f.tnodewt);
    DeviceArray<int32_t> nin(f.nin), nodextr(f.nodextr), treemap(f.treemap),
        nodestatus(f.nodestatus), bestvar(f.bestvar);
    const size_t b = static_cast<size_t>(t) * f.M;
    for (bool casewise : {false, true}) {
        SCOPED_TRACE(casewise ? "casewise" : "unweighted");
        std::vector<float> out[2][3];
        for (int route = 0; route < 2; ++route) {
            rf::cuda::CurandStates states(1, 77);
            DeviceArray<float> avimp(std::vector<float>(f.m, 0.0f)),
                qimp(std::vector<float>(f.n, 0.0f)), qimpm(std::vector<float>(f.n * f.m, 0.0f));
            if (route == 0) {
                rf::cuda::SparseImportanceTree tree;
                tree.matrix = matrix.view();
                tree.tree = rf::cuda::DescentTree{
                    rf::NodeArraysView{treemap.get() + 2 * b, nodestatus.get() + b,
                                       xbestsplit.get() + b, bestvar.get() + b},
                    f.nodes};
                tree.n = f.n;
                tree.p = f.m;
                tree.max_depth = f.M;
                tree.y = y.get();
                tree.nin = nin.get() + t * f.n;
                tree.nodextr = nodextr.get() + t * f.n;
                tree.tree.nodes.nodepred = nodepred.get() + b;
                tree.tree.nodes.tnodewt = casewise ? tnodewt.get() + b : nullptr;
                tree.regression = true;
                tree.use_casewise = casewise;
                tree.local = true;
                tree.states = states.states();
                // Partners for one split variable at a time: the walks in chunks.
                rf::cuda::SparseImportanceScratch scratch;
                ASSERT_EQ(scratch.reserve(f.n, f.m, f.nodes, f.n), cudaSuccess);
                ASSERT_EQ(rf::cuda::launch_varimp_sparse_tree(tree, avimp.get(), qimp.get(),
                                                              qimpm.get(), scratch, nullptr),
                          cudaSuccess);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            } else {
                ASSERT_EQ(rf::cuda::gpu_varimp_sparse_tree_regression(
                              matrix.view(), nullptr, y.get(), nin.get() + t * f.n,
                              nodextr.get() + t * f.n, treemap.get() + 2 * b,
                              nodestatus.get() + b, xbestsplit.get() + b, bestvar.get() + b,
                              nodepred.get() + b, tnodewt.get() + b, f.n, f.m, f.nodes, f.M,
                              casewise, 1, avimp.get(), qimp.get(), qimpm.get(),
                              states.states(), nullptr),
                          0);
            }
            out[route][0] = avimp.to_host();
            out[route][1] = qimp.to_host();
            out[route][2] = qimpm.to_host();
        }
        EXPECT_GT(out[1][0][0], 0.0f);
        expect_close(out[1][0], out[0][0], "avimp");
        expect_close(out[1][1], out[0][1], "qimp");
        expect_close(out[1][2], out[0][2], "qimpm");
    }
    EXPECT_EQ(rf::cuda::gpu_varimp_sparse_tree_regression(
                  matrix.view(), nullptr, y.get(), nin.get(), nodextr.get(), treemap.get(),
                  nodestatus.get(), xbestsplit.get(), bestvar.get(), nodepred.get(), nullptr,
                  f.n, f.m, f.nodes, f.M, false, 1, nullptr, nullptr, nullptr, nullptr, nullptr),
              static_cast<int32_t>(cudaErrorInvalidValue));
}

// Destroying or freeing a context gives back every buffer the context holds;
// a null context is allowed.
TEST_F(GpuImportance, DestroyingAContextFreesItsBuffers) {
    const Forest f;
    rf::cuda::destroy_local_importance_context(nullptr);
    rf::cuda::free_local_importance_context(nullptr);
    for (bool destroy : {true, false}) {
        auto ctx = rf::cuda::create_local_importance_context(f.n, f.m, f.M, f.maxcat, f.n, 2,
                                                             f.m, 256);
        ASSERT_NE(ctx, nullptr);
#if defined(KAV_STANDIN)
        EXPECT_GT(kav_standin::live_allocations(), 0u);
#endif
        if (destroy)
            rf::cuda::destroy_local_importance_context(std::move(ctx));
        else
            rf::cuda::free_local_importance_context(std::move(ctx));
#if defined(KAV_STANDIN)
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
#endif
    }
}

// Every route draws tree t's shuffle of variable m from the tree's own seed
// and index alone: measured tree by tree (each tree alone, with or without a
// context) they give the batched route's terms, whatever the batch around
// the tree. (Case weights are off: there the routes weigh a permuted vote
// by different nodes on purpose.)
TEST_F(GpuImportance, PerTreeRoutesDrawTheBatchedShuffles) {
    const Forest f;
    for (bool regression : {false, true}) {
        SCOPED_TRACE(regression ? "regression" : "classification");
        const Terms batched = measure(f, Route::kBatched, regression);
        EXPECT_GT(batched.avimp[0], 0.05f);
        for (Route route : {Route::kContext, Route::kNoContext}) {
            SCOPED_TRACE(route == Route::kContext ? "context" : "no context");
            const Terms tree_by_tree = measure(f, route, regression);
            expect_close(tree_by_tree.avimp, batched.avimp, "avimp");
            expect_close(tree_by_tree.qimp, batched.qimp, "qimp");
            expect_close(tree_by_tree.qimpm, batched.qimpm, "qimpm");
        }
    }
}

// A fit's batch size follows the card's memory: cut into batches of any
// sizes, the forest's sums keep the bits of one batch (every sink cell adds
// its trees in forest order), classification and regression, with and
// without case weights. Under a sanitizer (the race check runs it as its
// dense importance case) one cut of case-weighted classes.
TEST_F(GpuImportance, BatchSizesKeepTheSumsBits) {
    const Forest f;
    const std::vector<std::vector<int32_t>> cuts =
        kavtest::kSanitizerBuild ? std::vector<std::vector<int32_t>>{{1, 2}}
                                 : std::vector<std::vector<int32_t>>{{1, 2}, {2, 1}, {1, 1, 1}};
    for (bool regression : {false, true}) {
        for (bool casewise : {false, true}) {
            if (kavtest::kSanitizerBuild && (regression || !casewise)) continue;
            SCOPED_TRACE(std::string(regression ? "regression" : "classification") +
                         (casewise ? ", casewise" : ""));
            case_weights = casewise;
            const Terms whole = measure(f, Route::kBatched, regression);
            for (const std::vector<int32_t>& batches : cuts) {
                const Terms cut = measure(f, Route::kBatched, regression, batches);
                EXPECT_EQ(cut.avimp, whole.avimp);
                EXPECT_EQ(cut.qimp, whole.qimp);
                EXPECT_EQ(cut.qimpm, whole.qimpm);
            }
        }
    }
}

// One tree measured with its seed and index: the same pair gives the same
// terms to the bit, another seed or another index other shuffles (so the
// next tree of a forest, seed and index one up, compares its samples with
// other partners); so does another seed for the batched route.
TEST_F(GpuImportance, EachTreeShufflesFromItsOwnSeed) {
    Forest f;
    auto ctx = rf::cuda::create_local_importance_context(f.n, f.m, f.M, f.maxcat, f.n, 2, f.m, 256);
    ASSERT_NE(ctx, nullptr);
    const auto local_terms = [&](int32_t seed, int32_t index) {
        std::vector<float> q(f.n), qm(f.n * f.m), a(f.m), sq(f.m);
        HostImportanceTree tree = host_tree(f, 0);
        tree.seed = seed;
        tree.index = index;
        EXPECT_EQ(rf::cuda::gpu_varimp_tree_with_context(*ctx, host_samples(f, 0, false), tree,
                                                         HostImportanceOut{q.data(), qm.data(),
                                                                           a.data(), sq.data(),
                                                                           true}),
                  cudaSuccess);
        return qm;
    };
    const std::vector<float> own = local_terms(777, 0);
    EXPECT_EQ(local_terms(777, 0), own);
    EXPECT_NE(local_terms(778, 0), own);
    EXPECT_NE(local_terms(777, 1), own);
    EXPECT_NE(local_terms(778, 1), own);

    const Terms before = measure(f, Route::kBatched, false);
    for (int32_t& seed : f.seeds) seed += 1000;
    const Terms after = measure(f, Route::kBatched, false);
    EXPECT_NE(after.qimpm, before.qimpm);
    EXPECT_NE(after.avimp[0], before.avimp[0]);
}

// The CSR route draws a tree's shuffles from the tree's generator as the
// CSR trainer starts it (its seed, subsequence its index), the dense routes
// from the seed and index themselves: on the same tree, read as numbers,
// the two give the same terms.
TEST_F(GpuImportance, CsrAndDenseRoutesDrawTheSameShuffles) {
    Forest f;
    std::fill(f.cat.begin(), f.cat.end(), 1);  // the CSR walks read no categories
    const int32_t t = 1, seed = 77, index = 2;
    rf::cuda::DeviceCsrMatrix matrix;
    ASSERT_EQ(matrix.upload(csr_of(f), nullptr), cudaSuccess);
    DeviceArray<int32_t> labels(f.labels), nin(f.nin), nodextr(f.nodextr), treemap(f.treemap),
        nodestatus(f.nodestatus), bestvar(f.bestvar), nodeclass(f.nodeclass);
    DeviceArray<float> y(f.y), xbestsplit(f.xbestsplit), nodepred(f.nodepred);
    const size_t b = static_cast<size_t>(t) * f.M;
    for (bool regression : {false, true}) {
        SCOPED_TRACE(regression ? "regression" : "classification");
        // Generator i: seed 77, subsequence i (the index of a tree).
        rf::cuda::CurandStates states(index + 1, seed);
        DeviceArray<float> avimp(std::vector<float>(f.m, 0.0f)),
            qimp(std::vector<float>(f.n, 0.0f)), qimpm(std::vector<float>(f.n * f.m, 0.0f));
        rf::cuda::SparseImportanceTree tree;
        tree.matrix = matrix.view();
        tree.tree = rf::cuda::DescentTree{
            rf::NodeArraysView{treemap.get() + 2 * b, nodestatus.get() + b, xbestsplit.get() + b,
                               bestvar.get() + b, nodeclass.get() + b},
            f.nodes};
        tree.tree.nodes.nodepred = nodepred.get() + b;
        tree.n = f.n;
        tree.p = f.m;
        tree.max_depth = f.M;
        tree.labels = labels.get();
        tree.y = y.get();
        tree.nin = nin.get() + t * f.n;
        tree.nodextr = nodextr.get() + t * f.n;
        tree.regression = regression;
        tree.local = true;
        tree.states = states.states();
        tree.tree_index = index;
        ASSERT_EQ(rf::cuda::gpu_varimp_sparse_tree(tree, avimp.get(), qimp.get(), qimpm.get(),
                                                   nullptr),
                  cudaSuccess);

        HostImportanceTree dense_tree = host_tree(f, t);
        dense_tree.nodes.catgoleft = nullptr;
        dense_tree.seed = seed;
        dense_tree.index = index;
        std::vector<float> q(f.n), qm(f.n * f.m), a(f.m), sq(f.m);
        ASSERT_EQ(rf::cuda::gpu_varimp_tree(host_samples(f, t, regression), dense_tree,
                                            HostImportanceOut{q.data(), qm.data(), a.data(),
                                                              sq.data(), true}),
                  cudaSuccess);
        EXPECT_GT(a[0], 0.0f);
        expect_close(avimp.to_host(), a, "avimp");
        expect_close(qimp.to_host(), q, "qimp");
        expect_close(qimpm.to_host(), qm, "qimpm");
    }
}

// The squared error of a prediction of 0 against a target of variance 1 at
// OOB position k: terms from a hash of k, so 20 million take no memory.
KAV_HOST_DEVICE inline float noise_square(int32_t k) {
    uint32_t h = static_cast<uint32_t>(k) * 0x9E3779B1u + 0x7F4A7C15u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // Uniform on (-sqrt 3, sqrt 3): variance 1.
    const float d = (static_cast<float>(h >> 8) * (1.0f / 16777216.0f) - 0.5f) * 3.4641016f;
    return d * d;
}

__global__ void ordered_noise_sum_kernel(int32_t count, double* total) {
    KAV_DYNAMIC_SHARED(double, partial);
    const double sum =
        rf::cuda::varimp_ordered_sum(count, partial, [](int32_t k) { return noise_square(k); });
    if (threadIdx.x == 0) *total = sum;
}

// A tree's sum over 20 million OOB positions (a fit of 54 million rows,
// too slow for a test) holds every term, at each block width the sums run
// on, to the same bits. Float lanes of 78,000 terms each missed it by
// parts in a million.
TEST_F(GpuImportance, OrderedSumHoldsEveryTermOfTwentyMillion) {
    constexpr int32_t kTerms = 20000000;
    long double exact = 0.0L;
    for (int32_t k = 0; k < kTerms; ++k) exact += noise_square(k);
    DeviceArray<double> total(1);
    std::vector<double> sums;
    for (const int32_t threads : {rf::cuda::kVarimpSumThreads, 256}) {
        rf::cuda::launch(ordered_noise_sum_kernel, 1u, threads, threads * sizeof(double), nullptr,
                         kTerms, total.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        sums.push_back(total.to_host()[0]);
        EXPECT_NEAR(sums.back() / static_cast<double>(exact), 1.0, 1e-10) << threads << " threads";
    }
    EXPECT_EQ(sums[0], sums[1]);
}

}  // namespace

namespace {

// The CSR proximity-importance grid at the sizes a real fit would need
// gigabytes for: 2^20 hashed features and more once had 65,536 tiles on y,
// past the grid's limit. Every (sample, feature) cell must still have a
// thread: features by the x extent, samples by y and the threads' steps.
TEST(ProximityImportanceGrid, StaysWithinTheGridAndCoversEveryCell) {
    constexpr int64_t kTile = 16, kMostRows = 65535;
    struct Case {
        int32_t n, p;
    };
    for (const Case k : {Case{3, 1048560}, Case{3, 1048561}, Case{5, 1 << 24},
                         Case{1048561, 7}, Case{2000000, 1048561}, Case{1, 1}}) {
        const dim3 g = rf::cuda::proximity_importance_sparse_grid(k.n, k.p);
        const std::string what = std::to_string(k.n) + " x " + std::to_string(k.p);
        EXPECT_LE(g.y, kMostRows) << what;
        EXPECT_GE(g.y, 1u) << what;
        EXPECT_EQ(g.z, 1u) << what;
        EXPECT_GE(int64_t{g.x} * kTile, k.p) << what;
        EXPECT_LT((int64_t{g.x} - 1) * kTile, k.p) << what;
        // Rows of tiles beyond g.y are reached by stepping, none left idle.
        EXPECT_EQ(int64_t{g.y}, std::min((k.n + kTile - 1) / kTile, kMostRows)) << what;
    }
}

}  // namespace
