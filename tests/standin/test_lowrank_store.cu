// The low-rank proximity store: accuracy on known matrices, its update
// routes, the batch step of a fit, MDS from its factors and the services.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cuda/lowrank/lowrank_batch_step.hpp"
#include "cuda/lowrank/lowrank_device_state.cuh"
#include "cuda/lowrank/lowrank_quantization.cuh"
#include "cuda/lowrank/symmetric_matvec.cuh"
#include "cuda/lowrank/tree_pair_tables.cuh"
#include "cuda/lowrank/tree_proximity_triangles.cuh"
#include "device_array.hpp"
#include "../cpp/fit_fixtures.hpp"
#include "gpu_services.hpp"
#include "lowrank_fixtures.hpp"
#include "proximity.hpp"
#include "run_options.hpp"
#include "sanitizer_sizes.hpp"
#include "standin_fixture.hpp"

namespace {

using rf::cuda::LowRankProximity;
using namespace lowrank_fix;

// Keeps run_options as the test found them (the fixtures' fits change it);
// the batch step reads options_.
class LowRankStore : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        saved_ = rf::run_options;
        options_.use_gpu = true;
        options_.use_rfgap = false;
        options_.use_casewise = false;
        options_.n_real_samples = 0;
        rf::cuda::lowrank_batch_state() = rf::cuda::LowRankBatchState();
    }
    void TearDown() override {
        rf::run_options = saved_;
        DeviceTest::TearDown();
    }
    rf::RunOptions saved_;
    rf::GpuStepOptions options_;
};

// A PSD matrix of rank 5 plus small symmetric noise.
std::vector<double> low_rank_plus_noise(int n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> u(static_cast<size_t>(n) * 5);
    for (double& v : u) v = z(g);
    std::vector<double> m(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = i; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < 5; ++k) s += u[i * 5 + k] * u[j * 5 + k] * (5 - k);
            s += 0.05 * z(g);
            m[static_cast<size_t>(i) * n + j] = s;
            m[static_cast<size_t>(j) * n + i] = s;
        }
    }
    return m;
}

std::vector<uint16_t> packed_half(const std::vector<double>& m, int n) {
    std::vector<uint16_t> t(static_cast<size_t>(n) * (n + 1) / 2);
    for (int r = 0; r < n; ++r)
        for (int c = r; c < n; ++c)
            t[rf::cuda::triangle_index(r, c, n)] =
                rf::cuda::float_to_half_bits(static_cast<float>(m[static_cast<size_t>(r) * n + c]));
    return t;
}

TEST_F(LowRankStore, DenseMatrixWithinTheBestRankErrorBound) {
    const int n = 120;
    const std::vector<double> m = low_rank_plus_noise(n, 1);
    for (const int rank : {3, 8}) {
        LowRankProximity store(n, rank, 0, 2 * rank, 30);
        ASSERT_TRUE(store.is_ready());
        store.add_dense_matrix(m.data(), n);
        const Factors f = factors_of(store);
        EXPECT_EQ(f.rank, rank);
        EXPECT_LE(relative_error(f, m, n), 1.25 * best_psd_error(m, n, rank) + 0.01) << rank;
    }
}

TEST_F(LowRankStore, AllZeroUpdateLeavesRankZero) {
    const int n = 40;
    LowRankProximity store(n, 5, 1, 10, 30);
    const std::vector<double> zero(static_cast<size_t>(n) * n, 0.0);
    store.add_dense_matrix(zero.data(), n);
    EXPECT_TRUE(store.finalize(1, true));
    EXPECT_EQ(store.get_rank(), 0);
    double* a = nullptr;
    double* b = nullptr;
    int32_t rank = -1;
    EXPECT_FALSE(rf::cuda::lowrank_export_factors(&store, a, b, rank, n));
    EXPECT_TRUE(store.mds_from_factors(2).empty());
}

