// The CPU tree loop: trees grow on all threads at once, each into a work
// record of its own, and are merged into the forest strictly in tree order,
// so every result is the one the sequential loop gives. A tree that finishes
// before the one ahead of it waits in its record for its merge while its
// thread starts the next tree; whichever thread finds the next tree in order
// ready merges it. A stop request (check_interrupt) is handled like a failed
// tree.
#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "fit_common.hpp"
#include "interrupt.hpp"
#include "random_forest.hpp"
#include "size_on_threads.hpp"
#include "team_threads.hpp"
#include "tree_work.hpp"

namespace rf {

namespace {

int32_t growth_threads(int32_t ntree) {
    return team_threads(ntree);
}

// Records of trees in flight: one a thread, and as many again for trees that
// wait for their merge, unless a record holds an n x m array (local or
// proximity importance), where the spares would cost more than the waits.
// One thread merges each tree as it finishes: it needs one record.
int32_t work_records(const RandomForest& f, int32_t threads, int32_t ntree) {
    const RandomForestConfig& c = f.config_;
    const bool large = (c.compute_importance && c.compute_local_importance) ||
                       c.compute_proximity_importance;
    return std::min(ntree, large || threads == 1 ? threads : 2 * threads);
}

// What the threads share, guarded by `lock`. Tree t grows in record
// t % records, so a tree is claimed only once the tree `records` before it
// has left its record.
struct Growth {
    std::mutex lock;
    std::condition_variable record_freed;
    int32_t ntree = 0;
    int32_t records = 1;
    int32_t claimed = 0;   // trees handed to a thread, in tree order
    int32_t merged = 0;    // trees merged, in tree order
    bool merging = false;  // one thread merges at a time, outside the lock
    bool stop = false;
    std::vector<uint8_t> grown;  // per record: its tree is grown and waits for its merge
    // The failure reported is the one of the first tree in tree order.
    std::exception_ptr failure;
    int32_t failure_tree = 0;

    void fail(int32_t t, std::exception_ptr e) {
        if (!failure || t < failure_tree) {
            failure = std::move(e);
            failure_tree = t;
        }
        stop = true;
        record_freed.notify_all();
    }
};

// Merges, in tree order, every grown tree that is next in line; the lock is
// held on entry and on return and released while a tree merges.
void merge_ready(RandomForest& f, std::vector<TreeWork>& works, Growth& g,
                 std::unique_lock<std::mutex>& held) {
    while (!g.merging && !g.stop && g.merged < g.claimed &&
           g.grown[static_cast<size_t>(g.merged % g.records)]) {
        const int32_t t = g.merged;
        const size_t r = static_cast<size_t>(t % g.records);
        g.merging = true;
        held.unlock();
        std::exception_ptr failed;
        try {
            // No step reads the last in-bag order: it is built only on request.
            merge_tree(f, works[r], false);
        } catch (...) {
            failed = std::current_exception();
        }
        held.lock();
        g.merging = false;
        if (failed) {
            g.fail(t, failed);
            return;
        }
        g.grown[r] = 0;
        ++g.merged;
        g.record_freed.notify_all();
    }
}

// The progress callback may call into the interpreter: only the calling
// thread makes it, catching up on every tree merged so far.
void report_progress(RandomForest& f, Growth& g, int32_t& reported,
                     std::unique_lock<std::mutex>& held) {
    if (!f.progress_callback_) return;
    while (!g.failure && reported < g.merged) {
        const int32_t done = ++reported;
        held.unlock();
        std::exception_ptr failed;
        try {
            f.progress_callback_(done, g.ntree);
        } catch (...) {
            failed = std::current_exception();
        }
        held.lock();
        if (failed) g.fail(done - 1, failed);
    }
}

void grow_on_thread(RandomForest& f, std::vector<TreeWork>& works, Growth& g, int32_t& reported) {
    const int32_t iseed = f.config_.iseed;
    const bool caller = omp_get_thread_num() == 0;
    std::unique_lock<std::mutex> held(g.lock);
    for (;;) {
        g.record_freed.wait(held, [&] {
            return g.stop || g.claimed >= g.ntree || g.claimed < g.merged + g.records;
        });
        if (g.stop || g.claimed >= g.ntree) break;
        const int32_t t = g.claimed++;
        const size_t r = static_cast<size_t>(t % g.records);
        held.unlock();
        std::exception_ptr failed;
        try {
            check_interrupt();
            grow_tree_into(f, t, fit_detail::tree_seed(iseed, t), works[r]);
        } catch (...) {
            failed = std::current_exception();
        }
        held.lock();
        if (failed) {
            g.fail(t, failed);
            break;
        }
        g.grown[r] = 1;
        merge_ready(f, works, g, held);
        if (caller) report_progress(f, g, reported, held);
    }
    if (caller) report_progress(f, g, reported, held);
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
    Growth g;
    g.ntree = ntree;
    g.records = work_records(f, threads, ntree);
    g.grown.assign(static_cast<size_t>(g.records), 0);
    // Every buffer is allocated here: nothing inside the region allocates
    // shared state, and the records bound the memory.
    std::vector<TreeWork> works(static_cast<size_t>(g.records));
    size_on_threads(works, threads, [&](TreeWork& w) { w.size_for(f); });

    int32_t reported = 0;  // progress calls made, all from the calling thread
#pragma omp parallel num_threads(threads)
    grow_on_thread(f, works, g, reported);

    // Every grown tree is merged by now: a thread that finds another one
    // merging leaves its tree to it, and that thread looks again before it
    // stops merging. Trees merged after the calling thread left are reported
    // here.
    if (g.failure) std::rethrow_exception(g.failure);
    if (f.progress_callback_)
        while (reported < ntree) f.progress_callback_(++reported, ntree);
}

}  // namespace rf
