// Classical MDS of a device proximity matrix: its messages, its coordinates
// against NumPy and the CPU MDS, and the memory check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/proximity/rf_mds_gpu.hpp"
#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::cuda::gpu_mds;

class GpuMds : public DeviceTest {
protected:
#if defined(KAV_STANDIN)
    static void set_free_mb(uint64_t mb) {
        kav_standin::Controls c = with_device();
        c.free_mb = mb;
        kav_standin::set_controls(c);
    }
#endif
};

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// Each axis may come with either sign.
void expect_same_axes(const std::vector<double>& got, const std::vector<double>& want,
                      double relative) {
    ASSERT_EQ(got.size(), want.size());
    const size_t n = want.size() / 3;
    for (size_t p = 0; p < 3; ++p) {
        double dot = 0.0, scale = 0.0;
        for (size_t i = 0; i < n; ++i) {
            dot += got[i * 3 + p] * want[i * 3 + p];
            scale = std::max(scale, std::fabs(want[i * 3 + p]));
        }
        const double sign = dot < 0.0 ? -1.0 : 1.0;
        for (size_t i = 0; i < n; ++i)
            EXPECT_NEAR(sign * got[i * 3 + p], want[i * 3 + p], relative * scale)
                << "sample " << i << ", axis " << p;
    }
}

TEST_F(GpuMds, RefusesTooFewSamplesAndANullMatrix) {
    DeviceArray<double> one(std::vector<double>{1.0});
    EXPECT_EQ(message_of([&] { gpu_mds(one.get(), 1, false); }),
              "MDS requires at least 2 samples");
    EXPECT_EQ(message_of([&] { gpu_mds(nullptr, 3, false); }), "Proximity matrix is null");
}

TEST_F(GpuMds, MatchesNumpyClassicalMds) {
    // np: D = P.max() - P; fill_diagonal(D, 0); J = eye(n) - 1/n;
    // w, V = eigh(-0.5 * J @ D**2 @ J); top three |w|: V * sqrt(w).
    const std::vector<double> P = {
        1.00, 0.62, 0.10, 0.35, 0.05, 0.20, 0.62, 1.00, 0.18, 0.40, 0.12, 0.08,
        0.10, 0.18, 1.00, 0.27, 0.55, 0.31, 0.35, 0.40, 0.27, 1.00, 0.22, 0.47,
        0.05, 0.12, 0.55, 0.22, 1.00, 0.15, 0.20, 0.08, 0.31, 0.47, 0.15, 1.00};
    const std::vector<double> numpy = {
        -0.45367278935869343, -0.05715272058127066, -0.17333195979096688,
        -0.39444024682947204, -0.24923181586388113, 0.05064277334116139,
        0.3889867708567514,   -0.11326801213644207, -0.12150607678272578,
        -0.10038694327521945, 0.2087076084952851,   0.28158473593486627,
        0.43637384557441045,  -0.2720008373944994,  0.06856000454506075,
        0.12313936303222314,  0.4829457774808082,   -0.10594947724739585};
    DeviceArray<double> P_d(P);
    expect_same_axes(gpu_mds(P_d.get(), 6, true), numpy, 1e-8);
}

TEST_F(GpuMds, UsesTheDissimilaritiesOfTheCpuMds) {
    // A finished-looking proximity of 40 samples in three loose groups.
    const int32_t n = 40;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0.0, 0.3);
    std::vector<double> P(static_cast<size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j <= i; ++j) {
            const double v = i == j ? 1.0 : u(rng) + (i % 3 == j % 3 ? 0.5 : 0.0);
            P[i * n + j] = P[j * n + i] = v;
        }
    }
    DeviceArray<double> P_d(P);
    expect_same_axes(gpu_mds(P_d.get(), n, false),
                     rf::compute_mds_cpu(P.data(), n, nullptr, false, true), 1e-8);
}

TEST_F(GpuMds, SmallAndDegenerateMatrices) {
    // Two samples: one axis of +-d/2, nothing past the two eigenpairs.
    DeviceArray<double> two(std::vector<double>{1.0, 0.4, 0.4, 1.0});
    const std::vector<double> x = gpu_mds(two.get(), 2, true);
    ASSERT_EQ(x.size(), 6u);
    EXPECT_NEAR(std::fabs(x[0]), 0.3, 1e-12);
    EXPECT_NEAR(x[0] + x[3], 0.0, 1e-12);
    for (const int k : {1, 2, 4, 5}) EXPECT_NEAR(x[k], 0.0, 1e-7);

    // Equal entries: no dissimilarity at all.
    DeviceArray<double> flat(std::vector<double>(25, 0.3));
    for (const double v : gpu_mds(flat.get(), 5, false)) EXPECT_EQ(v, 0.0);
}

TEST_F(GpuMds, MemoryCheckAsksTheDeviceWhenNothingIsRecorded) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    EXPECT_EQ(rf::cuda::gpu_mds_memory_required(1000), int64_t{32072008});
    EXPECT_EQ(rf::cuda::gpu_mds_memory_required(100000), int64_t{320007200008});

    rf::cuda::GpuDeviceInfo& info = rf::cuda::GpuDeviceInfo::instance();
    const bool recorded = info.initialized;
    info.initialized = false;
    set_free_mb(100);
    // 1.5 x 32 MB fits in 100 MB; 1.5 x 128 MB does not, though the 8 GiB
    // that an empty record assumes would hold it.
    EXPECT_TRUE(rf::cuda::gpu_mds_memory_check(1000).ok);
    const rf::cuda::GpuMdsMemoryCheck check = rf::cuda::gpu_mds_memory_check(2000);
    info.initialized = recorded;
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.message.rfind("GPU MDS would fail due to insufficient GPU memory.\n"
                                  "  Required (with safety margin): 0.179",
                                  0),
              0u)
        << check.message;
    EXPECT_NE(check.message.find(" GB\n  Available GPU memory: 0.09765"), std::string::npos)
        << check.message;
    EXPECT_NE(check.message.find(" GB\n  Dataset size: 2000 samples\n\n"), std::string::npos);

    DeviceArray<double> P_d(std::vector<double>(static_cast<size_t>(2000) * 2000, 0.5));
    set_free_mb(40);
    info.initialized = false;
    const std::string refused = rf::cuda::gpu_mds_memory_check(2000).message;
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(message_of([&] { gpu_mds(P_d.get(), 2000, true); }), refused);
    info.initialized = recorded;
    EXPECT_EQ(message_of([&] { gpu_mds(P_d.get(), 2000, false); }),
              "Failed to allocate GPU memory for distance matrix");
#endif
}

}  // namespace