TEST_F(LowRankStore, HostAndDeviceTrianglesAndLowerTriangleGiveTheSameFactors) {
    const int n = 90;
    std::vector<double> m = low_rank_plus_noise(n, 2);
    const std::vector<uint16_t> tri = packed_half(m, n);
    LowRankProximity from_host(n, 6, 0, 12, 30), from_device(n, 6, 0, 12, 30),
        from_dense(n, 6, 0, 12, 30);
    ASSERT_TRUE(from_host.add_upper_triangle_fp16(tri.data(), n));
    const DeviceArray<uint16_t> tri_d(tri);
    ASSERT_TRUE(from_device.add_upper_triangle_fp16(tri_d.get(), n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j) m[static_cast<size_t>(i) * n + j] = 1e3 * (i + j);  // never read
    from_dense.add_dense_matrix(m.data(), n);
    const Factors a = factors_of(from_host);
    EXPECT_EQ(factors_of(from_device).a, a.a);
    EXPECT_EQ(factors_of(from_dense).a, a.a);
    EXPECT_FALSE(from_host.add_upper_triangle_fp16(tri.data(), n - 1)) << "another side";
}

// A CPU forest on iris supplies real trees (RF-GAP keeps each tree's in-bag
// counts and terminal nodes).
struct IrisTrees {
    int n = 0, maxnode = 0, ntree = 0;
    std::vector<int32_t> nodestatus, node_counts, nodextr, nin;
    std::vector<Tree> trees;
};

IrisTrees forest_trees(const fitfix::Table& iris, int ntree) {
    rf::RandomForestConfig c = fitfix::config_for(iris, rf::TaskType::CLASSIFICATION, ntree);
    c.compute_proximity = true;
    c.use_rfgap = true;
    c.compute_importance = false;
    rf::RandomForest f(c);
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    IrisTrees t;
    t.n = iris.n;
    t.maxnode = f.config_.maxnode;
    t.ntree = ntree;
    t.nodestatus = f.nodestatus_;
    t.node_counts = f.tree_node_counts_;
    for (int k = 0; k < ntree; ++k) {
        t.nodextr.insert(t.nodextr.end(), f.rfgap_nodextr_[k].begin(), f.rfgap_nodextr_[k].end());
        t.nin.insert(t.nin.end(), f.rfgap_nin_[k].begin(), f.rfgap_nin_[k].end());
        Tree tree;
        tree.nodestatus.assign(f.nodestatus_.begin() + static_cast<size_t>(k) * t.maxnode,
                               f.nodestatus_.begin() + static_cast<size_t>(k) * t.maxnode +
                                   f.tree_node_counts_[k]);
        tree.nodextr = f.rfgap_nodextr_[k];
        tree.nin = f.rfgap_nin_[k];
        t.trees.push_back(tree);
    }
    return t;
}

IrisTrees iris_trees(int ntree) { return forest_trees(fitfix::iris(), ntree); }

rf::cuda::LowRankBatch batch_of(const IrisTrees& t, int first, int count,
                                LowRankProximity** slot) {
    rf::cuda::LowRankBatch b;
    b.trees = count;
    b.nsample = t.n;
    b.maxnode = t.maxnode;
    b.nodestatus = t.nodestatus.data() + static_cast<size_t>(first) * t.maxnode;
    b.node_counts = t.node_counts.data() + first;
    b.nodextr = t.nodextr.data() + static_cast<size_t>(first) * t.n;
    b.nin = t.nin.data() + static_cast<size_t>(first) * t.n;
    b.lowrank_out = slot;
    return b;
}

TEST_F(LowRankStore, BatchStepMatchesTheTreesProximityAtEveryLevel) {
    const IrisTrees t = iris_trees(30);
    std::vector<double> g(static_cast<size_t>(t.n) * t.n, 0.0);
    for (const Tree& tree : t.trees) add_pairs(g, tree, t.n);
    const double best = best_psd_error(g, t.n, 32);
    // The store keeps the leading positive eigenpairs only: the trees' sum
    // need not have 32 of them (past its last one the solver's eigenvalues
    // are round-off, some 1e-16 of the largest).
    const std::vector<double> w = eigenvalues(g, t.n);
    int positive = 0;
    while (positive < 32 && w[t.n - 1 - positive] > 1e-12 * w[t.n - 1]) ++positive;
    const double extra[] = {0.0, 0.005, 0.03, 0.15};
    options_.rank = 32;
    for (const int level : {0, 1, 2, 3}) {
        options_.quant_mode = level;
        LowRankProximity* slot = nullptr;
        rf::cuda::lowrank_accumulate_batch(batch_of(t, 0, 10, &slot), options_);
        LowRankProximity* first = slot;
        ASSERT_NE(first, nullptr);
        rf::cuda::lowrank_accumulate_batch(batch_of(t, 10, 20, &slot), options_);
        std::unique_ptr<LowRankProximity> owner(slot);
        EXPECT_EQ(slot, first) << "the second batch adds to the first batch's store";
        EXPECT_EQ(rf::cuda::lowrank_batch_state().tree_count, 30);
        EXPECT_EQ(slot->num_updates(), 30);
        const Factors f = factors_of(*slot);
        EXPECT_EQ(f.rank, positive);
        EXPECT_LE(relative_error(f, g, t.n), 1.25 * best + 0.01 + extra[level]) << level;
        // A new fit starts a new store.
        LowRankProximity* next = nullptr;
        rf::cuda::lowrank_accumulate_batch(batch_of(t, 0, 1, &next), options_);
        std::unique_ptr<LowRankProximity> next_owner(next);
        EXPECT_NE(next, nullptr);
        EXPECT_EQ(rf::cuda::lowrank_batch_state().tree_count, 1);
    }
}

// Relative Frobenius distance of two factors' products, against G.
double factor_distance(const Factors& a, const Factors& b, const std::vector<double>& g, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double pa = 0, pb = 0;
            for (int k = 0; k < a.rank; ++k) pa += a.a[k * n + i] * a.a[k * n + j];
            for (int k = 0; k < b.rank; ++k) pb += b.a[k * n + i] * b.a[k * n + j];
            s += (pa - pb) * (pa - pb);
        }
    }
    return std::sqrt(s) / frobenius(g);
}

// 500 samples of two overlapping blobs, fed in two batches: at rank
// 16 the store keeps every positive leading eigenpair of the trees' sum (up to
// 16) and comes within 1.25x of its best positive semi-definite rank-16
// error; the coded factors stay within their coding error of FP32's.
TEST_F(LowRankStore, RankSixteenOfFiveHundredSamplesIsNearTheBestApproximation) {
    const fitfix::Table data = fitfix::two_blobs(250, 10, 1.0f, 7);
    const int rank = 16;
    const double coding[] = {0.0, 0.005, 0.03, 0.15};
    options_.rank = rank;
    for (const int ntree : {kavtest::sized(60, 20), kavtest::sized(300, 60)}) {
        const IrisTrees t = forest_trees(data, ntree);
        std::vector<double> g(static_cast<size_t>(t.n) * t.n, 0.0);
        for (const Tree& tree : t.trees) add_pairs(g, tree, t.n);
        const std::vector<double> w = eigenvalues(g, t.n);
        int positive = 0;
        while (positive < rank && w[t.n - 1 - positive] > 0) ++positive;
        const double best = best_psd_error(g, t.n, rank);
        Factors fp32;
        for (const int level : {0, 1, 2, 3}) {
            options_.quant_mode = level;
            LowRankProximity* slot = nullptr;
            rf::cuda::lowrank_accumulate_batch(batch_of(t, 0, ntree / 2, &slot), options_);
            rf::cuda::lowrank_accumulate_batch(batch_of(t, ntree / 2, ntree - ntree / 2, &slot),
                                               options_);
            std::unique_ptr<LowRankProximity> owner(slot);
            ASSERT_NE(slot, nullptr);
            const Factors f = factors_of(*slot);
            EXPECT_EQ(f.rank, std::min(positive, t.n)) << ntree << " trees, level " << level;
            const double error = relative_error(f, g, t.n);
            if (level == 0) {
                fp32 = f;
                EXPECT_LE(error, 1.25 * best) << ntree << " trees";
            } else {
                EXPECT_LE(factor_distance(f, fp32, g, t.n), coding[level])
                    << ntree << " trees, level " << level;
                EXPECT_LE(error, 1.25 * best + coding[level]) << ntree << " trees, level " << level;
            }
        }
    }
}

