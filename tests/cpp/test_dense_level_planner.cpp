// The dense grower's level plans on the host: every launch a look plans keeps
// to the launch budget by the model, whatever the level's classes, nodes
// and candidates.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "gpu_batch_footprint.hpp"

namespace {

using rf::dense_plan::LevelSearch;
using rf::dense_plan::LookPlan;
using rf::dense_plan::SearchShape;
using rf::dense_plan::TreeLevel;

// Sort memory of a card of some gigabytes.
constexpr int64_t kGroupEntries = int64_t{1} << 28;

SearchShape exact_shape(int32_t trees, int32_t rows, int32_t classes, int32_t mtry) {
    SearchShape s;
    s.trees = trees;
    s.rows = rows;
    s.classes = classes;
    s.mtry = mtry;
    s.maxnode = 2 * rows + 1;
    s.parts = rf::dense_growth_blocks_per_tree(trees, rows);
    s.ranked = true;
    return s;
}

// The modelled seconds of the costliest launch a look plans.
double longest_planned_launch(const SearchShape& s, const std::vector<TreeLevel>& trees,
                              int32_t multiprocessors) {
    const LookPlan look = rf::dense_plan::plan_look(s, trees, multiprocessors, kGroupEntries);
    double longest = 0.0;
    for (size_t i = 0; i < look.slices.size(); ++i) {
        EXPECT_EQ(look.plans[i].size(), static_cast<size_t>(look.levels));
        for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
            const LevelSearch& plan = look.plans[i][ahead];
            const rf::cuda::TreeLaunchCost launch =
                rf::dense_plan::planned_search_cost(s, trees, look.slices[i], ahead, plan);
            longest = std::max(longest,
                               rf::cuda::modelled_launch_seconds(launch, 1, multiprocessors));
        }
    }
    return longest;
}

// A lopsided level at 1M rows (632,000 in the bag), one open node of 80%
// of them beside small ones, on a card of 30 multiprocessors: above ten
// classes each block takes a slice of the class workspace, and past 2^20
// candidates' cuts the level's cuts are not all kept at once, yet every
// launch keeps to the budget, for one tree or a batch of 100.
TEST(DenseLevelPlanner, LopsidedLevelsKeepToTheBudget) {
    struct Case {
        int32_t classes, mtry;
        int64_t open;
        int32_t trees;
    };
    const Case cases[] = {
        {12, 100, 64, 1},  {12, 100, 64, 100}, {12, 33, 300, 1}, {32, 100, 64, 1},
        {10, 100, 64, 1},  {3, 600, 2048, 1},  {1, 100, 64, 1},
    };
    const int32_t rows = 1000000;
    const int64_t big = 632000 * 8 / 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.classes) + " classes, mtry " + std::to_string(c.mtry) + ", " +
                     std::to_string(c.open) + " open, " + std::to_string(c.trees) + " trees");
        const SearchShape s = exact_shape(c.trees, rows, c.classes, c.mtry);
        const std::vector<TreeLevel> trees(c.trees, TreeLevel{c.open, 2 * c.open, big});
        EXPECT_LE(longest_planned_launch(s, trees, 30), rf::cuda::kLaunchBudgetSeconds);
    }
}

}  // namespace
