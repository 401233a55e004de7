// A wave's nodes shared out among teams by cost: every node goes to one
// team, in order, each team's work stays within its part of the total plus
// one node, and the shares do not depend on the block's width; a costly
// node goes to a group of blocks by its cost. Checked against the rules
// written out on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/sparse/sparse_wave_shares.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

constexpr int kMostTeams = 64;

// Nodes [first, first + count) of `costs` (indexed by node) shared among
// `teams` teams.
__global__ void share_kernel(const long long* costs, int first, int count, int teams,
                             int* team_first) {
    __shared__ int starts[kMostTeams + 1];
    __shared__ long long cells[256];
    rf::cuda::share_by_cost(first, first + count, teams, [&](int k) { return costs[k]; }, starts,
                            cells);
    for (int g = static_cast<int>(threadIdx.x); g <= teams; g += static_cast<int>(blockDim.x))
        team_first[g] = starts[g];
}

// Team g starts at the first node whose cost before it is at least g/teams
// of the total (every team at the end when the total is 0).
std::vector<int> expected_starts(const std::vector<long long>& costs, int first, int teams) {
    const int last = static_cast<int>(costs.size());
    const long long total = std::accumulate(costs.begin() + first, costs.end(), 0ll);
    std::vector<int> starts(teams + 1, last);
    if (total == 0) return starts;
    for (int g = 0; g <= teams; ++g) {
        long long before = 0;
        for (int k = first; k < last; before += costs[k], ++k)
            if (before * teams >= static_cast<long long>(g) * total) {
                starts[g] = k;
                break;
            }
    }
    return starts;
}

class WaveShares : public DeviceTest {};
class NodeGroups : public DeviceTest {};

struct ShareCase {
    std::string name;
    std::vector<long long> costs;  // nodes [0, first) are not in the wave
    int first;
    int teams;
};

TEST_F(WaveShares, EveryNodeOnceInOrderWithinATeamsPart) {
    std::vector<long long> skewed(300, 33);
    skewed[40] = 100000;  // one node bigger than every team's part
    std::vector<long long> partition(500);
    for (size_t k = 0; k < partition.size(); ++k) partition[k] = k % 3 == 0 ? 0 : 32 + k % 97;
    std::vector<long long> ramp(1000);
    for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = 32 + static_cast<long long>(k * k);
    const std::vector<ShareCase> cases = {
        {"equal nodes", std::vector<long long>(97, 40), 0, 32},
        {"fewer nodes than teams", {9, 500, 33, 70000, 33}, 1, 32},
        {"one node", {70, 200000}, 1, 32},
        {"a node bigger than a part", skewed, 3, 32},
        {"split nodes among terminal ones", partition, 17, 32},
        {"every node terminal", std::vector<long long>(50, 0), 0, 32},
        {"sizes growing along the wave", ramp, 0, 4},
        {"more nodes than threads", std::vector<long long>(2000, 35), 0, 64},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> want = expected_starts(c.costs, c.first, c.teams);
        const int count = static_cast<int>(c.costs.size()) - c.first;
        DeviceArray<long long> costs(c.costs);
        for (int threads : {32, 256}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            DeviceArray<int> starts(c.teams + 1);
            rf::cuda::launch(share_kernel, 1, threads, 0, nullptr,
                             static_cast<const long long*>(costs.get()), c.first, count, c.teams,
                             starts.get());
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<int> got = starts.to_host();
            EXPECT_EQ(got, want);
            const long long total =
                std::accumulate(c.costs.begin() + c.first, c.costs.end(), 0ll);
            const long long biggest = *std::max_element(c.costs.begin() + c.first, c.costs.end());
            for (int g = 0; g < c.teams; ++g) {
                ASSERT_LE(got[g], got[g + 1]) << "team " << g;
                const long long work = std::accumulate(c.costs.begin() + got[g],
                                                       c.costs.begin() + got[g + 1], 0ll);
                EXPECT_LE(work * c.teams, total + biggest * c.teams) << "team " << g;
            }
            if (total > 0) EXPECT_EQ(got[0], c.first);
            EXPECT_EQ(got[c.teams], static_cast<int>(c.costs.size()));
        }
    }
}

// Block `part` of `parts`: its group among the big nodes (cost above 0) of
// nodes [0, count).
__global__ void group_kernel(const long long* costs, int count, int parts, int* groups) {
    __shared__ int group_first[kMostTeams + 1];
    __shared__ long long cells[256];
    const int part = static_cast<int>(blockIdx.x);
    const rf::cuda::NodeGroup g = rf::cuda::group_by_cost(
        0, count, part, parts, [&](int k) { return costs[k]; }, group_first, cells);
    if (threadIdx.x == 0) {
        groups[3 * part] = g.index;
        groups[3 * part + 1] = g.rank;
        groups[3 * part + 2] = g.size;
    }
}

