// How many trees of a batch one growth launch covers. A display GPU's
// watchdog ends a kernel that runs about 2 s, and the error is sticky, so a
// launch holding every tree of a big batch must be cut into launches of a
// few trees each. A launch's time is modelled as the stand-in's profiler
// models it (bench/gpu_profile.py): (work / (64 lanes x multiprocessors) +
// critical path) x 5 ns, work and path counted in basic blocks of device
// code. The trees of a launch run side by side, so its path is about one
// tree's while its work grows with every tree.
#pragma once

#include <algorithm>
#include <cstdint>

namespace rf {
namespace cuda {

// Modelled time a launch may take: a twentieth of the watchdog's, since the
// model leaves out memory latency.
constexpr double kLaunchBudgetSeconds = 0.1;
constexpr double kSecondsPerBasicBlock = 5e-9;
constexpr int32_t kLanesPerMultiprocessor = 64;

// One tree's part of a launch in basic blocks: its work, and the longest
// path of its blocks.
struct TreeLaunchCost {
    double work = 0.0;
    double path = 0.0;
};

// The lanes a launch's work spreads over.
inline double budget_lanes(int32_t multiprocessors) {
    return static_cast<double>(kLanesPerMultiprocessor) * std::max(multiprocessors, 1);
}

// Modelled seconds of a launch of `trees` trees of this cost.
inline double modelled_launch_seconds(const TreeLaunchCost& tree, int32_t trees,
                                      int32_t multiprocessors) {
    return (tree.work * trees / budget_lanes(multiprocessors) + tree.path) *
           kSecondsPerBasicBlock;
}

// Basic blocks of the budget a launch's work may take beside its path
// (negative: the path alone passes it).
inline double budget_room(const TreeLaunchCost& item) {
    return kLaunchBudgetSeconds / kSecondsPerBasicBlock - item.path;
}

// Items (trees, rows) per launch for `items` of this cost each: the most
// whose modelled time keeps to the budget, or one where one alone passes
// it, then evened out over the launches that takes (100 items at most 40 a
// launch: 34).
inline int64_t items_per_launch(const TreeLaunchCost& item, int64_t items,
                                int32_t multiprocessors) {
    if (items <= 1) return 1;
    const double lanes = budget_lanes(multiprocessors);
    const double room = budget_room(item);
    int64_t most = items;
    if (item.work > 0.0) {
        const double fit = room > 0.0 ? room * lanes / item.work : 0.0;
        most = fit >= static_cast<double>(items) ? items
                                                 : std::max<int64_t>(1, static_cast<int64_t>(fit));
    }
    const int64_t launches = (items + most - 1) / most;
    return (items + launches - 1) / launches;
}

// Trees per launch for a batch of `trees`.
inline int32_t trees_per_launch(const TreeLaunchCost& tree, int32_t trees,
                                int32_t multiprocessors) {
    return static_cast<int32_t>(items_per_launch(tree, trees, multiprocessors));
}

}  // namespace cuda
}  // namespace rf
