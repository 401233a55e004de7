// Every host entry point of the GPU units gives back every device allocation
// it makes, also when one of its allocations fails; the entry points with a
// CPU form still answer correctly then.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bootstrap.hpp"
#include "cuda/common/device_holders.cuh"
#include "cuda/binning/first_generation_histograms.cuh"
#include "cuda/steps/rf_getamat.hpp"
#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/rf_memory.cuh"
#include "cuda/steps/rf_predict.hpp"
#include "cuda/steps/rf_testreebag.hpp"
#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"
#include "tree_builder.hpp"

#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"
#endif

namespace {

// A tree on two features: x0 <= 0.5 goes to a class-0 leaf, else category 1
// of the second feature to a class-2 leaf and the rest to a class-1 leaf.
// The second feature has six categories, but the go-left table holds three:
// samples with category 5 cannot be walked past that node.
struct SmallTree {
    static constexpr int32_t n = 250, m = 2, M = 5, maxcat = 3;
    std::vector<float> x, xbestsplit = {0.5f, 0, 0, 0, 0};
    std::vector<int32_t> nin, cat = {1, 6}, nodestatus = {1, -1, 1, -1, -1},
                              bestvar = {0, 0, 1, 0, 0}, treemap = {1, 2, 0, 0, 3, 4, 0, 0, 0, 0},
                              nodeclass = {0, 0, 0, 2, 1}, catgoleft = std::vector<int32_t>(M * 3);
    SmallTree() {
        catgoleft[2 * maxcat + 1] = 1;
        for (int32_t i = 0; i < n; ++i) {
            x.push_back(static_cast<float>(i % 10) / 10.0f);
            x.push_back(static_cast<float>(i % 7 == 6 ? 5 : i % 3));
            nin.push_back(i % 4 == 0 ? 2 : 0);
        }
    }
};

class DeviceAllocationsTest : public DeviceTest {
protected:
    // Runs `entry` with no failure, then with each of its first allocations
    // failing in turn; the live count must be back every time.
    void expect_balanced(const char* name, const std::function<void()>& entry) {
#if defined(KAV_STANDIN)
        const size_t before = kav_standin::live_allocations();
        for (int64_t k = 0; k <= 12; ++k) {
            kav_standin::Controls c = with_device();
            c.fail_malloc_at = k;
            kav_standin::set_controls(c);
            try {
                entry();
            } catch (const std::runtime_error&) {
                // Throwing holders report the failure; what matters is the count.
            }
            cudaGetLastError();
            EXPECT_EQ(kav_standin::live_allocations(), before) << name << ", allocation " << k;
        }
        kav_standin::set_controls(with_device());
#else
        entry();
#endif
    }
};

TEST_F(DeviceAllocationsTest, SinglePurposeUnitsBalanceAndKeepTheirAnswers) {
    const SmallTree t;
    std::vector<int32_t> jtr_cpu(t.n), nodextr_cpu(t.n);
    rf::oob_predict_tree(t.x.data(), t.xbestsplit.data(), t.nin.data(), t.treemap.data(),
                         t.bestvar.data(), t.nodeclass.data(), t.cat.data(), t.nodestatus.data(),
                         t.catgoleft.data(), t.n, t.m, t.M, t.maxcat, jtr_cpu.data(),
                         nodextr_cpu.data(), t.M);
    expect_balanced("gpu_testreebag", [&] {
        std::vector<int32_t> jtr(t.n, -9), nodextr(t.n, -9);
        rf::gpu_testreebag(t.x.data(), t.xbestsplit.data(), t.nin.data(), t.treemap.data(),
                           t.bestvar.data(), t.nodeclass.data(), t.cat.data(),
                           t.nodestatus.data(), t.catgoleft.data(), t.n, t.m, t.M, t.maxcat,
                           jtr.data(), nodextr.data());
        EXPECT_EQ(jtr, jtr_cpu);
        for (int32_t i = 0; i < t.n; ++i)
            if (t.nin[i] == 0) ASSERT_EQ(nodextr[i], nodextr_cpu[i]) << i;
    });

    const int32_t n = 2500, mdim = 4;
    std::vector<int32_t> a(n * mdim), nin(n), cat = {1, 5, 1, 2};
    for (int32_t j = 0; j < n; ++j) {
        nin[j] = j % 3 == 0 ? 0 : 1;
        for (int32_t v = 0; v < mdim; ++v) a[j * mdim + v] = (j * (v + 1) * 7) % n;
    }
    std::vector<int32_t> amat_cpu(n * mdim);
    rf::build_sorted_inbag_index(a.data(), nin.data(), cat.data(), n, mdim, amat_cpu.data());
    expect_balanced("gpu_getamat", [&] {
        std::vector<int32_t> out(n * mdim, -9);
        rf::gpu_getamat(a.data(), nin.data(), cat.data(), n, mdim, out.data());
        EXPECT_EQ(out, amat_cpu);
    });

    const int32_t C = 3;
    std::vector<float> votes(n * C);
    std::vector<int32_t> counts(n);
    for (int32_t i = 0; i < n; ++i) {
        counts[i] = i % 5;
        for (int32_t c = 0; c < C; ++c) votes[i * C + c] = static_cast<float>((i * (c + 2)) % 4);
    }
    std::vector<int32_t> classes_cpu(n);
    rf::argmax_votes(votes.data(), counts.data(), n, C, classes_cpu.data());
    rf::GpuStepOptions on_device;
    on_device.use_gpu = true;
    on_device.force_cpu = false;
    expect_balanced("gpu_predict_oob_classes", [&] {
        std::vector<int32_t> out(n, -9);
        rf::gpu_predict_oob_classes(votes.data(), counts.data(), n, C, out.data(), on_device);
        EXPECT_EQ(out, classes_cpu);
    });
    // Nothing to do.
    rf::gpu_predict_oob_classes(votes.data(), counts.data(), 0, C, nullptr, on_device);
}

TEST_F(DeviceAllocationsTest, BinningAndHoldersBalance) {
    const int32_t n = 300, m = 3;
    std::vector<float> x(n * m);
    for (int32_t i = 0; i < n * m; ++i) x[i] = static_cast<float>((i * 13) % 97);
    DeviceArray<float> x_d(x);
    DeviceArray<uint8_t> codes(n * m);
    expect_balanced("build_bin_edges_gpu", [&] {
        auto rec = std::make_unique<rf::cuda::GpuBinnedData>();
        rf::cuda::build_bin_edges_gpu(x_d.get(), n, m, 256, rec.get(), nullptr);
        rf::cuda::launch_bin_dense_data(x_d.get(), rec.get(), nullptr);
        cudaDeviceSynchronize();
    });
    std::vector<rf::FeatureBins> bins(m);
    for (auto& fb : bins) {
        fb.n_bins = 4;
        for (int32_t k = 0; k <= 4; ++k) fb.edges[k] = 25.0f * k;
    }
    expect_balanced("launch_bin_data", [&] {
        rf::launch_bin_data(x_d.get(), n, m, bins.data(), codes.get(), nullptr);
    });

    expect_balanced("CurandStates", [] {
        rf::cuda::CurandStates held(300, 4);
        rf::cuda::CurandStates moved(std::move(held));
        EXPECT_EQ(held.count(), 0u);
        moved = std::move(moved);
        EXPECT_EQ(moved.count(), 300u);
        moved.release();
        moved.release();
        rf::cuda::CurandStates printed;
        printed.initialize(70, 4);
    });
    expect_balanced("buffer groups", [] {
        rf::cuda::DeviceSquarePair pair(20);
        rf::cuda::DeviceTreeArrays tree(30, 4);
        rf::cuda::DeviceCountArrays counts(5, 6);
        counts.zero();
    });
    expect_balanced("rf_memory helpers", [] {
        rf::cuda::DeviceBuffer<double> first, second;
        rf::cuda::allocate_square_pair(16, first, second);
        rf::cuda::free_square_pair(first, second);
        rf::cuda::DeviceBuffer<int32_t> a, b, c, pairs, table;
        rf::cuda::DeviceBuffer<float> values;
        rf::cuda::allocate_tree_arrays(0, 10, 3, a, b, c, pairs, values, table);
        rf::cuda::free_tree_arrays(a, b, c, pairs, values, table);
    });
}

TEST_F(DeviceAllocationsTest, SplitSearchOverBinnedCodes) {
    // Eight samples in four bins: bins 0 and 1 hold class 0 and target 0,
    // bins 2 and 3 class 1 and target 10, so the best boundary is after bin 1.
    auto h = std::make_unique<rf::cuda::GpuHistogram>();
    const std::vector<uint8_t> codes = {0, 0, 1, 1, 2, 2, 3, 3};
    std::vector<float> edges(257, 0.0f);
    for (int32_t k = 0; k <= 4; ++k) edges[k] = static_cast<float>(k);
    ASSERT_EQ(h->bins.assign(codes.data(), codes.size()), cudaSuccess);
    ASSERT_EQ(h->edges.assign(edges.data(), edges.size()), cudaSuccess);
    const int32_t four = 4, numeric = 0;
    ASSERT_EQ(h->bins_per_feature.assign(&four, 1), cudaSuccess);
    ASSERT_EQ(h->categorical.assign(&numeric, 1), cudaSuccess);
    ASSERT_EQ(h->class_hist.allocate(8), cudaSuccess);
    ASSERT_EQ(h->reg_sum.allocate(4), cudaSuccess);
    ASSERT_EQ(h->reg_sum2.allocate(4), cudaSuccess);
    ASSERT_EQ(h->reg_count.allocate(4), cudaSuccess);
    h->n_samples = 8;
    h->n_features = 1;
    h->ready = true;
    DeviceArray<int32_t> samples(std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7});
    DeviceArray<int32_t> labels(std::vector<int32_t>{0, 0, 0, 0, 1, 1, 1, 1});
    DeviceArray<float> y(std::vector<float>{0, 0, 0, 0, 10, 10, 10, 10});

