// Shapes of the dense exact route's search that the planner's tests and its
// benchmark plan: ranked rows, a node slot for every split a tree can make.
#pragma once

#include <cstdint>

#include "cuda/dense/dense_level_planner.hpp"
#include "gpu_batch_footprint.hpp"

namespace planner_shapes {

// Sort memory of a card of some gigabytes.
constexpr int64_t kGroupEntries = int64_t{1} << 28;

inline rf::dense_plan::SearchShape exact_shape(int32_t trees, int32_t rows, int32_t classes,
                                               int32_t mtry) {
    rf::dense_plan::SearchShape s;
    s.trees = trees;
    s.rows = rows;
    s.classes = classes;
    s.mtry = mtry;
    s.maxnode = 2 * rows + 1;
    s.parts = rf::dense_growth_blocks_per_tree(trees, rows);
    s.ranked = true;
    return s;
}

}  // namespace planner_shapes