// Trees cutting a line of rows into stretches: past their sum's first
// positive eigenvalues come many negative ones larger than the 16th
// positive, which magnitude alone would rank first. At every coding level
// the store keeps the 16 leading positive eigenpairs and comes near G's best
// positive semi-definite rank-16 approximation: with every tree kept for the
// subspace iteration, and past a host budget that holds the first 20 of 60
// (the store then sketches the rest in one pass).
TEST_F(LowRankStore, IndefiniteSumKeepsTheAlgebraicallyLeadingEigenpairs) {
    const int n = 300;
    const int rank = 16;
    std::vector<Tree> trees;
    std::vector<double> g(static_cast<size_t>(n) * n, 0.0);
    size_t first_bytes = 0;
    for (int k = 0; k < 60; ++k) {
        trees.push_back(interval_tree(n, 8, 100 + k));
        add_pairs(g, trees.back(), n);
        if (k < 20) {
            rf::cuda::TreeProximityInput in;
            in.nodestatus = trees.back().nodestatus.data();
            in.node_count = static_cast<int32_t>(trees.back().nodestatus.size());
            in.nodextr = trees.back().nodextr.data();
            in.nin = trees.back().nin.data();
            in.n = n;
            first_bytes += rf::cuda::tree_pairs(in, n, false).bytes();
        }
    }
    const std::vector<double> w = eigenvalues(g, n);
    ASSERT_GT(w[n - 1 - rank], 0.0) << "more positive eigenvalues than the rank";
    int outranking = 0;
    while (-w[outranking] > w[n - rank]) ++outranking;
    ASSERT_GT(outranking, rank + 10) << "negative eigenvalues fill the store's basis";
    const double best = best_psd_error(g, n, rank);
    const double bound[] = {1.25, 1.25, 1.25, 1.4};
    for (const size_t budget : {size_t{0}, first_bytes}) {
        rf::cuda::set_low_rank_replay_budget(budget);
        for (const int level : {0, 1, 2, 3}) {
            // The one-pass route codes the factors as the other does: two levels.
            if (budget > 0 && (level == 1 || level == 2)) continue;
            SCOPED_TRACE("level " + std::to_string(level) +
                         (budget > 0 ? ", 20 trees kept" : ", every tree kept"));
            LowRankProximity store(n, rank, level, 2 * rank, 30);
            for (const Tree& t : trees) {
                rf::cuda::TreeProximityInput in;
                in.nodestatus = t.nodestatus.data();
                in.node_count = static_cast<int32_t>(t.nodestatus.size());
                in.nodextr = t.nodextr.data();
                in.nin = t.nin.data();
                in.n = n;
                ASSERT_TRUE(store.add_tree(in));
            }
            ASSERT_TRUE(store.finalize(static_cast<int32_t>(trees.size()), true));
            const Factors f = factors_of(store);
            EXPECT_EQ(f.rank, rank);
            EXPECT_LE(relative_error(f, g, n), bound[level] * best);
        }
    }
    rf::cuda::set_low_rank_replay_budget(0);
}

TEST_F(LowRankStore, UnsupervisedStoreCoversTheRealRowsOnly) {
    const IrisTrees t = iris_trees(6);
    options_.n_real_samples = 100;
    options_.rank = 10;
    options_.quant_mode = 0;
    std::vector<double> g(100 * 100, 0.0);
    for (const Tree& tree : t.trees) add_pairs(g, tree, 100);
    LowRankProximity* slot = nullptr;
    rf::cuda::lowrank_accumulate_batch(batch_of(t, 0, 6, &slot), options_);
    std::unique_ptr<LowRankProximity> owner(slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->n(), 100);
    EXPECT_LE(relative_error(factors_of(*slot), g, 100), 1.25 * best_psd_error(g, 100, 10) + 0.01);
}

