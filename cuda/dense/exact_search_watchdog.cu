// Whether a dense exact fit's planned level searches meet a display's
// watchdog, for the fit's warning (see core/gpu_services.hpp).
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch_budget.hpp"
#include "cuda/dense/dense_level_planner.hpp"
#include "gpu_batch_footprint.hpp"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

bool dense_exact_search_meets_watchdog(const DenseExactFitShape& fit) {
    int time_limit = 0, multiprocessors = 0;
    if (cudaDeviceGetAttribute(&time_limit, cudaDevAttrKernelExecTimeout, 0) != cudaSuccess ||
        cudaDeviceGetAttribute(&multiprocessors, cudaDevAttrMultiProcessorCount, 0) !=
            cudaSuccess) {
        clear_cuda_error();
        return false;
    }
    if (time_limit == 0) return false;
    size_t free_bytes = 0, total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) clear_cuda_error();
    dense_plan::SearchShape shape;
    shape.trees = std::max(fit.batch_trees, 1);
    shape.rows = std::max(fit.rows, 1);
    shape.classes = fit.classes;
    shape.mtry = fit.mtry;
    shape.maxnode = fit.maxnode;
    shape.maxcat = fit.most_categories;
    shape.ncsplit = fit.ncsplit;
    shape.ncmax = fit.ncmax;
    shape.parts = dense_growth_blocks_per_tree(shape.trees, shape.rows);
    shape.ranked = true;
    shape.categories_routable = fit.most_categories > 2;
    const std::vector<dense_plan::TreeLevel> roots =
        dense_plan::bootstrap_roots(shape.trees, shape.rows);
    // The grower's share of the free memory for its ranks' sorts.
    const int64_t sort_entries = static_cast<int64_t>(free_bytes / 4 / sizeof(int32_t));
    return dense_plan::longest_planned_search_seconds(shape, roots, multiprocessors,
                                                      sort_entries) > kLaunchBudgetSeconds;
}

}  // namespace cuda
}  // namespace rf