// Fewer big nodes than blocks: each big node gets a run of consecutive
// blocks, one and its cost's share of the others (as even as the division
// allows for equal costs), and each block one node and its rank. Nodes of
// no cost take none.
TEST_F(NodeGroups, EveryBlockOneNodeEveryNodeBlocksByItsCost) {
    struct GroupCase {
        std::string name;
        std::vector<long long> costs;
        int parts;
    };
    std::vector<GroupCase> cases;
    for (int parts : {1, 2, 4, 7})
        for (int big = 1; big <= parts; ++big)
            cases.push_back({std::to_string(big) + " equal nodes", std::vector<long long>(big, 130),
                             parts});
    cases.push_back({"one costly node among small ones", {130, 130, 9000, 130}, 16});
    cases.push_back({"nodes of no cost between", {0, 500, 0, 0, 1500, 0}, 9});
    std::vector<long long> ramp(40);
    for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = 128 + static_cast<long long>(k * k * 7);
    cases.push_back({"sizes growing along the wave", ramp, 64});
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name + ", " + std::to_string(c.parts) + " blocks");
        std::vector<long long> before;  // costs before each big node
        long long total = 0;
        for (long long cost : c.costs) {
            if (cost > 0) before.push_back(total);
            total += cost;
        }
        const int big = static_cast<int>(before.size());
        before.push_back(total);
        // Big node i's first block, written out on the host.
        const auto first_of = [&](int i) {
            return i == big ? c.parts
                            : static_cast<int>(i + (before[i] * (c.parts - big) + total - 1) / total);
        };
        DeviceArray<long long> costs(c.costs);
        DeviceArray<int> groups(3 * c.parts);
        rf::cuda::launch(group_kernel, c.parts, 64, 0, nullptr,
                         static_cast<const long long*>(costs.get()),
                         static_cast<int>(c.costs.size()), c.parts, groups.get());
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<int> got = groups.to_host();
        std::vector<int> blocks_of(big, 0);
        for (int part = 0; part < c.parts; ++part) {
            const int index = got[3 * part], rank = got[3 * part + 1], size = got[3 * part + 2];
            ASSERT_GE(index, 0);
            ASSERT_LT(index, big);
            EXPECT_EQ(rank, part - first_of(index)) << "block " << part;
            EXPECT_EQ(size, first_of(index + 1) - first_of(index)) << "block " << part;
            ++blocks_of[index];
        }
        for (int i = 0; i < big; ++i) {
            EXPECT_GE(blocks_of[i], 1) << "node " << i;
            // At least its cost's share of the blocks past one a node.
            const long long cost = before[i + 1] - before[i];
            EXPECT_GE(blocks_of[i] * total, cost * (c.parts - big)) << "node " << i;
            if (c.name.find("equal") != std::string::npos)
                EXPECT_TRUE(blocks_of[i] == c.parts / big ||
                            blocks_of[i] == (c.parts + big - 1) / big)
                    << "node " << i;
        }
    }
}

// As many big nodes as blocks, shared out by cost: every node is grown by
// one block's run or, costlier than a part, by a group of its run's block
// and the blocks after it that its cost leaves without a node, ranks 0 to
// size - 1; no block grows more than its part and one node alone, or a
// group's share of a node that spans at most one part more than the group.
TEST_F(NodeGroups, ANodeCostlierThanAPartTakesTheBlocksItLeavesWithoutNodes) {
    std::vector<long long> skewed(300, 33);
    skewed[40] = 100000;
    std::vector<long long> last_costly(200, 50);
    last_costly.back() = 60000;
    std::vector<long long> ramp(1000);
    for (size_t k = 0; k < ramp.size(); ++k) ramp[k] = 32 + static_cast<long long>(k * k);
    const std::vector<ShareCase> cases = {
        {"equal nodes", std::vector<long long>(97, 40), 0, 32},
        {"one node bigger than many parts", skewed, 3, 32},
        {"the last node bigger than many parts", last_costly, 0, 64},
        {"sizes growing along the wave", ramp, 0, 64},
    };
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> starts = expected_starts(c.costs, c.first, c.teams);
        const long long total = std::accumulate(c.costs.begin() + c.first, c.costs.end(), 0ll);
        std::map<int, std::vector<int>> ranks;  // grouped node: its blocks' ranks
        std::vector<int> grown(c.costs.size(), 0);
        for (int part = 0; part < c.teams; ++part) {
            SCOPED_TRACE("block " + std::to_string(part));
            const rf::cuda::RunShare mine = rf::cuda::run_share(starts.data(), part, c.teams);
            ASSERT_LE(c.first, mine.first);
            ASSERT_LE(mine.first, mine.last);
            long long alone = 0, biggest = 0;
            for (int k = mine.first; k < std::min(mine.grouped_from, mine.last); ++k) {
                alone += c.costs[k];
                biggest = std::max(biggest, c.costs[k]);
                ++grown[k];
            }
            EXPECT_LE(alone * c.teams, total + biggest * c.teams);
            if (mine.grouped_from >= mine.last) continue;
            ASSERT_EQ(mine.grouped_from, mine.last - 1);
            const int k = mine.grouped_from;
            if (mine.group.rank == 0) ++grown[k];
            ranks[k].push_back(mine.group.rank);
            EXPECT_LT(c.costs[k] * c.teams, (mine.group.size + 1) * total);
            if (mine.group.size > 1) EXPECT_GT(c.costs[k] * c.teams, total);
        }
        for (size_t k = c.first; k < c.costs.size(); ++k) EXPECT_EQ(grown[k], 1) << "node " << k;
        size_t widest = 0;
        for (const auto& [k, seen] : ranks) {
            widest = std::max(widest, seen.size());
            std::vector<int> want(seen.size());
            std::iota(want.begin(), want.end(), 0);
            EXPECT_EQ(seen, want) << "node " << k;
            for (int part = 0; part < c.teams; ++part) {
                const rf::cuda::RunShare mine = rf::cuda::run_share(starts.data(), part, c.teams);
                if (mine.grouped_from == k && mine.last == k + 1)
                    EXPECT_EQ(mine.group.size, static_cast<int>(seen.size())) << "node " << k;
            }
        }
        if (c.name.find("bigger") != std::string::npos) EXPECT_GT(widest, 1u);
    }
}

}  // namespace
