// Trees per growth launch: the most whose modelled time, (work x trees /
// (64 x SMs) + path) x 5 ns, keeps to 100 ms, at least one, evened out
// over the launches a batch then takes.
#include <gtest/gtest.h>

#include <cstdint>

#include "cuda/common/launch_budget.hpp"

namespace {

TEST(LaunchBudget, TreesPerLaunchKeepToTheBudget) {
    // 100 ms is 2e7 basic blocks of path; one multiprocessor runs 64 lanes.
    struct Case {
        const char* name;
        double work;
        double path;
        int32_t trees;
        int32_t multiprocessors;
        int32_t per_launch;
    };
    const Case cases[] = {
        {"the batch fits", 64.0 * 1e5, 0.0, 100, 1, 100},
        {"40 fit: three launches of 34, 33, 33", 64.0 * 5e5, 0.0, 100, 1, 34},
        {"the path leaves room for 20", 64.0 * 5e5, 1e7, 100, 1, 20},
        {"ten multiprocessors take ten times the trees", 64.0 * 5e6, 0.0, 100, 10, 34},
        {"one tree passes the budget alone", 64.0 * 3e7, 0.0, 100, 1, 1},
        {"its path alone passes it", 64.0, 3e7, 100, 1, 1},
        {"one tree", 64.0 * 3e7, 0.0, 1, 1, 1},
        {"no work", 0.0, 0.0, 7, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rf::cuda::TreeLaunchCost tree{c.work, c.path};
        const int32_t per = rf::cuda::trees_per_launch(tree, c.trees, c.multiprocessors);
        EXPECT_EQ(per, c.per_launch);
        if (per > 1)
            EXPECT_LE(rf::cuda::modelled_launch_seconds(tree, per, c.multiprocessors),
                      rf::cuda::kLaunchBudgetSeconds);
    }
}

}  // namespace