// The public products give the store's row sums: the same terms in the same
// order as the host's fma loop, for FP16 and double triangles alike.
TEST_F(LowRankStore, SymmetricProductsMatchTheRowSumOfTheStore) {
    const int n = 70;
    const std::vector<double> m = low_rank_plus_noise(n, 6);
    const std::vector<uint16_t> half = packed_half(m, n);
    std::vector<double> packed(half.size());
    for (size_t e = 0; e < half.size(); ++e) {
        packed[e] = static_cast<double>(__half2float(*reinterpret_cast<const __half*>(&half[e])));
    }
    std::vector<double> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x[i] = std::sin(0.37 * i) - 0.2;
    std::vector<double> expected(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            const int lo = std::min(i, j), hi = std::max(i, j);
            sum = std::fma(packed[rf::cuda::triangle_index(lo, hi, n)], x[j], sum);
        }
        expected[i] = sum;
    }
    const DeviceArray<uint16_t> half_d(half);
    const DeviceArray<double> packed_d(packed), x_d(x);
    DeviceArray<double> y_half(static_cast<size_t>(n)), y_double(static_cast<size_t>(n));
    rf::cuda::launch_symmetric_matvec_fp16(reinterpret_cast<const __half*>(half_d.get()),
                                           x_d.get(), y_half.get(), n);
    EXPECT_EQ(rf::cuda::launch_symmetric_matvec(packed_d.get(), x_d.get(), y_double.get(), n), 0);
    EXPECT_EQ(y_half.to_host(), expected);
    EXPECT_EQ(y_double.to_host(), expected);
    // Host triangles and empty sizes leave y alone; missing pointers are an error.
    const std::vector<double> before = y_half.to_host();
    rf::cuda::launch_symmetric_matvec_fp16(reinterpret_cast<const __half*>(half.data()),
                                           x_d.get(), y_half.get(), n);
    EXPECT_EQ(y_half.to_host(), before);
    EXPECT_EQ(rf::cuda::launch_symmetric_matvec(packed_d.get(), x_d.get(), y_double.get(), 0), 0);
    EXPECT_NE(rf::cuda::launch_symmetric_matvec(nullptr, x_d.get(), y_double.get(), n), 0);
}

// The batch sizing's figure is enough device memory for a tree-fed store to
// draw and code its factors.
TEST_F(LowRankStore, DeviceBytesAreEnoughForTheStore) {
    EXPECT_EQ(rf::cuda::lowrank_store_device_bytes(0, 16), 0);
    EXPECT_LT(rf::cuda::lowrank_store_device_bytes(20000, 8),
              rf::cuda::lowrank_store_device_bytes(20000, 32));
    EXPECT_EQ(rf::cuda::lowrank_store_device_bytes(20000, 0),
              rf::cuda::lowrank_store_device_bytes(20000, 141)) << "the automatic rank";
#if defined(KAV_STANDIN)
    const int n = 20000;
    const int64_t bytes = rf::cuda::lowrank_store_device_bytes(n, 8);
    kav_standin::Controls c = with_device();
    c.free_mb = static_cast<uint64_t>((bytes >> 20) + 1);
    kav_standin::set_controls(c);
    LowRankProximity store(n, 8, 1, 16, 2);
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const Tree tree = random_tree(n, 1500, seed);
        rf::cuda::TreeProximityInput in;
        in.nodestatus = tree.nodestatus.data();
        in.node_count = static_cast<int32_t>(tree.nodestatus.size());
        in.nodextr = tree.nodextr.data();
        in.nin = tree.nin.data();
        in.n = n;
        ASSERT_TRUE(store.add_tree(in)) << seed;
    }
    ASSERT_TRUE(store.finalize(4, true)) << bytes << " bytes";
    EXPECT_EQ(store.get_rank(), 8);
#endif
}

// The leaf route keeps its trees; an all-zero triangle turns it into a
// one-pass sketch of the same trees, which must be the triangle route's.
TEST_F(LowRankStore, LeafTablesGiveTheTriangleRouteFactors) {
    const int n = 600;
    LowRankProximity by_triangle(n, 6, 0, 12, 30), by_leaves(n, 6, 0, 12, 30);
    DeviceArray<uint16_t> triangle(static_cast<size_t>(n) * (n + 1) / 2);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const Tree tree = random_tree(n, 45, seed);
        ASSERT_EQ(rf::cuda::fill_fp16_triangle(tree.nodestatus.data(),
                                                static_cast<int32_t>(tree.nodestatus.size()),
                                                tree.nodextr.data(), tree.nin.data(), n, n, false,
                                                reinterpret_cast<__half*>(triangle.get())),
                  cudaSuccess);
        ASSERT_TRUE(by_triangle.add_upper_triangle_fp16(triangle.get(), n));
        rf::cuda::TreeProximityInput in;
        in.nodestatus = tree.nodestatus.data();
        in.node_count = static_cast<int32_t>(tree.nodestatus.size());
        in.nodextr = tree.nodextr.data();
        in.nin = tree.nin.data();
        in.n = n;
        ASSERT_TRUE(by_leaves.add_tree(in));
    }
    const std::vector<uint16_t> zeros(static_cast<size_t>(n) * (n + 1) / 2, 0);
    ASSERT_TRUE(by_leaves.add_upper_triangle_fp16(zeros.data(), n));
    const Factors a = factors_of(by_triangle);
    const Factors b = factors_of(by_leaves);
    ASSERT_EQ(a.rank, 6);
    ASSERT_EQ(b.rank, 6);
    double worst = 0, scale = 0;
    for (int i = 0; i < n; i += 7) {
        for (int j = 0; j < n; j += 5) {
            double pa = 0, pb = 0;
            for (int k = 0; k < 6; ++k) {
                pa += a.a[k * n + i] * a.a[k * n + j];
                pb += b.a[k * n + i] * b.a[k * n + j];
            }
            worst = std::max(worst, std::fabs(pa - pb));
            scale = std::max(scale, std::fabs(pa));
        }
    }
    EXPECT_LE(worst, 1e-9 * scale);
}

