// A display GPU's watchdog ends a long launch: the importance step's walks,
// shuffles and in-tree-order sums over a batch of trees are launched in
// slices whose modelled time, (work / (64 x SMs) + critical path) x 5 ns,
// keeps within 100 ms, and the slices give the one launch's bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/launch_budget.hpp"
#include "cuda/importance/rf_varimp.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
// T full regression trees of depth D over n samples of m features, each
// node splitting on its own variable at its own value, with their own
// bootstrap counts: deep walks that read many variables first.
struct DeepTrees {
    static constexpr int32_t T = 230, n = 2000, m = 32, D = 12;
    static constexpr int32_t M = (1 << (D + 1)) - 1;
    std::vector<float> x, y, xbestsplit, nodepred;
    std::vector<int32_t> cat, nin, nodextr, treemap, nodestatus, bestvar, counts, seeds;

    DeepTrees() {
        std::mt19937 g(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int32_t k = 0; k < n * m; ++k) x.push_back(u(g));
        for (int32_t i = 0; i < n; ++i) y.push_back(x[static_cast<size_t>(i) * m] + 0.1f * u(g));
        cat.assign(m, 1);
        counts.assign(T, M);
        for (int32_t t = 0; t < T; ++t) {
            seeds.push_back(7 + t);
            for (int32_t k = 0; k < M; ++k) {
                const bool internal = k < M / 2;
                treemap.push_back(internal ? 2 * k + 1 : 0);
                treemap.push_back(internal ? 2 * k + 2 : 0);
                nodestatus.push_back(internal ? 1 : -1);
                bestvar.push_back(internal ? static_cast<int32_t>(g() % m) : 0);
                xbestsplit.push_back(internal ? 0.3f + 0.4f * u(g) : 0.0f);
                nodepred.push_back(internal ? 0.0f : u(g));
            }
            const size_t b = static_cast<size_t>(t) * M;
            for (int32_t i = 0; i < n; ++i) {
                nin.push_back(static_cast<int32_t>(g() % 3));
                int32_t k = 0;
                while (nodestatus[b + k] == 1)
                    k = x[static_cast<size_t>(i) * m + bestvar[b + k]] <= xbestsplit[b + k]
                            ? 2 * k + 1
                            : 2 * k + 2;
                nodextr.push_back(k);
            }
        }
    }
};

struct Measured {
    std::vector<float> avimp;
    std::vector<kav_standin::LaunchProfile> launches;
};

Measured measure_on(const DeepTrees& f, int multiprocessors) {
    kav_standin::Controls c = kav_standin::controls_from_environment();
    c.devices = 1;
    c.multiprocessors = multiprocessors;
    c.profile = true;
    c.profile_timed = false;
    kav_standin::set_controls(c);
    kav_standin::profile(true);
    Measured out;
    {
        DeviceArray<float> x(f.x), y(f.y), xbestsplit(f.xbestsplit), nodepred(f.nodepred),
            avimp(static_cast<size_t>(f.m));
        DeviceArray<int32_t> cat(f.cat), nin(f.nin), nodextr(f.nodextr), treemap(f.treemap),
            nodestatus(f.nodestatus), bestvar(f.bestvar), counts(f.counts), seeds(f.seeds);
        EXPECT_EQ(rf::cuda::gpu_varimp_regression_batch(
                      f.T, f.n, f.m, f.M, x.get(), y.get(), nullptr, nin.get(), nodextr.get(),
                      treemap.get(), nodestatus.get(), xbestsplit.get(), bestvar.get(),
                      nodepred.get(), counts.get(), cat.get(), 0, nullptr, avimp.get(),
                      nullptr, nullptr, 0, seeds.get(), 0, nullptr),
                  cudaSuccess);
        out.avimp = avimp.to_host();
    }
    out.launches = kav_standin::launch_profile();
    kav_standin::profile(true);
    return out;
}

double modelled_on_one_sm(const kav_standin::LaunchProfile& p) {
    const rf::cuda::TreeLaunchCost launch{static_cast<double>(p.work),
                                          static_cast<double>(p.critical_path)};
    return rf::cuda::modelled_launch_seconds(launch, 1, 1);
}

int64_t launches_of(const Measured& m, const std::string& kernel) {
    int64_t count = 0;
    for (const kav_standin::LaunchProfile& p : m.launches)
        count += p.kernel.find(kernel) != std::string::npos ? 1 : 0;
    return count;
}
#endif

class ImportanceLaunches : public DeviceTest {};

TEST_F(ImportanceLaunches, WalksAndSumsKeepToTheBudgetOfTheDevice) {
#if defined(KAV_STANDIN) && !defined(KAV_STANDIN_RACECHECK)
    const DeepTrees f;
    const Measured whole = measure_on(f, 1000);
    const Measured sliced = measure_on(f, 1);
    for (const char* kernel : {"varimp_first_reads_kernel", "varimp_resumed_kernel",
                               "varimp_add_in_tree_order", "shuffle_rows"}) {
        SCOPED_TRACE(kernel);
        EXPECT_EQ(launches_of(whole, kernel), 1) << "many multiprocessors take the batch at once";
    }
    EXPECT_GT(launches_of(sliced, "varimp_first_reads_kernel"), 1);
    const char* mine[] = {"varimp_", "shuffle_rows", "batch_permutation_states_kernel"};
    for (const kav_standin::LaunchProfile& p : sliced.launches) {
        bool counted = false;
        for (const char* k : mine) counted = counted || p.kernel.find(k) != std::string::npos;
        if (counted)
            EXPECT_LE(modelled_on_one_sm(p), rf::cuda::kLaunchBudgetSeconds)
                << p.kernel << ": " << p.work << " work, path " << p.critical_path;
    }
    EXPECT_EQ(sliced.avimp, whole.avimp);
    EXPECT_NE(whole.avimp, std::vector<float>(DeepTrees::m, 0.0f));
#else
    GTEST_SKIP() << "needs the stand-in device's profiler";
#endif
}

}  // namespace
