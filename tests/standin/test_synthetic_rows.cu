// Synthetic rows drawn on the device from the real rows, feature by feature.
#include <gtest/gtest.h>

#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/dense/synthetic_rows_gpu.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// The rows one thread per feature makes with its generator's draws in
// order: copy, backward shuffle, then draws from the shuffled copy (or only
// draws, with fewer synthetic rows than real ones).
__global__ void serial_synthetic_kernel(float* data, int32_t n_real, int32_t n_synth,
                                        int32_t mdim, int32_t seed) {
    const int32_t f = blockIdx.x;
    const int32_t feature_seed =
        static_cast<int32_t>(static_cast<uint32_t>(f) * 1000003u + static_cast<uint32_t>(seed));
    curandStateXORWOW state;
    curand_init(static_cast<unsigned long long>(static_cast<long long>(feature_seed)), 0ull, 0ull,
                &state);
    const auto draw = [&](int32_t count) {
        const int32_t idx = static_cast<int32_t>(curand_uniform(&state) * static_cast<float>(count));
        return idx >= count ? count - 1 : idx;
    };
    auto cell = [&](int64_t row) -> float& { return data[row * mdim + f]; };
    if (n_synth < n_real) {
        for (int32_t j = 0; j < n_synth; ++j) cell(n_real + j) = cell(draw(n_real));
        return;
    }
    for (int32_t j = 0; j < n_real; ++j) cell(n_real + j) = cell(j);
    for (int32_t i = n_real; i >= 2; --i) {
        const int32_t r = draw(i);
        const float tmp = cell(n_real + i - 1);
        cell(n_real + i - 1) = cell(n_real + r);
        cell(n_real + r) = tmp;
    }
    for (int32_t j = n_real; j < n_synth; ++j) cell(n_real + j) = cell(n_real + draw(n_real));
}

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

// The draws are spread over threads (each skipping ahead to its run) and
// the shuffle's swaps made in rounds, with the rows the draws in order
// give: fewer, as many and more synthetic rows than real ones, runs of
// draws that span several threads.
TEST_F(SyntheticRowsTest, RowsAreThoseOfTheDrawsInOrder) {
    const struct {
        int32_t n_real, n_synth;
#if defined(KAV_STANDIN_RACECHECK)
        // The race check runs kernels a thousand times slower: both kernels, small.
    } cases[] = {{50, 20}, {60, 127}};
#else
    } cases[] = {{50, 20}, {60, 60}, {60, 127}, {1, 9}, {5000, 4500}, {2600, 6100}};
#endif
    const int32_t m = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_real) + " real rows, " + std::to_string(c.n_synth) +
                     " synthetic");
        DeviceArray<float> serial(matrix(c.n_real, c.n_synth, m));
        rf::cuda::launch(serial_synthetic_kernel, m, 1, 0, nullptr, serial.get(), c.n_real,
                         c.n_synth, m, 17);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(generate(c.n_real, c.n_synth, m, 17), serial.to_host());
    }
}

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// No launch makes a column's draws one after another on one thread: the
// longest launch's critical path (basic blocks counted by the stand-in's
// profiler, the same on any machine) is a fraction of that thread's.
TEST_F(SyntheticRowsTest, NoLaunchDrawsAColumnOnOneThread) {
    const int32_t n = 20000, m = 2;
    kav_standin::Controls c = kav_standin::controls();
    c.profile = true;
    c.profile_timed = false;
    kav_standin::set_controls(c);
    const auto longest_path = [] {
        int64_t path = 0;
        for (const kav_standin::LaunchProfile& p : kav_standin::launch_profile())
            path = std::max(path, p.critical_path);
        kav_standin::profile(true);
        return path;
    };
    kav_standin::profile(true);
    DeviceArray<float> serial(matrix(n, n, m));
    rf::cuda::launch(serial_synthetic_kernel, m, 1, 0, nullptr, serial.get(), n, n, m, 3);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const int64_t one_thread = longest_path();
    generate(n, n, m, 3);
    const int64_t spread = longest_path();
    kav_standin::set_controls(with_device());
    ASSERT_GT(spread, 0);
    EXPECT_LT(spread * 5, one_thread) << spread << " against " << one_thread;
}
#endif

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
#else
    GTEST_SKIP() << "needs the stand-in device: a destroyed stream is undefined on a real one";
#endif
}

}  // namespace