// 20 trees over 50,000 samples with device memory capped far below the
// n x n bytes a full matrix would need.
TEST_F(LowRankStore, LeafTablesScaleWithoutSquareMemory) {
    const int n = 50000;
#if defined(KAV_STANDIN)
    kav_standin::Controls c = with_device();
    c.free_mb = 400;  // n^2 bytes are about 2,400 MB
    kav_standin::set_controls(c);
#endif
    // Two iterations: random trees have a flat spectrum, which only the
    // iteration bound stops.
    LowRankProximity store(n, 4, 1, 8, 2);
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const Tree tree = random_tree(n, 2000, seed);
        rf::cuda::TreeProximityInput in;
        in.nodestatus = tree.nodestatus.data();
        in.node_count = static_cast<int32_t>(tree.nodestatus.size());
        in.nodextr = tree.nodextr.data();
        in.nin = tree.nin.data();
        in.n = n;
        ASSERT_TRUE(store.add_tree(in)) << seed;
    }
    ASSERT_TRUE(store.finalize(20, true));
    EXPECT_EQ(store.get_rank(), 4);
}

#if defined(KAV_STANDIN)
std::string reconstruct_messages(int32_t n) {
    LowRankProximity store(n, 2, 1, 4, 30);
    kav_standin::Controls c = kav_standin::controls();
    c.fail_malloc_at = 1;  // the matrix allocation fails: no n^2 memory needed
    kav_standin::set_controls(c);
    double* out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rf::cuda::lowrank_reconstruct_to_host(&store, out, n));
    EXPECT_EQ(out, nullptr);
    c.fail_malloc_at = 0;
    kav_standin::set_controls(c);
    return testing::internal::GetCapturedStderr();
}
#else
std::string reconstruct_messages(int32_t) { return ""; }
#endif

TEST_F(LowRankStore, ReconstructionToHostWarnsAndRefuses) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs an allocation made to fail";
#endif
    const std::string alloc =
        "ERROR: Failed to allocate GPU memory for proximity matrix reconstruction. Required: ~";
    const std::string at_limit = reconstruct_messages(10000);
    EXPECT_EQ(at_limit.find("WARNING"), std::string::npos);
    EXPECT_EQ(at_limit.rfind(alloc + "0 GB. Error: ", 0), 0u) << at_limit;

    const std::string above = reconstruct_messages(10001);
    EXPECT_EQ(above.rfind("WARNING: Reconstructing full proximity matrix for 10001 samples "
                          "requires ~0 GB of memory. This may crash your system!\n"
                          "WARNING: Consider using low-rank factors or MDS from factors "
                          "instead.\n" + alloc,
                          0),
              0u)
        << above;

    const std::string refused = reconstruct_messages(50001);
    EXPECT_NE(refused.find("requires ~18 GB of memory"), std::string::npos) << refused;
    EXPECT_NE(refused.find("ERROR: Dataset too large (50001 samples) for full matrix "
                           "reconstruction. Requires ~18 GB. Aborting to prevent system crash.\n"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find(alloc), std::string::npos);
}

// A device fault during the reconstruction: no matrix, and the buffer's
// failed free is reported (the fault makes every later free fail).
TEST_F(LowRankStore, FaultDuringReconstructionReportsTheFailedFree) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs an injected device fault";
#else
    const int n = 30;
    LowRankProximity store(n, 4, 0, 8, 30);
    const std::vector<double> m = low_rank_plus_noise(n, 4);
    store.add_dense_matrix(m.data(), n);
    kav_standin::Controls c = kav_standin::controls();
    c.fail_sync_at = 1;
    kav_standin::set_controls(c);
    double* out = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rf::cuda::lowrank_reconstruct_to_host(&store, out, n));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(err.find(std::string("Warning: Failed to free GPU memory: ") +
                       cudaGetErrorString(cudaErrorLaunchFailure) + "\n"),
              std::string::npos)
        << err;
    c.fail_sync_at = 0;
    kav_standin::set_controls(c);
#endif
}

TEST_F(LowRankStore, ReconstructionKeepsTheCountsRule) {
    const int n = 30;
    LowRankProximity store(n, 4, 0, 8, 30);
    const std::vector<double> m = low_rank_plus_noise(n, 4);
    store.add_dense_matrix(m.data(), n);
    std::vector<int32_t> counts(n);
    for (int i = 0; i < n; ++i) counts[i] = i % 4;  // some zero
    store.set_oob_counts(counts.data());
    double* out = nullptr;
    ASSERT_TRUE(rf::cuda::lowrank_reconstruct_to_host(&store, out, n));
    std::unique_ptr<double[]> owner(out);
    const Factors f = factors_of(store);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double p = 0;
            for (int k = 0; k < f.rank; ++k) p += f.a[k * n + i] * f.a[k * n + j];
            if (i == j) p = 1.0;
            const double pi = counts[i] >= 1 ? p / counts[i] : p;
            const double pj = counts[j] >= 1 ? p / counts[j] : p;
            EXPECT_NEAR(out[i * n + j], 0.5 * (pi + pj), 1e-12) << i << "," << j;
        }
    }
}

