// RF-GAP proximity on the device against the CPU engine's RF-GAP on the same
// per-tree arrays, the real-sample limit of the unsupervised mode, and what a
// failed device step leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gpu_services.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "tests/standin/proximity_fixtures.hpp"

namespace {

using proxfix::ForestArrays;
using proxfix::max_abs_diff;
using proxfix::random_forest_arrays;

// Reference for the device result. The engine's raw matrix is made symmetric in a second step,
// which has to come after the accumulation; the device function is expected to return the
// symmetric form directly.
std::vector<double> cpu_rfgap(const ForestArrays& f) {
    std::vector<double> p(static_cast<size_t>(f.n) * f.n, 0.0);
    rf::compute_rfgap_proximity(p.data(), f.nin.data(), f.leaf.data(), f.ntree, f.n);
    rf::symmetrize_proximity(p.data(), f.n);
    return p;
}

std::vector<double> device_rfgap(const ForestArrays& f, int32_t real_samples = 0) {
    // No valid proximity is -7, so a cell the device never writes fails the range or zero checks
    // of the callers. Unlike the per-tree routes, this call must set the matrix, not add to it.
    std::vector<double> p(static_cast<size_t>(f.n) * f.n, -7.0);
    // EXPECT rather than ASSERT, as a fatal assertion cannot return from a function with a result.
    // After a failure the caller goes on with whatever p holds.
    EXPECT_TRUE(rf::cuda::gpu_proximity_rfgap(f.ntree, f.n, f.nin.data(), f.leaf.data(),
                                              real_samples, p.data()));
    return p;
}

class GpuRfgap : public ProximityDeviceTest {};

TEST_F(GpuRfgap, EqualsTheCpuRfgapOfTheSameTrees) {
    struct Case {
        int32_t ntree, n, leaves;
    };
    // The single-tree case has many samples that are never out of bag, which exercises the
    // diagonal value 1 below.
    for (const Case c : {Case{12, 150, 9}, Case{1, 40, 3}, Case{30, 64, 2}}) {
        SCOPED_TRACE(testing::Message() << c.ntree << " trees, " << c.n << " samples");
        const ForestArrays f = random_forest_arrays(c.ntree, c.n, c.leaves, 7u + c.n);
        const std::vector<double> gpu = device_rfgap(f);
        EXPECT_LE(max_abs_diff(gpu, cpu_rfgap(f)), 1e-12);
        for (int32_t i = 0; i < c.n; ++i) {
            bool oob_somewhere = false;
            // Per-tree arrays lie one after another, n entries each: with n = 40, sample 5 of tree
            // 2 is at 85.
            for (int32_t t = 0; t < c.ntree; ++t) oob_somewhere |= f.nin[t * c.n + i] == 0;
            // A sample out of bag in at least one tree has 0 on the diagonal, as its own in-bag
            // count is 0 in those trees; one in bag throughout has 1. Both are compared exactly.
            EXPECT_EQ(gpu[i * c.n + i], oob_somewhere ? 0.0 : 1.0) << "diagonal of " << i;
            for (int32_t j = 0; j < c.n; ++j) {
                EXPECT_EQ(gpu[i * c.n + j], gpu[j * c.n + i]);
                EXPECT_GE(gpu[i * c.n + j], 0.0);
                EXPECT_LE(gpu[i * c.n + j], 1.0);
            }
        }
    }
}

TEST_F(GpuRfgap, UnsupervisedRowsStopAtTheRealSamplesButSyntheticMembersWeigh) {
    const int32_t real = 100;
    const ForestArrays f = random_forest_arrays(10, 160, 4, 11u);
    const std::vector<double> gpu = device_rfgap(f, real);
    const std::vector<double> full = cpu_rfgap(f);
    // The same forest with the synthetic samples out of every leaf: their
    // in-bag counts must change the real block.
    ForestArrays without = f;
    // Leaf -1 takes samples 100 to 159 out of the leaves while their in-bag counts stay in nin, so
    // only their weight as leaf members disappears.
    for (int32_t t = 0; t < f.ntree; ++t)
        for (int32_t i = real; i < f.n; ++i) without.leaf[t * f.n + i] = -1;
    const std::vector<double> real_only = cpu_rfgap(without);

    double worst = 0.0, synthetic_effect = 0.0;
    for (int32_t i = 0; i < f.n; ++i) {
        for (int32_t j = 0; j < f.n; ++j) {
            const size_t at = static_cast<size_t>(i) * f.n + j;
            // Inside the real block the device must agree with the CPU run over all 160 samples,
            // not with the run that lacks the synthetic ones.
            if (i < real && j < real) {
                worst = std::max(worst, std::fabs(gpu[at] - full[at]));
                synthetic_effect = std::max(synthetic_effect, std::fabs(gpu[at] - real_only[at]));
            } else {
                // Exactly 0 and not the -7 fill: the device has to clear the rows and columns past
                // the limit as well.
                ASSERT_EQ(gpu[at], 0.0) << "(" << i << ", " << j << ")";
            }
        }
    }
    EXPECT_LE(worst, 1e-12);
    // Guards the check above: if the synthetic samples hardly moved the real block, agreement with
    // full would not show that they were weighed.
    EXPECT_GT(synthetic_effect, 1e-3);
}

TEST_F(GpuRfgap, FailedDeviceStepsAreReportedAndFreeTheirBuffers) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    const ForestArrays f = random_forest_arrays(5, 50, 3, 3u);
    std::vector<double> p(static_cast<size_t>(f.n) * f.n, 0.0);
    // Failing the third allocation leaves two earlier ones to release, so the later rounds are the
    // ones that test the clean-up on the error path.
    for (int64_t k : {1, 2, 3}) {
        fail_malloc_at(k);
        std::string failure;
        EXPECT_FALSE(rf::cuda::gpu_proximity_rfgap(f.ntree, f.n, f.nin.data(), f.leaf.data(), 0,
                                                   p.data(), &failure))
            << "allocation " << k;
        EXPECT_NE(failure.find("CUDA error in cuda/rf_proximity:"), std::string::npos) << failure;
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
    }
    // Having no device is a separate path from a failed step: it also returns false, but with its
    // own message and without the CUDA error prefix.
    kav_standin::Controls none = with_device();
    none.devices = 0;
    kav_standin::set_controls(none);
    std::string failure;
    EXPECT_FALSE(rf::cuda::gpu_proximity_rfgap(f.ntree, f.n, f.nin.data(), f.leaf.data(), 0,
                                               p.data(), &failure));
    EXPECT_EQ(failure, "no usable CUDA device");
#endif
}

