// The dense grower's level plans on the host: every launch a look plans keeps
// to the launch budget by the model, whatever the level's classes, nodes
// and candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "tests/cpp/planner_shapes.hpp"
#include "gpu_batch_footprint.hpp"

namespace {

using rf::dense_plan::SearchShape;
using rf::dense_plan::TreeLevel;

using planner_shapes::exact_shape;
using planner_shapes::kGroupEntries;

double longest_planned_launch(const SearchShape& s, const std::vector<TreeLevel>& trees,
                              int32_t multiprocessors) {
    return rf::dense_plan::longest_planned_search_seconds(s, trees, multiprocessors,
                                                          kGroupEntries);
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

// A level of one node of half the rows beside thousands of small ones, of
// up to 10 classes (whose windows hold as many nodes as the cuts' records
// do): each block sorts and sums only its own node's rows, and a window the
// model puts over the budget is cut down, so the first level of every look
// keeps to the budget.
TEST(DenseLevelPlanner, FirstLevelsOfLopsidedLooksKeepToTheBudget) {
    struct Case {
        int32_t rows, classes, mtry;
        int64_t open, big;
        int32_t multiprocessors;
    };
    const Case cases[] = {
        {1000000, 2, 33, 4001, 505600, 30}, {1000000, 2, 33, 8001, 505600, 30},
        {200000, 2, 33, 4001, 101120, 4},   {1000000, 10, 33, 4001, 505600, 30},
        {1000000, 2, 1, 30001, 505600, 4},  {1000000, 1, 33, 4001, 505600, 30},
        // One multiprocessor: a window of a few nodes at a time.
        {1000000, 2, 3, 20001, 505600, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.classes) +
                     " classes, mtry " + std::to_string(c.mtry) + ", " + std::to_string(c.open) +
                     " open, " + std::to_string(c.multiprocessors) + " SMs");
        const SearchShape s = exact_shape(1, c.rows, c.classes, c.mtry);
        const std::vector<TreeLevel> trees(1, TreeLevel{c.open, 2 * c.open, c.big});
        const rf::dense_plan::LookPlan look =
            rf::dense_plan::plan_look(s, trees, c.multiprocessors, kGroupEntries);
        for (size_t i = 0; i < look.slices.size(); ++i) {
            const rf::cuda::TreeLaunchCost launch = rf::dense_plan::planned_search_cost(
                s, trees, look.slices[i], 0, look.plans[i][0]);
            EXPECT_LE(rf::cuda::modelled_launch_seconds(launch, 1, c.multiprocessors),
                      rf::cuda::kLaunchBudgetSeconds);
        }
    }
}

// Every planned level of a look, of every slice: those past the first keep
// to the budget (a look ends before a level that no plan keeps to it), and
// the first passes it only where the fit's roots do, which the fit's check
// names for its warning. Where one launch by place passes the budget and
// one launch of a block a node keeps to it, the plan is no longer by the
// model. The first two rows
// are lopsided levels of one tree at 1M rows whose search by place passes
// the budget even at the most launches it may take, two and three levels
// past the look; the rest a sweep of lopsided levels.
TEST(DenseLevelPlanner, EveryLevelOfALookKeepsToTheBudget) {
    struct Case {
        int32_t rows, classes, mtry;
        int64_t open, big;
        int32_t multiprocessors;
    };
    std::vector<Case> cases = {
        {1000000, 2, 3, 20001, 505600, 30},
        {1000000, 10, 3, 60001, 316000, 108},
    };
    for (const int32_t rows : {200000, 1000000})
        for (const int32_t classes : {1, 2, 10, 12})
            for (const int32_t mtry : {1, 3, 33})
                for (const int64_t open : {64, 4001, 20001, 60001})
                    for (const int32_t percent : {10, 80})
                        for (const int32_t multiprocessors : {1, 30, 108})
                            cases.push_back(Case{rows, classes, mtry, open,
                                                 int64_t{rows} * 63 / 100 * percent / 100,
                                                 multiprocessors});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.classes) +
                     " classes, mtry " + std::to_string(c.mtry) + ", " + std::to_string(c.open) +
                     " open beside " + std::to_string(c.big) + " rows, " +
                     std::to_string(c.multiprocessors) + " SMs");
        const SearchShape s = exact_shape(1, c.rows, c.classes, c.mtry);
        const std::vector<TreeLevel> trees(1, TreeLevel{c.open, 2 * c.open, c.big});
        const rf::dense_plan::LookPlan look =
            rf::dense_plan::plan_look(s, trees, c.multiprocessors, kGroupEntries);
        const bool roots_pass =
            longest_planned_launch(s, rf::dense_plan::bootstrap_roots(1, c.rows),
                                   c.multiprocessors) > rf::cuda::kLaunchBudgetSeconds;
        ASSERT_EQ(look.slices.size(), 1u);
        ASSERT_EQ(look.plans[0].size(), static_cast<size_t>(look.levels));
        for (int32_t ahead = 0; ahead < look.levels; ++ahead) {
            SCOPED_TRACE("level " + std::to_string(ahead) + " of " + std::to_string(look.levels));
            const rf::dense_plan::LevelSearch& plan = look.plans[0][ahead];
            const double launch = rf::cuda::modelled_launch_seconds(
                rf::dense_plan::planned_search_cost(s, trees, look.slices[0], ahead, plan), 1,
                c.multiprocessors);
            if (ahead > 0 || !roots_pass) EXPECT_LE(launch, rf::cuda::kLaunchBudgetSeconds);
            // Where one launch by place passes the budget: one launch of a
            // block a node, where the cuts' records and the shared
            // histograms hold the level's nodes.
            const int64_t open = rf::dense_plan::open_nodes_ahead(s, trees[0], ahead);
            rf::dense_plan::LevelSearch by_place;
            by_place.parts = static_cast<int32_t>(std::min<int64_t>(open, look.slices[0].parts));
            if (rf::dense_plan::planned_level_seconds(s, trees, look.slices[0], ahead, by_place,
                                                      c.multiprocessors) <=
                    rf::cuda::kLaunchBudgetSeconds ||
                c.classes > rf::kTreeSharedHistClasses || open * c.mtry > (int64_t{1} << 20))
                continue;
            rf::dense_plan::LevelSearch one_launch;
            one_launch.group = 1;
            one_launch.node_slots = static_cast<int32_t>(open);
            one_launch.parts = one_launch.node_slots;
            const double one_launch_level = rf::dense_plan::planned_level_seconds(
                s, trees, look.slices[0], ahead, one_launch, c.multiprocessors);
            if (one_launch_level <= rf::cuda::kLaunchBudgetSeconds)
                EXPECT_LE(rf::dense_plan::planned_level_seconds(s, trees, look.slices[0], ahead,
                                                                plan, c.multiprocessors),
                          one_launch_level)
                    << plan.launches << " launches of group " << plan.group;
        }
    }
}

