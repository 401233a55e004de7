// The full-matrix proximity kernels at their four widths on a hand-made tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/proximity/full_matrix_proximity.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::QuantizationLevel;
using rf::cuda::decode_proximity_element;
using rf::cuda::proximity_matrix_bytes;

class FullMatrixProximity : public DeviceTest {};

TEST_F(FullMatrixProximity, EveryLeafPairAtEachWidth) {
    // Leaf 0: samples 0-3 with in-bag counts 2, 1, 1, 0 (total 4); leaf 1:
    // samples 4 and 5, both out of bag; leaf 2: sample 6 alone, count 3. The
    // last byte element sits in a word of its own past n * n = 49 bytes.
    const int32_t n = 7;
    const std::vector<int32_t> nodexb = {0, 0, 0, 0, 1, 1, 2};
    const std::vector<int32_t> nin = {2, 1, 1, 0, 0, 0, 3};
    const std::vector<int32_t> ndbegin = {0, 4, 6, 7};
    const std::vector<int32_t> members = {0, 1, 2, 3, 4, 5, 6};
    // Stored value of the shares 1, 1/2 and 1/4 at each level.
    struct Case {
        QuantizationLevel level;
        double one, half, quarter;
    };
    const Case cases[] = {
        {QuantizationLevel::FP32, 1.0, 0.5, 0.25},
        {QuantizationLevel::FP16, 1.0, 0.5, 0.25},
        {QuantizationLevel::INT8, 127.0 / 127.0, 63.0 / 127.0, 31.0 / 127.0},
        {QuantizationLevel::NF4, 7.0 / 7.0, 4.0 / 7.0, 2.0 / 7.0},
    };
    DeviceArray<int32_t> nodexb_d(nodexb), nin_d(nin), ndbegin_d(ndbegin), members_d(members);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level));
        const int64_t bytes = proximity_matrix_bytes(c.level, n * n);
        DeviceArray<uint8_t> matrix(static_cast<size_t>(bytes));
        ASSERT_EQ(cudaMemset(matrix.get(), 0, bytes), cudaSuccess);
        rf::cuda::launch_quantized_proximity(c.level, nodexb_d.get(), nin_d.get(), n,
                                             ndbegin_d.get(), members_d.get(), matrix.get(), 1,
                                             4);  // grid-stride: 4 threads for 7 samples
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<uint8_t> stored = matrix.to_host();
        for (int32_t j = 0; j < n; ++j) {
            for (int32_t i = 0; i < n; ++i) {
                double expected = 0.0;
                if (i < 4 && j == 0) expected = c.half;
                if (i < 4 && (j == 1 || j == 2)) expected = c.quarter;
                if (i == 6 && j == 6) expected = c.one;
                EXPECT_DOUBLE_EQ(decode_proximity_element(c.level, stored.data(), j * n + i),
                                 expected)
                    << "(" << j << ", " << i << ")";
            }
        }
    }
}

TEST_F(FullMatrixProximity, MatrixBytesPerLevel) {
    EXPECT_EQ(proximity_matrix_bytes(QuantizationLevel::FP32, 10), 80);
    EXPECT_EQ(proximity_matrix_bytes(QuantizationLevel::FP16, 10), 20);
    EXPECT_EQ(proximity_matrix_bytes(QuantizationLevel::INT8, 10), 12);
    EXPECT_EQ(proximity_matrix_bytes(QuantizationLevel::NF4, 12), 12);
    EXPECT_EQ(proximity_matrix_bytes(static_cast<QuantizationLevel>(7), 10), 80);
    EXPECT_EQ(proximity_matrix_bytes(QuantizationLevel::FP32, int64_t{100000} * 100000),
              int64_t{80000000000});
}

}  // namespace
