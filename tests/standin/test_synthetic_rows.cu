// Synthetic rows drawn on the device from the real rows, feature by feature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cuda/dense/synthetic_rows_gpu.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

class SyntheticRowsTest : public DeviceTest {
protected:
    // Real rows (value r * 10 + f in column f), then n_synth rows of -1.
    static std::vector<float> matrix(int32_t n_real, int32_t n_synth, int32_t m) {
        std::vector<float> data(static_cast<size_t>(n_real + n_synth) * m, -1.0f);
        for (int32_t r = 0; r < n_real; ++r)
            for (int32_t f = 0; f < m; ++f) data[r * m + f] = static_cast<float>(r * 10 + f);
        return data;
    }
    static std::vector<float> generate(int32_t n_real, int32_t n_synth, int32_t m, int32_t seed) {
        DeviceArray<float> data(matrix(n_real, n_synth, m));
        EXPECT_EQ(rf::generate_synthetic_rows_gpu(data.get(), n_real, n_synth, m, seed, nullptr),
                  cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return data.to_host();
    }
    static std::vector<float> column(const std::vector<float>& data, int32_t m, int32_t f,
                                     int32_t from, int32_t to) {
        std::vector<float> c;
        for (int32_t r = from; r < to; ++r) c.push_back(data[r * m + f]);
        return c;
    }
};

TEST_F(SyntheticRowsTest, AsManySyntheticAsRealRowsPermuteEachColumn) {
    const int32_t n = 60, m = 3;
    const std::vector<float> data = generate(n, n, m, 5);
    bool reordered = false;
    for (int32_t f = 0; f < m; ++f) {
        std::vector<float> real = column(data, m, f, 0, n);
        std::vector<float> synth = column(data, m, f, n, 2 * n);
        reordered = reordered || synth != real;
        std::sort(synth.begin(), synth.end());
        EXPECT_EQ(synth, real) << "feature " << f;
    }
    EXPECT_TRUE(reordered);
    // More synthetic rows: a permutation first, then draws from the column.
    const std::vector<float> more = generate(n, 2 * n + 7, m, 5);
    std::vector<float> head = column(more, m, 1, n, 2 * n);
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head, column(more, m, 1, 0, n));
    for (const float v : column(more, m, 1, 2 * n, 3 * n + 7))
        EXPECT_TRUE(v >= 1.0f && v <= 591.0f && static_cast<int32_t>(v) % 10 == 1) << v;
}

TEST_F(SyntheticRowsTest, OneRealRowGivesConstantColumns) {
    const std::vector<float> data = generate(1, 9, 2, 3);
    for (int32_t f = 0; f < 2; ++f)
        EXPECT_EQ(column(data, 2, f, 1, 10), std::vector<float>(9, static_cast<float>(f)));
}

TEST_F(SyntheticRowsTest, FewerSyntheticRowsSampleTheRealColumn) {
    const std::vector<float> data = generate(50, 20, 2, 8);
    for (const float v : column(data, 2, 0, 50, 70))
        EXPECT_TRUE(v >= 0.0f && v <= 490.0f && static_cast<int32_t>(v) % 10 == 0) << v;
}

TEST_F(SyntheticRowsTest, SeedDecidesTheRowsAndEmptyCountsLaunchNothing) {
    EXPECT_EQ(generate(40, 40, 3, 11), generate(40, 40, 3, 11));
    EXPECT_NE(generate(40, 40, 3, 11), generate(40, 40, 3, 12));
    for (const int32_t n_synth : {0, -2}) {
        const std::vector<float> untouched = matrix(5, 3, 2);
        DeviceArray<float> data(untouched);
        EXPECT_EQ(rf::generate_synthetic_rows_gpu(data.get(), 5, n_synth, 2, 1, nullptr),
                  cudaSuccess);
        EXPECT_EQ(rf::generate_synthetic_rows_gpu(data.get(), 0, 3, 2, 1, nullptr), cudaSuccess);
        EXPECT_EQ(rf::generate_synthetic_rows_gpu(data.get(), 5, 3, 0, 1, nullptr), cudaSuccess);
        EXPECT_EQ(data.to_host(), untouched);
    }
}

// A launch that fails answers its error (and leaves none behind) instead of
// passing for rows drawn.
TEST_F(SyntheticRowsTest, FailedLaunchAnswersItsError) {
#if defined(KAV_STANDIN)  // a destroyed stream is undefined on a real device
    DeviceArray<float> data(matrix(5, 3, 2));
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    EXPECT_NE(rf::generate_synthetic_rows_gpu(data.get(), 5, 3, 2, 1, destroyed), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
#endif
}

}  // namespace
