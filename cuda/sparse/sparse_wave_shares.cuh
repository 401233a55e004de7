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

// The thread's run of nodes [first, last) when the block's threads take
// consecutive runs of equal length in node order.
struct ThreadNodes {
    int32_t lo;
    int32_t hi;
};

__device__ inline ThreadNodes thread_nodes(int32_t first, int32_t last) {
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    const int32_t per = (last - first + threads - 1) / threads;
    const int32_t lo = first + min(static_cast<int32_t>(threadIdx.x) * per, last - first);
    return ThreadNodes{lo, min(lo + per, last)};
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
    const ThreadNodes run = thread_nodes(first, last);
    const int32_t lo = run.lo;
    const int32_t hi = run.hi;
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
// its bits.
struct NodeGroup {
    int32_t index;
    int32_t rank;
    int32_t size;
};

// The nodes block `part` of `parts` grows, [first, last), those from
// grouped_from on by `group` (the others alone).
struct RunShare {
    int32_t first;
    int32_t last;
    int32_t grouped_from;
    NodeGroup group;
};

// Block `part`'s nodes when a wave's nodes are shared out by cost among
// `parts` blocks (starts: the share_by_cost starts of the parts, parts + 1
// of them, over a positive total). A node costlier than a part holds the
// starts of the parts after its run's, which then have no node of their
// own: those blocks join the run's block (rank 0) as the node's group, so
// a big node among many small ones does not hold the wave's path.
__host__ __device__ inline RunShare run_share(const int32_t* starts, int32_t part,
                                              int32_t parts) {
    // The first part whose start is at `node` or past it (parts + 1: none);
    // the last part whose start is at `node` or before it.
    const auto first_at = [&](int32_t node) {
        int32_t lo = 0, hi = parts + 1;
        while (lo < hi) {
            const int32_t mid = (lo + hi) / 2;
            if (starts[mid] < node)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    const auto last_at = [&](int32_t node) { return first_at(node + 1) - 1; };
    const int32_t begin = starts[part];
    const int32_t end = starts[part + 1];
    if (begin < end) return RunShare{begin, end, end - 1, NodeGroup{part, 0, last_at(end) - part}};
    const int32_t owner = first_at(begin) - 1;
    if (owner < 0) return RunShare{begin, end, end, NodeGroup{part, 0, 1}};
    return RunShare{begin - 1, begin, begin - 1,
                    NodeGroup{part, part - owner, last_at(begin) - owner}};
}

// The big nodes (cost(k) > 0) of nodes [first, last), fewer than `parts`
// blocks, each given a run of blocks in node order: one, and its cost's
// share of the other parts - big ones, so that a node twice as costly has
// about twice the blocks and no group runs long while others wait (big
// node i starts at block i + ceil(costs before it x (parts - big) / total)).
// Equal costs give runs as even as the division allows. Answers block
// `part`'s group. group_first: parts + 1 shared cells; cells: blockDim.x
// shared cells. Every thread of the block calls it; the block's barrier
// ends it.
template <class Cost>
__device__ NodeGroup group_by_cost(int32_t first, int32_t last, int32_t part, int32_t parts,
                                   const Cost& cost, int32_t* group_first, long long* cells) {
    const ThreadNodes run = thread_nodes(first, last);
    const int32_t lo = run.lo;
    const int32_t hi = run.hi;
    long long mine = 0;
    long long mine_big = 0;
    for (int32_t k = lo; k < hi; ++k) {
        const long long c = cost(k);
        mine += c;
        mine_big += c > 0 ? 1 : 0;
    }
    long long total = 0;
    long long big = 0;
    long long before = block_exclusive_sum(mine, cells, &total);
    long long index = block_exclusive_sum(mine_big, cells, &big);
    const long long others = parts - big;
    for (int32_t k = lo; k < hi; ++k) {
        const long long c = cost(k);
        if (c <= 0) continue;
        group_first[index] = static_cast<int32_t>(index + (before * others + total - 1) / total);
        ++index;
        before += c;
    }
    if (threadIdx.x == 0) group_first[big] = parts;
    __syncthreads();
    // The last group starting at or before the block.
    int32_t step = 1;
    while (2 * step < big) step *= 2;
    int32_t at = 0;
    for (; step > 0; step >>= 1)
        if (at + step < big && group_first[at + step] <= part) at += step;
    return NodeGroup{at, part - group_first[at], group_first[at + 1] - group_first[at]};
}

}  // namespace cuda
}  // namespace rf
