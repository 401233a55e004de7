// The importance shuffles made by a block equal the serial shuffled_copy
// from the same generator state, for lists of every size class (none, one,
// a warp and either side of it, thousands), several seeds, subsequences and
// offsets, any block size and thread order, and blocks that take several
// rows in turn with one work slot.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/importance/block_shuffle.cuh"
#include "cuda/importance/varimp_walk.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

// Row g of the table: counts[g] entries of src at first[g], into out there.
struct TableRows {
    const int32_t* src;
    const int32_t* counts;
    const int64_t* first;
    int32_t* out;
    __device__ rf::cuda::ShuffleRow operator()(int64_t g) const {
        return rf::cuda::ShuffleRow{src + first[g], counts[g], out + first[g]};
    }
};

struct Generator {
    unsigned long long seed, subsequence, offset;
};

__global__ void init_states_kernel(const Generator* generators, int32_t rows,
                                   curandStateXORWOW* states) {
    const int32_t g = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (g >= rows) return;
    curand_init(generators[g].seed, generators[g].subsequence, generators[g].offset, &states[g]);
}

class BlockShuffle : public DeviceTest {};

TEST_F(BlockShuffle, EqualsTheSerialShuffle) {
    const int32_t sizes[] = {0, 1, 2, 31, 32, 33, 1000, 3001, 5000};
    const Generator generators[] = {{1, 0, 0}, {77, 5, 0}, {12345, 0, 1000}, {~0ull, 42, 7}};
    std::vector<int32_t> counts, src;
    std::vector<int64_t> first;
    std::vector<Generator> gens;
    for (const int32_t n : sizes) {
        for (const Generator& g : generators) {
            counts.push_back(n);
            first.push_back(static_cast<int64_t>(src.size()));
            gens.push_back(g);
            for (int32_t k = 0; k < n; ++k) src.push_back(3 * k + 1);
        }
    }
    const int32_t rows = static_cast<int32_t>(counts.size());
    DeviceArray<int32_t> src_d(src), counts_d(counts), want_d(src.size());
    DeviceArray<int64_t> first_d(first);
    DeviceArray<Generator> gens_d(gens);
    DeviceArray<curandStateXORWOW> states(static_cast<size_t>(rows));
    rf::cuda::launch(init_states_kernel, 1, rows, 0, nullptr, gens_d.get(), rows, states.get());
    rf::cuda::launch(rf::cuda::shuffle_rows_by_thread_kernel<TableRows>, 1, rows, 0, nullptr,
                     TableRows{src_d.get(), counts_d.get(), first_d.get(), want_d.get()}, rows,
                     static_cast<const curandStateXORWOW*>(states.get()));
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int32_t> want = want_d.to_host();
    ASSERT_NE(want, src);  // the shuffles move entries
    const int64_t most = rf::cuda::shuffle_work_ints(5000);
    for (const int threads : {32, 256}) {
        for (const uint64_t schedule : {0ull, 5ull}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, schedule " +
                         std::to_string(schedule));
            use_thread_order(schedule);
            // Two blocks, so each takes many rows in turn in its one slot.
            const int32_t blocks = 2;
            DeviceArray<int32_t> got_d(src.size());
            DeviceArray<int32_t> work(static_cast<size_t>(blocks * most));
            rf::cuda::launch(rf::cuda::shuffle_rows_kernel<TableRows>, blocks, threads, 0,
                             nullptr,
                             TableRows{src_d.get(), counts_d.get(), first_d.get(), got_d.get()},
                             int64_t{rows}, static_cast<const curandStateXORWOW*>(states.get()),
                             work.get(), most);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<int32_t> got = got_d.to_host();
            for (int32_t g = 0; g < rows; ++g) {
                SCOPED_TRACE("row " + std::to_string(g) + ", count " +
                             std::to_string(counts[g]));
                EXPECT_TRUE(std::equal(got.begin() + first[g], got.begin() + first[g] + counts[g],
                                       want.begin() + first[g]));
            }
        }
    }
}

}  // namespace