// Torgerson MDS of d = 1 - s P~ built from A A^T in full.
std::vector<double> reference_mds(const Factors& f, int n, const std::vector<int32_t>& counts,
                                  int k) {
    std::vector<double> e(n, 1.0);
    for (int i = 0; i < static_cast<int>(counts.size()); ++i)
        if (counts[i] >= 1) e[i] = 1.0 / counts[i];
    std::vector<double> p(static_cast<size_t>(n) * n);
    double top = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int r = 0; r < f.rank; ++r) s += f.a[r * n + i] * f.a[r * n + j];
            p[static_cast<size_t>(i) * n + j] = s * 0.5 * (e[i] + e[j]);
        }
        top = std::max(top, p[static_cast<size_t>(i) * n + i]);
    }
    const double s = top > 1e-10 ? 1.0 / top : 1.0;
    std::vector<double> b(p.size());
    for (size_t t = 0; t < p.size(); ++t) b[t] = (1 - s * p[t]) * (1 - s * p[t]);
    std::vector<double> row(n, 0.0);
    double all = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) row[i] += b[static_cast<size_t>(i) * n + j] / n;
        all += row[i] / n;
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            b[static_cast<size_t>(i) * n + j] =
                -0.5 * (b[static_cast<size_t>(i) * n + j] - row[i] - row[j] + all);
    std::vector<double> vectors;
    const std::vector<double> w = eigenvalues(b, n, &vectors);
    std::vector<double> out(static_cast<size_t>(n) * k);
    for (int c = 0; c < k; ++c) {
        const int col = n - 1 - c;
        for (int i = 0; i < n; ++i)
            out[i * k + c] = vectors[static_cast<size_t>(col) * n + i] * std::sqrt(std::fabs(w[col]));
    }
    return out;
}

double abs_correlation(const std::vector<double>& a, const std::vector<double>& b, int n, int k,
                       int c) {
    double ma = 0, mb = 0;
    for (int i = 0; i < n; ++i) {
        ma += a[i * k + c] / n;
        mb += b[i * k + c] / n;
    }
    double sab = 0, saa = 0, sbb = 0;
    for (int i = 0; i < n; ++i) {
        const double x = a[i * k + c] - ma, y = b[i * k + c] - mb;
        sab += x * y;
        saa += x * x;
        sbb += y * y;
    }
    return std::fabs(sab) / std::sqrt(saa * sbb);
}

TEST_F(LowRankStore, MdsFromFactorsAgreesWithTheFullMatrixMds) {
    const IrisTrees t = iris_trees(40);
    const int n = t.n;
    for (const bool with_counts : {false, true}) {
        LowRankProximity store(n, 16, 0, 32, 30);
        for (const Tree& tree : t.trees) {
            rf::cuda::TreeProximityInput in;
            in.nodestatus = tree.nodestatus.data();
            in.node_count = static_cast<int32_t>(tree.nodestatus.size());
            in.nodextr = tree.nodextr.data();
            in.nin = tree.nin.data();
            in.n = n;
            ASSERT_TRUE(store.add_tree(in));
        }
        std::vector<int32_t> counts;
        if (with_counts) {
            counts.assign(n, 0);
            for (const Tree& tree : t.trees)
                for (int i = 0; i < n; ++i) counts[i] += tree.nin[i] == 0;
            store.set_oob_counts(counts.data());
        }
        const std::vector<double> mds = rf::cuda::lowrank_mds_from_factors(&store, 3);
        ASSERT_EQ(mds.size(), static_cast<size_t>(n) * 3);
        EXPECT_EQ(rf::cuda::lowrank_mds_from_factors(&store, 3), mds) << "repeatable";
        const std::vector<double> ref = reference_mds(factors_of(store), n, counts, 3);
        for (int c = 0; c < 3; ++c)
            EXPECT_GE(abs_correlation(mds, ref, n, 3, c), 0.99) << "axis " << c << " counts "
                                                                << with_counts;
    }
    LowRankProximity store(n, 4, 0, 8, 30);
    EXPECT_TRUE(rf::cuda::lowrank_mds_from_factors(&store, 0).empty());
    EXPECT_TRUE(rf::cuda::lowrank_mds_from_factors(&store, n + 1).empty());
    EXPECT_TRUE(rf::cuda::lowrank_mds_from_factors(nullptr, 2).empty());
}

TEST_F(LowRankStore, ExportRefusesAnotherSampleCountAndCopiesBothFactors) {
    const int n = 50;
    LowRankProximity store(n, 3, 3, 6, 30);
    const std::vector<double> m = low_rank_plus_noise(n, 5);
    store.add_dense_matrix(m.data(), n);
    ASSERT_TRUE(store.finalize(1, true));
    double* a = nullptr;
    double* b = nullptr;
    int32_t rank = 0;
    EXPECT_FALSE(rf::cuda::lowrank_export_factors(&store, a, b, rank, n + 1));
    ASSERT_TRUE(rf::cuda::lowrank_export_factors(&store, a, b, rank, n));
    std::unique_ptr<double[]> ao(a), bo(b);
    EXPECT_EQ(rank, 3);
    EXPECT_EQ(std::memcmp(a, b, sizeof(double) * n * rank), 0);
    EXPECT_EQ(store.memory_bytes(), 2 * ((n * 3 + 1) / 2));
}

