// The batch kernels over (tree, sample) pairs (terminal nodes, OOB votes by
// pair) are launched in slices of trees whose modelled time keeps to the
// launch budget: the model bounds the stand-in's exact counts of the
// deepest walks, and the slices keep that model within the budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/rf_growtree_batch_kernels.cuh"
#include "gpu_limits.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// Named: test units are compiled in groups.
namespace dense_pair_launches {

class DensePairLaunches : public DeviceTest {};

// Trees that are one chain of `depth` splits on feature 0 (node 2j splits
// at j + 0.5, its left child 2j + 1 a leaf, its right 2j + 2 the next),
// and rows above every split: each walk takes every step to node 2 depth.
// On one multiprocessor the counted launches over four such trees, their
// terminal nodes walked and their OOB votes read from those, keep within
// the model the slices are cut by; that model keeps the slices of a batch
// that passes the budget within it, on one multiprocessor and at 1M rows x
// 100 trees on 30.
TEST_F(DensePairLaunches, PairSlicesKeepToTheBudgetOfTheDevice) {
    constexpr int32_t kDepth = 300, kRows = 512, kTrees = 4, kClasses = 2;
    constexpr int32_t M = 2 * kDepth + 1;
    const size_t cells = static_cast<size_t>(kTrees) * M, pairs = static_cast<size_t>(kTrees) * kRows;
    std::vector<int32_t> map(2 * cells, 0), status(cells, rf::kNodeTerminal), zeros(cells, 0),
        counts(kTrees, M);
    std::vector<float> split(cells, 0.0f), x(kRows);
    for (int32_t t = 0; t < kTrees; ++t) {
        for (int32_t j = 0; j < kDepth; ++j) {
            const size_t k = static_cast<size_t>(t) * M + 2 * j;
            status[k] = rf::kNodeInternal;
            split[k] = j + 0.5f;
            map[2 * k] = 2 * j + 1;
            map[2 * k + 1] = 2 * j + 2;
        }
    }
    for (int32_t i = 0; i < kRows; ++i) x[i] = static_cast<float>(kDepth + i);
    DeviceArray<int32_t> map_d(map), status_d(status), var_d(zeros), cls_d(zeros),
        counts_d(counts), grown(std::vector<int32_t>(pairs, -1)), out_of_bag(std::vector<int32_t>(pairs, 0)),
        nodextr(pairs);
    DeviceArray<float> split_d(split), x_d(x), votes(std::vector<float>(kRows * kClasses, 0.0f));
    const rf::NodeArraysView nodes{map_d.get(), status_d.get(), split_d.get(), var_d.get(),
                                   cls_d.get(), nullptr,        counts_d.get(), M, 0};

    profile_counts(1);
    // The driver's grid: kTerminalNodesPerThread pairs a thread at most.
    const unsigned blocks = static_cast<unsigned>(
        (pairs / rf::kTerminalNodesPerThread + 255) / 256);
    rf::cuda::launch(rf::gpu_terminal_nodes_after_growth_kernel, blocks, 256, 0, nullptr, kTrees,
                     kRows, 1, static_cast<const float*>(x_d.get()), nodes,
                     static_cast<const int32_t*>(nullptr),
                     static_cast<const int32_t*>(grown.get()), nodextr.get(), M);
    rf::cuda::launch(rf::gpu_oob_votes_from_leaves_kernel, blocks, 256, 0, nullptr, kTrees, kRows,
                     kClasses, M, static_cast<const int32_t*>(status_d.get()),
                     static_cast<const int32_t*>(cls_d.get()),
                     static_cast<const int32_t*>(nodextr.get()),
                     static_cast<const int32_t*>(out_of_bag.get()), votes.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<kav_standin::LaunchProfile> launches = profiled_launches();
    for (const int32_t node : nodextr.to_host()) ASSERT_EQ(node, 2 * kDepth);
    for (int32_t i = 0; i < kRows; ++i) ASSERT_EQ(votes.to_host()[i * kClasses], kTrees);

    ASSERT_EQ(launches.size(), 2u);
    const int32_t depths[] = {kDepth, 0};
    for (size_t k = 0; k < launches.size(); ++k) {
        SCOPED_TRACE(launches[k].kernel);
        const rf::cuda::TreeLaunchCost tree = rf::pair_launch_cost(kRows, depths[k]);
        EXPECT_LE(static_cast<double>(launches[k].work), tree.work * kTrees);
        EXPECT_LE(static_cast<double>(launches[k].critical_path), tree.path);
    }

    struct Batch {
        const char* name;
        int32_t trees, rows, depth, multiprocessors;
    };
    const Batch batches[] = {
        {"scaled down, one multiprocessor", 200, 20000, kDepth, 1},
        {"1M rows x 100 trees, 30 multiprocessors", 100, 1000000, 60, 30},
    };
    for (const Batch& b : batches) {
        SCOPED_TRACE(b.name);
        const rf::cuda::TreeLaunchCost tree = rf::pair_launch_cost(b.rows, b.depth);
        const int32_t per = rf::trees_per_pair_launch(b.trees, b.rows, b.depth, b.multiprocessors);
        EXPECT_GT(rf::cuda::modelled_launch_seconds(tree, b.trees, b.multiprocessors),
                  rf::cuda::kLaunchBudgetSeconds)
            << "the batch fits one launch";
        EXPECT_LT(per, b.trees);
        EXPECT_LE(rf::cuda::modelled_launch_seconds(tree, per, b.multiprocessors),
                  rf::cuda::kLaunchBudgetSeconds);
    }
}

}  // namespace dense_pair_launches
#endif
