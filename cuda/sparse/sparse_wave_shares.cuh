// A wave's nodes shared out among the teams that grow them, by cost: each
// team takes a run of consecutive nodes holding about an equal part of the
// wave's work, so a team with big nodes does not run long while others
// wait.
#pragma once

#include <cstdint>

#include "cuda/common/launch.cuh"
#include "cuda/common/team_steps.cuh"

namespace rf {
namespace cuda {

// The total of cost(k) over nodes [first, last), for every thread of the
// block (cells: blockDim.x shared cells; barriers of the block).
template <class Cost>
__device__ long long wave_cost_total(int32_t first, int32_t last, const Cost& cost,
                                     long long* cells) {
    long long mine = 0;
    for (int32_t k = first + static_cast<int32_t>(threadIdx.x); k < last;
         k += static_cast<int32_t>(blockDim.x))
        mine += cost(k);
    long long total = 0;
    block_exclusive_sum(mine, cells, &total);
    return total;
}

// Nodes [first, last) shared out in node order among `teams` teams by an
// exclusive scan of cost(k) (not negative): team g grows
// [team_first[g], team_first[g + 1]), the nodes whose cost before them falls
// in the g-th of `teams` equal parts of the total. A team's work is then
// at most its part plus one node's cost, and it meets its nodes in
// increasing order. The shares depend on the costs only, not on thread
// order. team_first: teams + 1 shared cells; cells: blockDim.x shared
// cells. Every thread of the block calls it; the block's barrier ends it.
template <class Cost>
__device__ void share_by_cost(int32_t first, int32_t last, int32_t teams, const Cost& cost,
                              int32_t* team_first, long long* cells) {
    const int32_t thread = static_cast<int32_t>(threadIdx.x);
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    const int32_t per = (last - first + threads - 1) / threads;
    const int32_t lo = first + min(thread * per, last - first);
    const int32_t hi = min(lo + per, last);
    long long mine = 0;
    for (int32_t k = lo; k < hi; ++k) mine += cost(k);
    for (int32_t g = thread; g <= teams; g += threads) team_first[g] = last;
    long long total = 0;
    long long before = block_exclusive_sum(mine, cells, &total);
    if (total > 0) {
        const auto owner = [&](long long at) { return static_cast<int32_t>(at * teams / total); };
        // Team g starts at the first node whose cost before it reaches the
        // start of g's part; each start is written by one thread.
        int32_t previous = lo > first ? owner(before - cost(lo - 1)) : -1;
        for (int32_t k = lo; k < hi; ++k) {
            const int32_t now = owner(before);
            for (int32_t g = previous + 1; g <= now; ++g) team_first[g] = k;
            previous = now;
            before += cost(k);
        }
    }
    __syncthreads();
}

// The blocks of a tree that grow one big node of a wave together, when the
// wave has fewer big nodes than the tree has blocks: big node `index` goes
// to `size` consecutive blocks, of which block `part` is `rank`. Each
// searches whole candidates rank, rank + size, ..., so every score keeps
// its bits. Every block has a node and every node at least one block
// (0 < big_nodes <= parts).
struct NodeGroup {
    int32_t index;
    int32_t rank;
    int32_t size;
};

__host__ __device__ inline NodeGroup node_group(int32_t part, int32_t parts, int32_t big_nodes) {
    const int32_t index = part * big_nodes / parts;
    const auto first_of = [&](int32_t i) { return (i * parts + big_nodes - 1) / big_nodes; };
    return NodeGroup{index, part - first_of(index), first_of(index + 1) - first_of(index)};
}

}  // namespace cuda
}  // namespace rf
