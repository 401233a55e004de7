// Host time of the dense grower's look planning, and the plans it makes.
//
//   bench_dense_level_planner [repeats]
//
// Prints, for two lopsided levels of one tree on the exact route (1M rows,
// mtry 3, ranked), each planned level's search: blocks a tree, group,
// launches, windows, the modelled seconds of its costliest launch and of
// the whole level. Then plans looks for batches of 100 trees at 8,000 to
// 20,000 open nodes, `repeats` times each, and prints the milliseconds one
// look takes. The device's grower plans a look every one to four levels
// while the device waits, so a look should take a few milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "tests/cpp/planner_shapes.hpp"
#include "gpu_batch_footprint.hpp"

namespace {

using rf::dense_plan::LevelSearch;
using rf::dense_plan::LookPlan;
using rf::dense_plan::SearchShape;
using rf::dense_plan::TreeLevel;

using planner_shapes::exact_shape;
using planner_shapes::kGroupEntries;

void print_look(const char* title, const SearchShape& s, const std::vector<TreeLevel>& trees,
                int32_t multiprocessors) {
    const LookPlan look = rf::dense_plan::plan_look(s, trees, multiprocessors, kGroupEntries);
    std::printf("%s: %zu slice(s), %d level(s)\n", title, look.slices.size(), look.levels);
    for (size_t i = 0; i < look.slices.size() && i < 2; ++i)
        for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
            const LevelSearch& plan = look.plans[i][ahead];
            const double launch = rf::cuda::modelled_launch_seconds(
                rf::dense_plan::planned_search_cost(s, trees, look.slices[i], ahead, plan), 1,
                multiprocessors);
            const double level = rf::dense_plan::planned_level_seconds(
                s, trees, look.slices[i], ahead, plan, multiprocessors);
            std::printf(
                "  slice %zu level %d: parts %d group %d slots %d launches %d windows %d: "
                "%.1f ms a launch, %.1f ms the level\n",
                i, ahead, plan.parts, plan.group, plan.node_slots, plan.launches, plan.windows,
                1e3 * launch, 1e3 * level);
        }
}

// Trees of a batch at a look deep in growth: 8,000 to 20,000 open nodes,
// their biggest node of 2,000 rows to half the in-bag rows.
std::vector<TreeLevel> deep_trees(int32_t count, int64_t in_bag) {
    std::vector<TreeLevel> trees;
    for (int32_t b = 0; b < count; ++b) {
        const int64_t open = 8000 + (12000 * static_cast<int64_t>(b)) / std::max(count - 1, 1);
        const int64_t most = 2000 + ((in_bag / 2 - 2000) * ((b * 37) % count)) / count;
        trees.push_back(TreeLevel{open, 2 * open, most});
    }
    return trees;
}

// The look's modelled search seconds (every slice's planned levels) and
// its longest launch's.
struct LookSeconds {
    double levels = 0.0, longest = 0.0;
};

LookSeconds look_seconds(const SearchShape& s, const std::vector<TreeLevel>& trees,
                         const LookPlan& look, int32_t multiprocessors) {
    LookSeconds seconds;
    for (size_t i = 0; i < look.slices.size(); ++i)
        for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
            const LevelSearch& plan = look.plans[i][ahead];
            seconds.levels += rf::dense_plan::planned_level_seconds(s, trees, look.slices[i],
                                                                    ahead, plan, multiprocessors);
            seconds.longest = std::max(
                seconds.longest,
                rf::cuda::modelled_launch_seconds(
                    rf::dense_plan::planned_search_cost(s, trees, look.slices[i], ahead, plan), 1,
                    multiprocessors));
        }
    return seconds;
}

double look_milliseconds(const SearchShape& s, const std::vector<TreeLevel>& trees,
                         int32_t multiprocessors, int32_t repeats) {
    size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int32_t r = 0; r < repeats; ++r)
        sink += rf::dense_plan::plan_look(s, trees, multiprocessors, kGroupEntries).slices.size();
    const auto t1 = std::chrono::steady_clock::now();
    if (sink == 0) std::printf("(no slices)\n");
    return 1e3 * std::chrono::duration<double>(t1 - t0).count() / repeats;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t repeats = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 20;
    const int32_t rows = 1000000;
    print_look("1M rows, 2 classes, 20,001 open beside 505,600 rows, 30 SMs",
               exact_shape(1, rows, 2, 3), {TreeLevel{20001, 40002, 505600}}, 30);
    print_look("1M rows, 10 classes, 60,001 open beside 316,000 rows, 108 SMs",
               exact_shape(1, rows, 10, 3), {TreeLevel{60001, 120002, 316000}}, 108);
    struct Batch {
        int32_t classes, mtry, multiprocessors;
    };
    const Batch batches[] = {{2, 3, 30}, {10, 3, 108}, {2, 30, 30}, {12, 30, 108}};
    for (const Batch& b : batches) {
        const SearchShape s = exact_shape(100, rows, b.classes, b.mtry);
        const std::vector<TreeLevel> trees = deep_trees(100, 632000);
        const LookPlan look = rf::dense_plan::plan_look(s, trees, b.multiprocessors, kGroupEntries);
        const LookSeconds modelled = look_seconds(s, trees, look, b.multiprocessors);
        std::printf(
            "100 trees at 8,000-20,000 open, %d classes, mtry %d, %d SMs: %zu slices, %d levels "
            "(modelled %.2f s, longest launch %.1f ms), %.2f ms a look\n",
            b.classes, b.mtry, b.multiprocessors, look.slices.size(), look.levels,
            modelled.levels, 1e3 * modelled.longest,
            look_milliseconds(s, trees, b.multiprocessors, repeats));
    }
    return 0;
}
