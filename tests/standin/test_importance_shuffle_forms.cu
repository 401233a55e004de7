// The dense importance route shuffles a chunk of many (tree, variable) rows
// a row a thread and a chunk of few a row a block, with each block's work
// in the walks' memory: both give the same importance to the bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "cuda/importance/block_shuffle.cuh"
#include "cuda/importance/rf_varimp.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

#if defined(KAV_STANDIN)
// T regression trees over n samples of m features, each
// x0 <= 0.5 ? (x_v <= 0.3 ? node 3 : node 4) : node 2, v = 1 + t % (m - 1),
// with its own bootstrap counts.
struct Trees {
    static constexpr int32_t T = 130, n = 4000, m = 8, M = 5;
    std::vector<float> x, y, ypred, xbestsplit, nodepred;
    std::vector<int32_t> cat, nin, nodextr, treemap, nodestatus, bestvar, counts, seeds;

    Trees() {
        std::mt19937 g(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int32_t k = 0; k < n * m; ++k) x.push_back(u(g));
        // The root's variable decides most of y.
        for (int32_t i = 0; i < n; ++i)
            y.push_back((x[static_cast<size_t>(i) * m] > 0.5f ? 1.0f : -0.5f) + 0.2f * u(g));
        cat.assign(m, 1);
        xbestsplit.assign(T * M, 0.0f);
        nodepred.assign(T * M, 0.0f);
        treemap.assign(2 * T * M, 0);
        nodestatus.assign(T * M, -1);
        bestvar.assign(T * M, 0);
        counts.assign(T, M);
        for (int32_t t = 0; t < T; ++t) seeds.push_back(2024 + t);
        for (int32_t t = 0; t < T; ++t) {
            const int32_t b = t * M, v = 1 + t % (m - 1);
            nodestatus[b] = nodestatus[b + 1] = 1;
            bestvar[b + 1] = v;
            xbestsplit[b] = 0.5f;
            xbestsplit[b + 1] = 0.3f;
            treemap[2 * b] = 1;
            treemap[2 * b + 1] = 2;
            treemap[2 * b + 2] = 3;
            treemap[2 * b + 3] = 4;
            nodepred[b + 2] = 1.0f;
            nodepred[b + 3] = -0.5f + 0.01f * t;
            nodepred[b + 4] = 0.25f;
            for (int32_t i = 0; i < n; ++i) {
                nin.push_back(static_cast<int32_t>(g() % 3));
                const float* row = &x[static_cast<size_t>(i) * m];
                const int32_t leaf = row[0] > 0.5f ? 2 : (row[v] <= 0.3f ? 3 : 4);
                nodextr.push_back(leaf);
                ypred.push_back(nodepred[b + leaf]);
            }
        }
    }
};

struct Importance {
    std::vector<float> avimp, qimp, qimpm;
};

Importance measure(const Trees& f) {
    DeviceArray<float> x(f.x), y(f.y), yp(f.ypred), xbestsplit(f.xbestsplit),
        nodepred(f.nodepred), avimp(static_cast<size_t>(f.m)), qimp(static_cast<size_t>(f.n)),
        qimpm(static_cast<size_t>(f.n * f.m));
    DeviceArray<int32_t> cat(f.cat), nin(f.nin), nodextr(f.nodextr), treemap(f.treemap),
        nodestatus(f.nodestatus), bestvar(f.bestvar), counts(f.counts), seeds(f.seeds);
    EXPECT_EQ(rf::cuda::gpu_varimp_regression_batch(
                  f.T, f.n, f.m, f.M, x.get(), y.get(), yp.get(), nin.get(), nodextr.get(),
                  treemap.get(), nodestatus.get(), xbestsplit.get(), bestvar.get(),
                  nodepred.get(), counts.get(), cat.get(), 0, nullptr, avimp.get(), qimp.get(),
                  qimpm.get(), 0, seeds.get(), 0, nullptr),
              cudaSuccess);
    return Importance{avimp.to_host(), qimp.to_host(), qimpm.to_host()};
}
#endif

class DenseImportanceShuffles : public DeviceTest {};

TEST_F(DenseImportanceShuffles, RowsByThreadOrByBlockGiveTheSameImportance) {
#if defined(KAV_STANDIN)
    const Trees f;
    static_assert(Trees::T * Trees::m >= rf::cuda::kShuffleRowsByThread,
                  "one chunk of every tree must go a row a thread");
    const int64_t before = kav_standin::counters().launches;
    const Importance by_thread = measure(f);
    const int64_t one_chunk = kav_standin::counters().launches - before;
    // About 10 MB above the reserve once the inputs are up: chunks of some
    // 30 trees, 240 rows, each shuffled a row a block.
    kav_standin::Controls c = with_device();
    c.free_mb = (rf::cuda::kVarimpMemoryReserve >> 20) + 17;
    kav_standin::set_controls(c);
    const int64_t start = kav_standin::counters().launches;
    const Importance by_block = measure(f);
    EXPECT_GT(kav_standin::counters().launches - start, 2 * one_chunk) << "not cut into chunks";
    EXPECT_EQ(by_block.avimp, by_thread.avimp);
    EXPECT_EQ(by_block.qimp, by_thread.qimp);
    EXPECT_EQ(by_block.qimpm, by_thread.qimpm);
    EXPECT_GT(by_thread.avimp[0], 0.1f);
#else
    GTEST_SKIP() << "needs the stand-in device's controls";
#endif
}

}  // namespace
