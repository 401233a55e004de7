// The dense importance route shuffles a chunk of many (tree, variable) rows
// a row a thread and a chunk of few, or of long lists, a row a block, with
// each block's work in the walks' memory: both give the same importance to
// the bit.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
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

TEST(ImportanceShuffleForm, LongListsGoToBlocksWhateverTheRows) {
    using rf::cuda::kShuffleLongestByThread;
    using rf::cuda::kShuffleRowsByThread;
    struct Case {
        const char* name;
        int64_t rows;
        int64_t longest;
        bool by_thread;
    };
    const Case cases[] = {
        {"many short lists", kShuffleRowsByThread, kShuffleLongestByThread, true},
        {"few short lists", kShuffleRowsByThread - 1, 100, false},
        {"many lists, one just too long", kShuffleRowsByThread, kShuffleLongestByThread + 1,
         false},
        {"a million rows' lists of 100 trees x 100 variables", 10000, 370000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rf::cuda::shuffle_rows_by_thread(c.rows, c.longest), c.by_thread);
    }
}

// Row g: `count` entries at g * count.
struct LongListRows {
    const int32_t* src;
    int32_t count;
    int32_t* out;
    __device__ rf::cuda::ShuffleRow operator()(int64_t g) const {
        return rf::cuda::ShuffleRow{src + g * count, count, out + g * count};
    }
};

__global__ void long_list_states_kernel(int32_t rows, curandStateXORWOW* states) {
    const int32_t g = static_cast<int32_t>(threadIdx.x);
    if (g < rows) states[g] = rf::cuda::importance_partner_state(2024 + g, g, 3);
}

TEST_F(DenseImportanceShuffles, LongListsShuffledByBlocksAsByThreads) {
    constexpr int32_t kRows = 2;
    constexpr int32_t kCount = static_cast<int32_t>(rf::cuda::kShuffleLongestByThread) + 1;
    std::vector<int32_t> src;
    for (int32_t k = 0; k < kRows * kCount; ++k) src.push_back(k % kCount);
    DeviceArray<int32_t> src_d(src), by_thread(src.size()), by_block(src.size());
    DeviceArray<curandStateXORWOW> states(static_cast<size_t>(kRows));
    rf::cuda::launch(long_list_states_kernel, 1, kRows, 0, nullptr, kRows, states.get());
    const auto* st = static_cast<const curandStateXORWOW*>(states.get());
    rf::cuda::launch(rf::cuda::shuffle_rows_by_thread_kernel<LongListRows>, 1, kRows, 0, nullptr,
                     LongListRows{src_d.get(), kCount, by_thread.get()}, int64_t{kRows}, st);
    const int64_t slot = rf::cuda::shuffle_work_ints(kCount);
    DeviceArray<int32_t> work(static_cast<size_t>(kRows * slot));
    rf::cuda::launch(rf::cuda::shuffle_rows_kernel<LongListRows>, kRows,
                     rf::cuda::kThreadsPerBlock, 0, nullptr,
                     LongListRows{src_d.get(), kCount, by_block.get()}, int64_t{kRows}, st,
                     work.get(), slot);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int32_t> want = by_thread.to_host();
    ASSERT_NE(want, src);
    EXPECT_EQ(by_block.to_host(), want);
}

}  // namespace
