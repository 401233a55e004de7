// The CPU tree loop: trees grow on all threads at once, each into its
// thread's own TreeWork, and are merged into the forest strictly in tree
// order, so every result is the one the sequential loop gives. A stop
// request (check_interrupt) is handled like a failed tree.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "fit_common.hpp"
#include "interrupt.hpp"
#include "random_forest.hpp"
#include "run_options.hpp"
#include "tree_work.hpp"

namespace rf {

namespace {

constexpr int32_t kTreesPerRegion = 64;

int32_t growth_threads(int32_t ntree) {
    const int32_t wanted = run_options.n_threads > 0 ? run_options.n_threads : omp_get_max_threads();
    return std::max(1, std::min(wanted, ntree));
}

}  // namespace

void grow_forest(RandomForest& f) {
    const int32_t ntree = f.config_.ntree;
    if (ntree < 1) return;
    if (f.weights_.empty()) {
        // Nothing to grow from: every tree is skipped, as grow_tree does.
        for (int32_t t = 1; t <= ntree && f.progress_callback_; ++t) f.progress_callback_(t, ntree);
        return;
    }
    prepare_tree_growth(f, 0);
    const int32_t threads = growth_threads(ntree);
    // Every buffer is allocated here: nothing inside the region allocates
    // shared state, and one work record per thread bounds the memory.
    std::vector<TreeWork> works(static_cast<size_t>(threads));
    for (TreeWork& w : works) w.size_for(f);

    std::exception_ptr failure;
    std::atomic<bool> stop{false};
    int32_t reported = 0;  // progress calls made, all from the calling thread
    const int32_t iseed = f.config_.iseed;

    // The trees go in blocks, one parallel region each: the ordered hand-offs
    // of the trees a stop skips are then at most one block's.
    const int32_t block = std::max(kTreesPerRegion, 4 * threads);
    for (int32_t first = 0; first < ntree && !stop.load(std::memory_order_relaxed);
         first += block) {
        const int32_t last = std::min(ntree, first + block);
#pragma omp parallel num_threads(threads)
        {
            TreeWork& w = works[static_cast<size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic, 1) ordered
            for (int32_t t = first; t < last; ++t) {
                std::exception_ptr grown;
                if (!stop.load(std::memory_order_relaxed)) {
                    try {
                        check_interrupt();
                        grow_tree_into(f, t, fit_detail::tree_seed(iseed, t), w);
                    } catch (...) {
                        grown = std::current_exception();
                        stop.store(true, std::memory_order_relaxed);
                    }
                }
#pragma omp ordered
                {
                    if (!failure) {
                        // The first failure in tree order is the one reported.
                        if (grown) {
                            failure = grown;
                        } else if (!stop.load(std::memory_order_relaxed)) {
                            try {
                                // No step reads the last in-bag order: it
                                // is built only on request.
                                merge_tree(f, w, false);
                            } catch (...) {
                                failure = std::current_exception();
                            }
                        }
                        if (failure) stop.store(true, std::memory_order_relaxed);
                    }
                    // The callback may call into the interpreter: only the
                    // calling thread makes it, catching up on every tree merged.
                    if (!failure && omp_get_thread_num() == 0 && f.progress_callback_) {
                        try {
                            while (reported < t + 1) f.progress_callback_(++reported, ntree);
                        } catch (...) {
                            failure = std::current_exception();
                            stop.store(true, std::memory_order_relaxed);
                        }
                    }
                }
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (f.progress_callback_)
        while (reported < ntree) f.progress_callback_(++reported, ntree);
}

}  // namespace rf