// A forest that has grown its trees with use_rfgap on the GPU and waits for
// its finalisation.
std::unique_ptr<rf::RandomForest> grown_rfgap_forest(const ForestArrays& f) {
    rf::RandomForestConfig c;
    c.nsample = f.n;
    c.ntree = f.ntree;
    c.mdim = 1;
    c.nclass = 2;
    c.maxnode = 7;
    c.compute_importance = false;
    c.compute_proximity = true;
    c.use_rfgap = true;
    c.use_gpu = true;
    auto forest = std::make_unique<rf::RandomForest>(c);
    // Filled by hand because no fit runs here: votes are n times the 2 classes, and a count of 1
    // gives each sample one out-of-bag tree.
    forest->oob_votes_.assign(static_cast<size_t>(f.n) * 2, 0.0f);
    forest->oob_counts_.assign(f.n, 1);
    for (int32_t t = 0; t < f.ntree; ++t) {
        // Cuts tree t out of the flat arrays as the half-open range t*n .. (t+1)*n; with n = 90,
        // tree 2 takes entries 180 to 269. Both lists must be filled in the same tree order.
        forest->rfgap_nin_.emplace_back(f.nin.begin() + t * f.n, f.nin.begin() + (t + 1) * f.n);
        forest->rfgap_nodextr_.emplace_back(f.leaf.begin() + t * f.n,
                                            f.leaf.begin() + (t + 1) * f.n);
    }
    return forest;
}

TEST_F(GpuRfgap, FinalisationFallsBackToTheCpuWhenTheDeviceFails) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    const ForestArrays f = random_forest_arrays(8, 90, 5, 5u);
    const std::vector<double> expected = cpu_rfgap(f);
    for (const int64_t fail_at : {0, 1, 3}) {
        SCOPED_TRACE(testing::Message() << "failing allocation " << fail_at);
        fail_malloc_at(fail_at);
        // Built anew in each round, since finalisation changes the forest and marks its proximity
        // as final.
        const auto forest = grown_rfgap_forest(f);
        testing::internal::CaptureStderr();
        forest->finalize_training();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(forest->proximity_final_);
        EXPECT_LE(max_abs_diff(forest->proximity_, expected), 1e-12);
        // Both ends of the warning are needed: the device's own error text in the brackets, and
        // the notice that the CPU takes over.
        const bool warned =
            err.find("Warning: RF-GAP proximity on the GPU failed (CUDA error in "
                     "cuda/rf_proximity:") != std::string::npos &&
            err.find("computing it on the CPU instead\n") != std::string::npos;
        EXPECT_EQ(warned, fail_at != 0) << err;
        // One newline on failure and none otherwise: the fallback warns once, on a single line,
        // and a normal run prints nothing.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), fail_at != 0 ? 1 : 0) << err;
    }
#endif
}

}  // namespace
