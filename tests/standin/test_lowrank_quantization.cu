// Codes of the low-rank factors: the host FP16 encoder against the device
// conversion, INT8 and NF4 round trips, and the INT8 range over many values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/lowrank/lowrank_quantization.cuh"
#include "device_array.hpp"
#include "sanitizer_sizes.hpp"
#include "standin_fixture.hpp"

namespace {

using rf::cuda::QuantizedFactor;

class LowRankQuantization : public DeviceTest {};

uint16_t reference_half(float x) {
    const __half h = __float2half_rn(x);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

TEST_F(LowRankQuantization, HostHalfEncoderMatchesTheDeviceConversion) {
    const float two_m25 = std::ldexp(1.0f, -25);
    const std::vector<float> values = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1.0f / 3.0f, 65504.0f, 65519.0f, 65520.0f, -65520.0f,
        1e6f, -1e6f, INFINITY, -INFINITY, 6.1035156e-5f, 6.0e-5f, 5.9604645e-8f, two_m25,
        -two_m25, std::nextafter(two_m25, 1.0f), 3.0f * two_m25, 2.9802322e-8f * 3,
        1.00048828125f, 1.000732421875f, 2049.0f, 2051.0f, 1e-7f, -3.3e-6f, 0.999f};
    for (float v : values) {
        EXPECT_EQ(rf::cuda::float_to_half_bits(v), reference_half(v)) << v;
    }
    std::mt19937 g(7);
    for (int i = 0; i < 20000; ++i) {
        uint32_t bits = g();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (std::isnan(v)) {
            EXPECT_EQ(rf::cuda::float_to_half_bits(v), 0x7FFF);
            continue;
        }
        ASSERT_EQ(rf::cuda::float_to_half_bits(v), reference_half(v)) << v;
    }
}

// Each level's half step: INT8 over the whole factor's range, NF4 per
// column's largest magnitude.
TEST_F(LowRankQuantization, RoundTripsStayWithinHalfAStep) {
    // Under a sanitizer fewer rows: still several blocks a launch, and an odd
    // count of values for NF4's last byte.
    const int64_t n = kavtest::sized(301, 61);
    const int32_t rank = 5;
    std::mt19937 g(3);
    std::normal_distribution<double> z(0.0, 1.0);
    std::vector<double> x(static_cast<size_t>(n * rank));
    for (int32_t c = 0; c < rank; ++c)
        for (int64_t i = 0; i < n; ++i) x[c * n + i] = z(g) * (c + 1) + (c == 2 ? 4.0 : 0.0);
    const DeviceArray<double> values(x);
    for (const int32_t level : {rf::cuda::kFp16, rf::cuda::kInt8, rf::cuda::kNf4}) {
        QuantizedFactor q;
        ASSERT_EQ(rf::cuda::quantize_factor(values.get(), n, rank, level, q), cudaSuccess);
        DeviceArray<double> back(x.size());
        ASSERT_EQ(rf::cuda::dequantize_factor(q, back.get()), cudaSuccess);
        const std::vector<double> y = back.to_host();
        const double lo = *std::min_element(x.begin(), x.end());
        const double hi = *std::max_element(x.begin(), x.end());
        for (int32_t c = 0; c < rank; ++c) {
            double absmax = 0;
            for (int64_t i = 0; i < n; ++i) absmax = std::max(absmax, std::fabs(x[c * n + i]));
            double half_step = 0;
            if (level == rf::cuda::kFp16) half_step = absmax * std::ldexp(1.0, -11);
            if (level == rf::cuda::kInt8) half_step = 0.5 * (hi - lo) / 255.0;
            if (level == rf::cuda::kNf4) half_step = 0.5 * absmax / 7.0;
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_LE(std::fabs(y[c * n + i] - x[c * n + i]), half_step * 1.001 + 1e-6)
                    << "level " << level << " column " << c << " row " << i;
            }
        }
    }
}

// The extremes lie past the first 65,536 values: block minima and maxima
// beyond the first 256, which the final reduction's threads take in a
// second round. Under a sanitizer (every thread of the race check a fiber
// of its own) just past them: 257 blocks.
TEST_F(LowRankQuantization, Int8ScaleCoversEveryValue) {
    const size_t count = kavtest::sized(100000, 65600);
    std::mt19937 g(11);
    std::uniform_real_distribution<double> u(-3.0, 5.0);
    std::vector<double> x(count);
    for (double& v : x) v = u(g);
    x[kavtest::sized(77777, 65555)] = -9.5;
    x[count - 1] = 12.25;
    const DeviceArray<double> values(x);
    DeviceArray<float> params(2);
    rf::cuda::compute_int8_scale(values.get(), count, params.get(), params.get() + 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<float> p = params.to_host();
    const float scale = (12.25f - (-9.5f)) / 255.0f;
    EXPECT_FLOAT_EQ(p[0], scale);
    EXPECT_FLOAT_EQ(p[1], -128.0f - (-9.5f) / scale);
}

// The INT8 kernels with scale and zero point passed by value: each element
// takes the shared code (saturating at both ends) and decodes within half a
// step of its value.
TEST_F(LowRankQuantization, Int8KernelsWithScaleByValue) {
    const std::vector<double> x = {-2.0, -1.0, -0.26, 0.0, 0.5, 1.0, 1.74, 3.0, -40.0, 40.0};
    const float scale = 3.0f / 255.0f;
    const float zero = -128.0f - (-1.0f) / scale;  // codes -128 .. 127 span -1 .. 2
    const int64_t count = static_cast<int64_t>(x.size());
    const DeviceArray<double> values(x);
    DeviceArray<int8_t> codes(x.size());
    DeviceArray<double> back(x.size());
    rf::cuda::launch(rf::cuda::quantize_factors_fp32_to_int8_kernel, 1, 4, 0, nullptr,
                     static_cast<const double*>(values.get()), codes.get(), count, scale, zero);
    rf::cuda::launch(rf::cuda::dequantize_factors_int8_to_fp32_kernel, 2, 4, 0, nullptr,
                     static_cast<const int8_t*>(codes.get()), back.get(), count, scale, zero);
    const std::vector<int8_t> q = codes.to_host();
    const std::vector<double> y = back.to_host();
    for (size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(x[i]);
        EXPECT_EQ(q[i], rf::cuda::int8_code(static_cast<float>(x[i]), scale, zero));
        const double clamped = std::min(2.0, std::max(-1.0, x[i]));
        EXPECT_NEAR(y[i], clamped, 0.5 * scale + 1e-6);
    }
    EXPECT_EQ(q[8], -128);
    EXPECT_EQ(q[9], 127);
}

}  // namespace