// What users receive has one sign: each column's entry of largest magnitude
// is positive. The store's own factors keep the solver's signs, which depend
// on rounding; the exported ones equal them up to a column's sign, with the
// same A B^T.
TEST_F(LowRankStore, ExportedFactorsAndMdsHaveOneSign) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, rf::TaskType::CLASSIFICATION, 30);
    c.compute_proximity = true;
    c.use_qlora = true;
    c.rank = 8;
    c.use_gpu = true;
    c.compute_importance = false;
    rf::RandomForest f(c);
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    const int n = iris.n;
    double* raw_a = nullptr;
    double* raw_b = nullptr;
    int32_t raw_rank = 0;
    ASSERT_TRUE(rf::cuda::lowrank_export_factors(f.lowrank_proximity_, raw_a, raw_b, raw_rank, n));
    std::unique_ptr<double[]> ra(raw_a), rb(raw_b);
    double* a_out = nullptr;
    double* b_out = nullptr;
    int32_t rank = 0;
    ASSERT_TRUE(f.copy_lowrank_factors(a_out, b_out, rank));
    std::unique_ptr<double[]> a(a_out), b(b_out);
    ASSERT_EQ(rank, raw_rank);
    ASSERT_GE(rank, 3);
    int flipped = 0;
    for (int r = 0; r < rank; ++r) {
        const double* col = a.get() + static_cast<size_t>(r) * n;
        int at = 0;
        for (int i = 1; i < n; ++i)
            if (std::fabs(col[i]) > std::fabs(col[at])) at = i;
        EXPECT_GT(col[at], 0.0) << "component " << r;
        const double sign = col[at] == raw_a[static_cast<size_t>(r) * n + at] ? 1.0 : -1.0;
        flipped += sign < 0;
        for (int i = 0; i < n; ++i) {
            const size_t k = static_cast<size_t>(r) * n + i;
            EXPECT_EQ(a[k], sign * raw_a[k]);
            EXPECT_EQ(b[k], sign * raw_b[k]) << "B flips with A, so A B^T stays";
        }
    }
    std::printf("%d of %d exported components flipped from the store's signs\n", flipped, rank);

    const std::vector<double> raw_mds = rf::cuda::lowrank_mds_from_factors(f.lowrank_proximity_, 3);
    const std::vector<double> mds = f.compute_mds_from_factors(3);
    ASSERT_EQ(mds.size(), raw_mds.size());
    for (int axis = 0; axis < 3; ++axis) {
        int at = 0;
        for (int i = 1; i < n; ++i)
            if (std::fabs(mds[i * 3 + axis]) > std::fabs(mds[at * 3 + axis])) at = i;
        EXPECT_GT(mds[at * 3 + axis], 0.0) << "axis " << axis;
        const double sign = mds[at * 3 + axis] == raw_mds[at * 3 + axis] ? 1.0 : -1.0;
        for (int i = 0; i < n; ++i) EXPECT_EQ(mds[i * 3 + axis], sign * raw_mds[i * 3 + axis]);
    }
}

}  // namespace

namespace {

// The RF-GAP finalisation turns its matrix into a store of the asked rank.
TEST_F(LowRankStore, RfgapFinalisationKeepsTheMatrixAsAStore) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, rf::TaskType::CLASSIFICATION, 30);
    c.compute_proximity = true;
    c.use_rfgap = true;
    c.compute_importance = false;
    rf::RandomForest f(c);
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    const std::vector<double> g = f.proximity_;
    const int n = iris.n;
    ASSERT_EQ(g.size(), static_cast<size_t>(n) * n);

    f.config_.use_gpu = true;
    f.config_.use_qlora = true;
    f.config_.rank = 32;
    f.config_.quant_mode = 2;
    f.proximity_final_ = false;
    f.finalize_training();
    ASSERT_NE(f.lowrank_proximity_, nullptr);
    EXPECT_TRUE(f.proximity_.empty());
    // The store rebuilds the finished RF-GAP matrix: its rows are not
    // divided by their OOB counts a second time.
    double* rebuilt = nullptr;
    ASSERT_TRUE(rf::cuda::lowrank_reconstruct_to_host(f.lowrank_proximity_, rebuilt, n));
    std::unique_ptr<double[]> rebuilt_owner(rebuilt);
    double off = 0.0, norm = 0.0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (i == j) continue;  // the rebuild sets the diagonal to one
            const double want = g[static_cast<size_t>(i) * n + j];
            const double d = rebuilt[static_cast<size_t>(i) * n + j] - want;
            off += d * d;
            norm += want * want;
        }
    }
    EXPECT_LE(std::sqrt(off / norm), 1.25 * best_psd_error(g, n, 32) + 0.01);

    double* a = nullptr;
    double* b = nullptr;
    int32_t rank = 0;
    ASSERT_TRUE(f.copy_lowrank_factors(a, b, rank));
    std::unique_ptr<double[]> ao(a), bo(b);
    EXPECT_EQ(rank, 32);
    Factors fac;
    fac.rank = rank;
    fac.a.assign(a, a + static_cast<size_t>(n) * rank);
    EXPECT_LE(relative_error(fac, g, n), 1.25 * best_psd_error(g, n, 32) + 0.01);
    EXPECT_EQ(f.compute_mds_from_factors(3).size(), static_cast<size_t>(n) * 3);
    delete f.lowrank_proximity_;  // released here so the device test sees no allocation left
    f.lowrank_proximity_ = nullptr;
}

}  // namespace

