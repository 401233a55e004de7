// The CSR wave search's launch plan, on the host: the blocks and launches
// a tree's wave is given keep each modelled launch within the budget.
#include <gtest/gtest.h>

#include "cuda/sparse/sparse_wave_plan.hpp"

namespace {

using rf::cuda::WaveSearchShape;
namespace waves = rf::cuda::sparse_waves;

double modelled_ms(const WaveSearchShape& shape, int32_t parts, int32_t slices,
                   int32_t multiprocessors) {
    return 1e3 * rf::cuda::modelled_launch_seconds(
                     waves::wave_search_cost(shape, parts, slices), 1, multiprocessors);
}

// The dominant node of a sparse tree on one SM: 400,000 rows (252,800 in
// the bag), mtry 20, warp teams on the exact route. One block would take
// several times the budget; the planned groups and launches keep to it.
TEST(SparseWavePlan, ExactWarpTeamsOnOneMultiprocessorKeepToTheBudget) {
    for (const int32_t maxnode : {1000, 800001}) {
        const WaveSearchShape shape{252800, 20, maxnode, waves::kWarp, waves::kWarpTeams,
                                    false, false};
        ASSERT_GT(modelled_ms(shape, 1, 1, 1), 2e3 * rf::cuda::kLaunchBudgetSeconds);
        const int32_t groups = waves::block_search_parts(shape);
        const int32_t slices = waves::wave_search_slices(shape, groups, 1);
        EXPECT_GT(groups, 1);
        EXPECT_LE(groups, rf::cuda::kSparseGroupParts);
        EXPECT_LT(slices, rf::cuda::kSparseMostSearchSlices);
        EXPECT_LE(modelled_ms(shape, groups, slices, 1), 1e3 * rf::cuda::kLaunchBudgetSeconds)
            << groups << " groups, " << slices << " launches, maxnode " << maxnode;
    }
}

// Every route at 1M rows (632,000 in the bag) on 30 SMs, classes and
// regression: the blocks a tree and launches a wave that the planner
// gives keep one tree's wave search within the budget.
TEST(SparseWavePlan, EveryRouteAtAMillionRowsKeepsToTheBudget) {
    struct Route {
        int32_t mtry;
        int32_t team;
        bool use_bins;
    };
    const Route routes[] = {
        {10, 32, false}, {31, 32, false}, {40, 64, false}, {100, 128, false},
        {10, 32, true},  {31, 32, true},  {40, 64, true},  {100, 128, true},
    };
    for (const Route& r : routes) {
        for (const bool regression : {false, true}) {
            const int32_t teams = waves::teams_per_block(r.team, 256);
            const WaveSearchShape shape{632000, r.mtry, 1264001, r.team, teams, r.use_bins,
                                        regression};
            int32_t parts = 0;
            if (r.use_bins)
                parts = waves::binned_parts(shape);
            else if (r.team > waves::kWarp)
                parts = waves::exact_block_parts(shape);
            else
                parts = waves::block_search_parts(shape);
            const int32_t slices = waves::wave_search_slices(shape, parts, 30);
            EXPECT_LE(modelled_ms(shape, parts, slices, 30), 1e3 * rf::cuda::kLaunchBudgetSeconds)
                << "mtry " << r.mtry << (r.use_bins ? " bins" : " exact")
                << (regression ? " regression" : " classes") << ": " << parts << " blocks, "
                << slices << " launches";
        }
    }
}

}  // namespace