// A node's sort of one candidate is one block's: the root of a fit passes
// the budget from about 2^21 in-bag rows (3.3M rows), 2^20 where the sorts
// compare values (no ranks, or categories cut at a threshold), on a card of
// 30 multiprocessors or of 108; the planner says so for the fit's warning.
TEST(DenseLevelPlanner, ExactRootsPassTheBudgetPastOneBlocksSort) {
    struct Case {
        int64_t in_bag;
        bool keyed;
        int32_t multiprocessors;
        bool passes;
    };
    const Case cases[] = {
        {int64_t{1} << 21, false, 30, false}, {(int64_t{1} << 21) + 1, false, 30, true},
        {int64_t{1} << 24, false, 108, true}, {int64_t{1} << 20, true, 30, false},
        {(int64_t{1} << 20) + 1, true, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_bag) + " in-bag rows" + (c.keyed ? ", by value" : "") +
                     ", " + std::to_string(c.multiprocessors) + " SMs");
        const int32_t rows = static_cast<int32_t>(c.in_bag * 100 / 63);
        SearchShape s = exact_shape(100, rows, 2, 30);
        s.ranked = !c.keyed;
        const std::vector<TreeLevel> roots(s.trees, TreeLevel{1, 1, c.in_bag});
        const double longest = longest_planned_launch(s, roots, c.multiprocessors);
        EXPECT_EQ(longest > rf::cuda::kLaunchBudgetSeconds, c.passes) << longest << " s";
    }
}

}  // namespace
