// The tree grower's sorts of many runs of 16-bit keys at once (the bitonic
// network with its barrier-free chunk stages, and the sort by rank), run by
// a warp team and by a block team, against std::sort run by run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_block.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

constexpr int kMostKeys = 32 * 256;

__global__ void sort_runs_kernel(const uint16_t* in, uint16_t* out, int runs, int count,
                                 bool by_rank) {
    __shared__ uint16_t keys[2 * kMostKeys];
    rf::growtree::Team team;
    team.rank = static_cast<int32_t>(threadIdx.x);
    team.size = static_cast<int32_t>(blockDim.x);
    team.warp = blockDim.x == rf::growtree::kWarpThreads;
    const int total = runs * count;
    for (int i = team.rank; i < total; i += team.size) keys[i] = in[i];
    team.sync();
    uint16_t* sorted = keys;
    if (by_rank) {
        sorted = keys + total;
        rf::growtree::team_rank_sort_runs(team, keys, sorted, runs, count);
    } else {
        rf::growtree::team_sort_runs(team, keys, runs, count);
    }
    for (int i = team.rank; i < total; i += team.size) out[i] = sorted[i];
}

struct SortCase {
    int threads;
    int runs;
    int count;
    bool by_rank;
};

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.threads << " threads, " << c.runs << " runs of " << c.count
        << (c.by_rank ? ", by rank" : ", by network");
}

class TeamSortRunsTest : public DeviceTest, public ::testing::WithParamInterface<SortCase> {};

// Keys as the binned search builds them: a bin (repeats) above the row.
std::vector<uint16_t> search_keys(int runs, int count, std::mt19937& rng) {
    std::vector<uint16_t> keys(static_cast<size_t>(runs) * count);
    for (int j = 0; j < runs; ++j) {
        std::vector<int> rows(count);
        std::iota(rows.begin(), rows.end(), 0);
        std::shuffle(rows.begin(), rows.end(), rng);
        const int bins = 1 + static_cast<int>(rng() % 256);
        for (int q = 0; q < count; ++q)
            keys[static_cast<size_t>(j) * count + q] =
                static_cast<uint16_t>((static_cast<int>(rng() % bins) << 8) | rows[q]);
    }
    return keys;
}

TEST_P(TeamSortRunsTest, SortsEveryRunLikeStdSort) {
    const SortCase c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.runs * 1000 + c.count));
    const std::vector<uint16_t> keys = search_keys(c.runs, c.count, rng);
    std::vector<uint16_t> want = keys;
    for (int j = 0; j < c.runs; ++j)
        std::sort(want.begin() + static_cast<size_t>(j) * c.count,
                  want.begin() + static_cast<size_t>(j + 1) * c.count);
    DeviceArray<uint16_t> d_in(keys);
    DeviceArray<uint16_t> d_out(keys.size());
    rf::cuda::launch(sort_runs_kernel, dim3(1), dim3(c.threads), 0, nullptr, d_in.get(),
                     d_out.get(), c.runs, c.count, c.by_rank);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(d_out.to_host(), want);
}

// Counts below, at and between powers of two; runs that leave threads idle,
// fill them exactly or give each several chunks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TeamSortRunsTest,
    ::testing::Values(SortCase{32, 1, 2, false}, SortCase{32, 1, 3, false},
                      SortCase{32, 4, 128, false}, SortCase{32, 6, 71, false},
                      SortCase{32, 5, 200, false}, SortCase{32, 32, 33, false},
                      SortCase{256, 1, 256, false}, SortCase{256, 3, 100, false},
                      SortCase{256, 32, 256, false}, SortCase{32, 4, 32, true},
                      SortCase{32, 7, 1, true}, SortCase{256, 1, 256, true},
                      SortCase{256, 6, 42, true}));

}  // namespace
