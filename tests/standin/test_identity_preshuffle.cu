// The shuffled identity permutation made by a block in rounds equals the
// serial rule (a swap of q and seed mod (q + 1) for q from the top, the seed
// stepped by 1664525 seed + 1013904223 before each draw), whatever the
// block's size and the order its threads run in.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/importance/identity_preshuffle.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

std::vector<int32_t> serial_preshuffle(int32_t n, uint32_t seed) {
    std::vector<int32_t> perm(static_cast<size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    for (int32_t q = n - 1; q >= 1; --q) {
        seed = seed * 1664525u + 1013904223u;
        std::swap(perm[q], perm[seed % static_cast<uint32_t>(q + 1)]);
    }
    return perm;
}

class IdentityPreshuffle : public DeviceTest {};

TEST_F(IdentityPreshuffle, EqualsTheSerialRule) {
    struct Case {
        int32_t n;
        uint32_t seed;
    };
    const Case cases[] = {{1, 7}, {2, 0}, {5, 12345}, {257, 0xFFFFFFFFu}, {3000, 42}};
    for (const Case& k : cases) {
        const std::vector<int32_t> want = serial_preshuffle(k.n, k.seed);
        for (const int threads : {1, 32, 256}) {
            for (const uint64_t schedule : {0ull, 5ull}) {
                SCOPED_TRACE("n " + std::to_string(k.n) + ", seed " + std::to_string(k.seed) +
                             ", " + std::to_string(threads) + " threads, schedule " +
                             std::to_string(schedule));
                use_thread_order(schedule);
                DeviceArray<int32_t> perm(static_cast<size_t>(k.n));
                DeviceArray<int32_t> work(3 * static_cast<size_t>(k.n));
                rf::cuda::launch(rf::gpu_init_preshuffle_kernel, 1, threads, 0, nullptr,
                                 perm.get(), k.n, k.seed, work.get());
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                EXPECT_EQ(perm.to_host(), want);
            }
        }
    }
    // Two seeds give two permutations.
    EXPECT_NE(serial_preshuffle(257, 1), serial_preshuffle(257, 2));
}

}  // namespace
