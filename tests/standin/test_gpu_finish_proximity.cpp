// Proximity finishing on the device gives the CPU routine's bits, from an
// asymmetric accumulated matrix, and leaves its input alone.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cuda/proximity/rf_finishprox.hpp"
#include "proximity.hpp"
#include "tests/standin/proximity_fixtures.hpp"

namespace {

class GpuFinishProximity : public ProximityDeviceTest {};

struct Accumulated {
    std::vector<int32_t> nout;
    std::vector<double> sums;  // asymmetric, with a non-zero diagonal
};

Accumulated accumulated(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> count(0, 9);
    std::uniform_real_distribution<double> u(0.0, 8.0);
    Accumulated a{std::vector<int32_t>(n), std::vector<double>(static_cast<size_t>(n) * n)};
    for (int32_t& c : a.nout) c = count(rng);  // about one sample in ten never out of bag
    for (double& v : a.sums) v = u(rng);
    return a;
}

TEST_F(GpuFinishProximity, EqualsTheCpuFinishOnBothSidesOfTheDeviceThreshold) {
    for (const int32_t n : {499, 500}) {
        SCOPED_TRACE(testing::Message() << n << " samples");
        const Accumulated a = accumulated(n, 3u + n);
        const std::vector<double> input = a.sums;
        std::vector<double> expected(input.size()), finished(input.size(), -1.0);
        rf::finish_proximity(n, a.nout.data(), input.data(), expected.data());
        EXPECT_EQ(rf::cuda::gpu_finish_proximity(n, a.nout.data(), a.sums.data(),
                                                 finished.data()),
                  0);
        EXPECT_EQ(finished, expected);
        EXPECT_EQ(a.sums, input) << "the input is only read";
    }
}

TEST_F(GpuFinishProximity, DeviceFailureReturnsItsCodeWithTheCpuResult) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    const int32_t n = 500;
    const Accumulated a = accumulated(n, 8u);
    std::vector<double> expected(a.sums.size()), finished(a.sums.size(), -1.0);
    rf::finish_proximity(n, a.nout.data(), a.sums.data(), expected.data());
    fail_malloc_at(2);
    testing::internal::CaptureStderr();
    const int32_t code =
        rf::cuda::gpu_finish_proximity(n, a.nout.data(), a.sums.data(), finished.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, static_cast<int32_t>(cudaErrorMemoryAllocation));
    EXPECT_NE(err.find("CUDA error in cuda/rf_finishprox:"), std::string::npos) << err;
    EXPECT_EQ(finished, expected);
#endif
}

}  // namespace