    float best = 0.0f, split = 0.0f;
    rf::cuda::histogram_find_split_classification(h.get(), samples.get(), 8, 0, labels.get(),
                                                   nullptr, 2, &best, &split, nullptr);
    EXPECT_NEAR(best, 0.0f, 1e-6f);
    EXPECT_EQ(split, 2.0f);
    rf::cuda::histogram_find_split_regression(h.get(), samples.get(), 8, 0, y.get(), nullptr,
                                              &best, &split, nullptr);
    EXPECT_NEAR(best, 0.0f, 1e-4f);
    EXPECT_EQ(split, 2.0f);
    // No split for a single sample or a feature the record does not hold.
    rf::cuda::histogram_find_split_classification(h.get(), samples.get(), 1, 0, labels.get(),
                                                  nullptr, 2, &best, &split, nullptr);
    EXPECT_EQ(best, 1e20f);
    rf::cuda::histogram_find_split_regression(h.get(), samples.get(), 8, 3, y.get(), nullptr,
                                              &best, &split, nullptr);
    EXPECT_EQ(best, 1e20f);
    expect_balanced("histogram split search", [&] {
        rf::cuda::histogram_find_split_classification(h.get(), samples.get(), 8, 0,
                                                       labels.get(), nullptr, 2, &best, &split,
                                                       nullptr);
    });
    rf::cuda::destroy_gpu_histogram(h.release());
}

}  // namespace
