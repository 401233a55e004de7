// The footprint of a dense batch against what the batch really allocates:
// the stand-in refuses an allocation past its free memory, so a batch grown
// with exactly its footprint free fails (or sends importance tree by tree)
// when the footprint leaves a buffer out.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_batch_footprint.hpp"
#include "random_forest.hpp"
#include "sanitizer_sizes.hpp"
#include "standin_fixture.hpp"

namespace {

class GpuBatchFootprintFit : public DeviceTest {};

struct Case {
    const char* name;
    rf::TaskType task;
    bool histogram;
    bool importance;
    bool local_importance;
    bool proximity_importance;
    rf::WeightSumWidth weight_sums;
};

TEST_F(GpuBatchFootprintFit, BatchGrowsInTheMemoryItsFootprintCounts) {
#if defined(KAV_STANDIN)
    // Small trees on many rows: the rows of a tree outweigh its nodes, so a
    // row left out is not hidden by node arrays not all live at once. That
    // holds tree by tree, so a sanitizer build grows fewer.
    const int32_t n = 1000, m = 4, trees = kavtest::sized(12, 3);
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m), y(n), w(n), w_wide(n);
    std::vector<int32_t> label(n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t f = 0; f < m; ++f) x[static_cast<size_t>(i) * m + f] = u(g);
        label[i] = x[static_cast<size_t>(i) * m] + u(g) * 0.3f > 0.6f ? 1 : 0;
        y[i] = 3.0f * x[static_cast<size_t>(i) * m] + u(g);
        w[i] = 0.5f + u(g);
    }
    // One weight too small for float sums: the batch holds double ones.
    w_wide = w;
    w_wide[7] = 1e-5f;
    const auto none = rf::WeightSumWidth::none;
    const auto narrow = rf::WeightSumWidth::narrow;
    const auto wide = rf::WeightSumWidth::wide;
    const Case cases[] = {
        {"exact", rf::TaskType::CLASSIFICATION, false, false, false, false, none},
        {"binned, importance", rf::TaskType::CLASSIFICATION, true, true, false, false, narrow},
        {"double weight sums", rf::TaskType::CLASSIFICATION, true, false, false, false, wide},
        {"local importance", rf::TaskType::CLASSIFICATION, true, true, true, false, none},
        {"proximity importance", rf::TaskType::CLASSIFICATION, true, false, false, true, none},
        {"regression", rf::TaskType::REGRESSION, false, true, false, false, narrow},
        {"unsupervised", rf::TaskType::UNSUPERVISED, true, true, false, true, none},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rf::RandomForestConfig c;
        c.task_type = k.task;
        c.nsample = n;
        c.mdim = m;
        c.ntree = trees;
        c.batch_size = trees;
        c.mtry = 2;
        c.maxnode = 31;
        c.use_gpu = true;
        c.use_histogram = k.histogram;
        c.compute_importance = k.importance;
        c.compute_local_importance = k.local_importance;
        c.compute_proximity_importance = k.proximity_importance;
        const float* weights = k.weight_sums == none   ? nullptr
                               : k.weight_sums == wide ? w_wide.data()
                                                       : w.data();
        ASSERT_EQ(rf::weight_sum_width(weights, n), k.weight_sums);
        const auto fit = [&] {
            auto f = std::make_unique<rf::RandomForest>(c);
            if (k.task == rf::TaskType::REGRESSION) {
                f->fit_dense_regression(x.data(), y.data(), weights);
            } else if (k.task == rf::TaskType::UNSUPERVISED) {
                f->fit_dense_unsupervised(x.data());
            } else {
                f->fit_dense_classification(x.data(), label.data(), weights);
            }
            return f;
        };

        kav_standin::set_controls(with_device());
        // The footprint of the configuration the fit settles on.
        const rf::GpuBatchFootprint footprint =
            rf::dense_gpu_batch_footprint(fit()->config_, k.weight_sums);
        const uint64_t bytes = footprint.fixed_bytes + trees * footprint.per_tree_bytes;
        // Free memory to the byte: whole megabytes, less a ballast.
        kav_standin::Controls tight = with_device();
        tight.free_mb = (bytes >> 20) + 1;
        kav_standin::set_controls(tight);
        size_t free_bytes = 0, total_bytes = 0;
        ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
        ASSERT_GT(free_bytes, bytes);
        void* ballast = nullptr;
        ASSERT_EQ(cudaMalloc(&ballast, free_bytes - bytes), cudaSuccess);

        testing::internal::CaptureStderr();
        std::string failure;
        try {
            EXPECT_TRUE(fit()->config_.use_gpu);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        const std::string warnings = testing::internal::GetCapturedStderr();
        cudaFree(ballast);
        EXPECT_EQ(failure, "") << bytes << " bytes";
        EXPECT_EQ(warnings.find("tree by tree"), std::string::npos) << warnings;
    }
    kav_standin::set_controls(with_device());
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

// Importance that cannot run for even one tree in the device's free memory
// (neither batched nor tree by tree) is refused before the first tree grows,
// not after the forest has grown; with room for the tree-by-tree route the
// same fit runs. 1000 x 500 rows: the rows and the tree-by-tree route's
// 13 bytes a cell take 8.5 MB at least.
TEST_F(GpuBatchFootprintFit, ImportanceWithoutRoomForOneTreeFailsBeforeGrowth) {
#if defined(KAV_STANDIN)
    const int32_t n = 1000, m = 500;
    std::mt19937 g(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m);
    std::vector<int32_t> label(n);
    for (float& v : x) v = u(g);
    for (int32_t i = 0; i < n; ++i) label[i] = x[static_cast<size_t>(i) * m] > 0.5f ? 1 : 0;
    struct Room {
        uint64_t free_mb;
        bool refused;
    };
    for (const Room k : {Room{8, true}, Room{40, false}}) {
        SCOPED_TRACE(std::to_string(k.free_mb) + " MB free");
        kav_standin::Controls c = with_device();
        c.free_mb = k.free_mb;
        kav_standin::set_controls(c);
        rf::RandomForestConfig config;
        config.task_type = rf::TaskType::CLASSIFICATION;
        config.nsample = n;
        config.mdim = m;
        config.ntree = 2;
        config.batch_size = 2;
        config.mtry = 20;
        config.maxnode = 63;
        config.use_gpu = true;
        config.compute_importance = true;
        rf::RandomForest f(config);
        const int64_t launches = kav_standin::counters().launches;
        std::string failure;
        testing::internal::CaptureStderr();
        try {
            f.fit_dense_classification(x.data(), label.data(), nullptr);
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
        if (k.refused) {
            EXPECT_NE(failure.find("GPU importance needs at least 9 MB of device memory for one "
                                   "tree of 1000 x 500 rows, but the device has 8 MB free"),
                      std::string::npos)
                << failure;
            EXPECT_EQ(kav_standin::counters().launches, launches) << "a tree grew";
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(f.config_.use_gpu);
            EXPECT_GT(f.avimp_.size(), 0u);
        }
    }
    kav_standin::set_controls(with_device());
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

}  // namespace