namespace {

// Batches that leave the factors to the finalisation run no device work while
// they add trees, and the one drawing then gives the bits a store drawing
// after every batch ends with.
TEST_F(LowRankStore, FactorsDrawnOnceMatchFactorsDrawnAfterEveryBatch) {
    const IrisTrees t = iris_trees(30);
    options_.rank = 16;
    options_.quant_mode = 3;
    LowRankProximity* every = nullptr;
    rf::cuda::lowrank_accumulate_batch(batch_of(t, 0, 10, &every), options_);
    rf::cuda::lowrank_accumulate_batch(batch_of(t, 10, 20, &every), options_);
    std::unique_ptr<LowRankProximity> every_owner(every);
    const Factors expected = factors_of(*every);

    LowRankProximity* once = nullptr;
#if defined(KAV_STANDIN)
    const int64_t launches = kav_standin::counters().launches;
#endif
    for (const auto& [first, count] : {std::pair{0, 10}, std::pair{10, 20}}) {
        rf::cuda::LowRankBatch b = batch_of(t, first, count, &once);
        b.draw_factors = false;
        rf::cuda::lowrank_accumulate_batch(b, options_);
    }
    std::unique_ptr<LowRankProximity> once_owner(once);
#if defined(KAV_STANDIN)
    EXPECT_EQ(kav_standin::counters().launches, launches);
#endif
    EXPECT_EQ(once->get_rank(), 0);
    ASSERT_TRUE(once->finalize(once->num_updates(), true));
    EXPECT_EQ(once->num_updates(), 30);
    const Factors got = factors_of(*once);
    EXPECT_EQ(got.rank, expected.rank);
    EXPECT_EQ(got.a, expected.a);
}

// The estimator's power_iterations reaches the store of a dense or CSR GPU
// fit, which ends with its factors drawn.
TEST_F(LowRankStore, GpuFitStoreTakesTheConfiguredPowerIterations) {
    const fitfix::Table iris = fitfix::iris();
    const rf::SparseMatrixCSR csr = fitfix::to_csr(iris, false);
    for (const int32_t iterations : {30, 3}) {
        rf::RandomForestConfig c = fitfix::config_for(iris, rf::TaskType::CLASSIFICATION, 12);
        c.nclass = 3;
        c.compute_proximity = true;
        c.use_qlora = true;
        c.rank = 8;
        c.use_gpu = true;
        c.compute_importance = false;
        c.batch_size = 4;
        c.power_iterations = iterations;
        rf::RandomForest f(c);
        f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
        ASSERT_NE(f.lowrank_proximity_, nullptr);
        EXPECT_EQ(f.lowrank_proximity_->power_iterations(), iterations);
        EXPECT_EQ(f.lowrank_proximity_->get_rank(), 8) << iterations;
        rf::RandomForest sparse(c);
        sparse.fit_sparse_classification(csr, iris.label.data(), nullptr);
        ASSERT_NE(sparse.lowrank_proximity_, nullptr);
        EXPECT_EQ(sparse.lowrank_proximity_->power_iterations(), iterations);
        EXPECT_EQ(sparse.lowrank_proximity_->get_rank(), 8) << iterations;
    }
}

// RF-GAP with use_qlora builds its store from the leaves: on a device too
// small for the n x n FP16 triangle (and with no host matrix kept) the fit
// still ends with factors.
TEST_F(LowRankStore, RfgapStoreNeedsNoSquareMemory) {
    const fitfix::Table t = fitfix::two_blobs(6000, 3, 1.0f, 11);
#if defined(KAV_STANDIN)
    kav_standin::Controls limits = with_device();
    limits.free_mb = 100;  // the triangle alone is 144 MB, the matrix 1,152 MB
    kav_standin::set_controls(limits);
#endif
    rf::RandomForestConfig c = fitfix::config_for(t, rf::TaskType::CLASSIFICATION, 4);
    c.nclass = 2;
    c.compute_proximity = true;
    c.use_rfgap = true;
    c.use_qlora = true;
    c.rank = 4;
    c.power_iterations = 3;
    c.use_gpu = true;
    c.compute_importance = false;
    rf::RandomForest f(c);
    f.fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    ASSERT_NE(f.lowrank_proximity_, nullptr);
    EXPECT_TRUE(f.proximity_.empty());
    EXPECT_GE(f.lowrank_proximity_->get_rank(), 1);
    delete f.lowrank_proximity_;
    f.lowrank_proximity_ = nullptr;
}

}  // namespace

namespace {

class LowRankPairs : public DeviceTest {};

// The RF-GAP pair tables of every tree, multiplied with the identity, give
// the CPU engine's symmetrised RF-GAP matrix: leaves with several in-bag
// counts, rows without a terminal node, and a row never out of bag (its
// diagonal one).
TEST_F(LowRankPairs, RfgapTablesSumToTheCpuRfgapMatrix) {
    const int n = 24;
    const int ntree = 6;
    std::mt19937 g(5);
    std::vector<int32_t> nin(static_cast<size_t>(ntree) * n), leaf(nin.size());
    for (size_t e = 0; e < nin.size(); ++e) {
        nin[e] = static_cast<int32_t>(g() % 4) == 0 ? 0 : static_cast<int32_t>(g() % 3);
        leaf[e] = static_cast<int32_t>(g() % 7) - 1;  // -1: no terminal node
    }
    for (int t = 0; t < ntree; ++t) nin[static_cast<size_t>(t) * n + 3] = 2;  // never out of bag
    std::vector<double> expected(static_cast<size_t>(n) * n, 0.0);
    rf::compute_rfgap_proximity(expected.data(), nin.data(), leaf.data(), ntree, n);
    rf::symmetrize_proximity(expected.data(), n);

    std::vector<int32_t> oob_trees(n, 0);
    for (size_t e = 0; e < nin.size(); ++e) oob_trees[e % n] += nin[e] == 0;
    std::vector<double> identity(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) identity[static_cast<size_t>(i) * n + i] = 1.0;
    DeviceArray<double> x(identity), y(std::vector<double>(identity.size(), 0.0));
    rf::cuda::DevicePairs device;
    for (int t = 0; t < ntree; ++t) {
        const size_t at = static_cast<size_t>(t) * n;
        ASSERT_TRUE(device.multiply_add(
            rf::cuda::rfgap_tree_pairs(nin.data() + at, leaf.data() + at, n, oob_trees),
            rf::cuda::ProductInput{x.get(), 0}, n, y.get()));
    }
    ASSERT_TRUE(device.multiply_add(rf::cuda::rfgap_diagonal_pairs(oob_trees),
                                    rf::cuda::ProductInput{x.get(), 0}, n, y.get()));
    const std::vector<double> got = y.to_host();
    double largest = 0.0;
    for (double v : expected) largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 0.0);
    for (size_t e = 0; e < got.size(); ++e)
        EXPECT_NEAR(got[e], expected[e], 1e-6 * largest) << e / n << "," << e % n;
}

}  // namespace
