// Kernels of the CSR trainer that no fit launches: one tree's bootstrap
// (the batch kernel's draws, its state left advanced), OOB predictions from
// votes, and whole-forest prediction of CSR rows.
#include <gtest/gtest.h>
#include <curand_kernel.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

using rf::cuda::launch;

// The state of each tree skipped ahead by `by` draws: what a tree's state
// must read after one bootstrap of `by` samples.
__global__ void skip_states_kernel(curandStateXORWOW* states, int32_t count,
                                   unsigned long long by) {
    const int32_t t = static_cast<int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
    if (t < count) skipahead(by, &states[t]);
}

bool same_generator(const curandStateXORWOW& a, const curandStateXORWOW& b) {
    return a.d == b.d && std::memcmp(a.v, b.v, sizeof(a.v)) == 0;
}

class SparseTrainerKernelsTest : public DeviceTest {};

TEST_F(SparseTrainerKernelsTest, OneTreeBootstrapEqualsTheBatchAndAdvancesItsState) {
    constexpr int32_t kTrees = 3;
    // The widest block: narrower under a sanitizer, where each thread of the
    // race check is a fiber of its own; still several draws a thread.
    const int32_t wide = kavtest::sized(256, 64);
    struct Case {
        const char* name;
        int32_t n;
        std::vector<float> weights;  // empty: uniform draws
    };
    const std::vector<Case> cases = {
        {"uniform", 500, {}},
        {"weighted", 6, {0.0f, 2.0f, 0.0f, 1.0f, 3.0f, 0.0f}},
        {"all weights zero", 4, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"one sample", 1, {}},
    };
    const std::vector<int32_t> seeds = {7, 8, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t n = c.n;
        std::vector<float> cdf;
        float total = 0.0f;
        for (float w : c.weights) cdf.push_back(total += w);
        DeviceArray<float> cdf_d(cdf.empty() ? std::vector<float>{0.0f} : cdf);
        rf::WeightSumsView sums;
        if (!cdf.empty()) sums = rf::WeightSumsView{cdf_d.get(), total};
        DeviceArray<int32_t> seeds_d(seeds);
        DeviceArray<curandStateXORWOW> states(kTrees), expected_states(kTrees);
        // A warp seeds the trees' generators: a wider block only adds idle
        // threads, each a fiber of its own under the race check.
        for (curandStateXORWOW* s : {states.get(), expected_states.get()})
            launch(rf::cuda::gpu_init_rng_kernel, 1, 32, 0, nullptr, s,
                   static_cast<const int32_t*>(seeds_d.get()), kTrees);
        DeviceArray<int32_t> batch_nin(static_cast<size_t>(kTrees) * n);
        DeviceArray<float> batch_win(static_cast<size_t>(kTrees) * n);
        launch(rf::cuda::gpu_bootstrap_batch_kernel, kTrees, wide, 0, nullptr, n, kTrees,
               states.get(), batch_nin.get(), batch_win.get(), sums);
        launch(skip_states_kernel, 1, 32, 0, nullptr, expected_states.get(), kTrees,
               static_cast<unsigned long long>(n));
        const std::vector<int32_t> want_nin = batch_nin.to_host();
        const std::vector<float> want_win = batch_win.to_host();
        for (int32_t t = 0; t < kTrees; ++t) {
            int32_t drawn = 0;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t k = want_nin[static_cast<size_t>(t) * n + i];
                drawn += k;
                if (!c.weights.empty() && total > 0.0f && c.weights[i] == 0.0f) EXPECT_EQ(k, 0);
            }
            EXPECT_EQ(drawn, n);
        }
        if (c.name == std::string("all weights zero") || n == 1)
            EXPECT_EQ(want_nin[0], n) << "every draw takes sample 0";

        // Tree by tree, with block sizes that split the draws differently.
        for (int32_t block : {wide, 32, 1}) {
            SCOPED_TRACE(block);
            DeviceArray<curandStateXORWOW> one(kTrees);
            launch(rf::cuda::gpu_init_rng_kernel, 1, 32, 0, nullptr, one.get(),
                   static_cast<const int32_t*>(seeds_d.get()), kTrees);
            for (int32_t t = 0; t < kTrees; ++t) {
                DeviceArray<int32_t> nin(n);
                DeviceArray<float> win(n);
                launch(rf::cuda::gpu_bootstrap_kernel, 1, block, 0, nullptr, n, t, one.get(),
                       nin.get(), win.get(), sums);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                EXPECT_EQ(nin.to_host(), std::vector<int32_t>(want_nin.begin() + t * n,
                                                              want_nin.begin() + (t + 1) * n));
                EXPECT_EQ(win.to_host(), std::vector<float>(want_win.begin() + t * n,
                                                            want_win.begin() + (t + 1) * n));
            }
            const std::vector<curandStateXORWOW> got = one.to_host();
            const std::vector<curandStateXORWOW> want = expected_states.to_host();
            for (int32_t t = 0; t < kTrees; ++t) EXPECT_TRUE(same_generator(got[t], want[t])) << t;
        }
    }
}

TEST_F(SparseTrainerKernelsTest, OobPredictionsTakeTheFirstLargestVote) {
    // Rows: no OOB tree; a clear winner; a tie between classes 1 and 2; all
    // votes equal (class 0); a wrong prediction.
    const int32_t n = 5, C = 3;
    const std::vector<float> votes = {0, 0, 0,  1, 4, 2,  0, 3, 3,  2, 2, 2,  5, 1, 0};
    const std::vector<int32_t> oob = {0, 7, 6, 6, 6};
    const std::vector<int32_t> labels = {1, 1, 1, 0, 2};
    DeviceArray<float> votes_d(votes);
    DeviceArray<int32_t> oob_d(oob), labels_d(labels), pred(n), counters(std::vector<int32_t>{0, 0});
    rf::cuda::launch_n(rf::cuda::gpu_compute_oob_predictions_kernel, n, nullptr,
                       static_cast<const float*>(votes_d.get()),
                       static_cast<const int32_t*>(oob_d.get()),
                       static_cast<const int32_t*>(labels_d.get()), n, C, pred.get(),
                       counters.get(), counters.get() + 1);
    EXPECT_EQ(pred.to_host(), (std::vector<int32_t>{-1, 1, 1, 0, 0}));
    EXPECT_EQ(counters.to_host(), (std::vector<int32_t>{3, 4}));  // correct, total
}

TEST_F(SparseTrainerKernelsTest, SparseForestPredictionVotesAcrossTrees) {
    // Rows over 3 columns; absent entries read 0.
    rf::SparseMatrixCSR x;
    x.n_rows = 4;
    x.n_cols = 3;
    x.indptr = {0, 1, 2, 4, 4};
    x.indices = {0, 2, 0, 1};
    x.data = {2.0f, 5.0f, -1.0f, 3.0f};
    x.nnz = 4;
    // Three trees of 3 nodes: tree 0 splits column 0 at 1.0 (left class 0,
    // right class 1); tree 1 splits column 2 at 4.0 (left 2, right 1); tree
    // 2 loops on its root and runs out of steps (no vote).
    const int32_t M = 3, T = 3;
    const std::vector<int32_t> status = {1, -1, -1, 1, -1, -1, 1, 1, 1};
    const std::vector<int32_t> bestvar = {0, 0, 0, 2, 0, 0, 1, 1, 1};
    const std::vector<float> split = {1.0f, 0, 0, 4.0f, 0, 0, 0, 0, 0};
    const std::vector<int32_t> treemap = {1, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<int32_t> nodeclass = {0, 0, 1, 0, 2, 1, 0, 0, 0};
    rf::cuda::DeviceCsrMatrix csr;
    ASSERT_EQ(csr.upload(x, nullptr), cudaSuccess);
    DeviceArray<int32_t> status_d(status), bestvar_d(bestvar), treemap_d(treemap),
        nodeclass_d(nodeclass), pred(x.n_rows);
    DeviceArray<float> split_d(split);
    // Row 0 (2, 0, 0): 1 and 2 -> tie to 1; row 1 (0, 0, 5): 0 and 1 -> 0;
    // row 2 (-1, 3, 0): 0 and 2 -> 0; row 3 (all 0): 0 and 2 -> 0.
    EXPECT_EQ(rf::cuda::launch_predict_sparse(csr.view(), status_d.get(), bestvar_d.get(),
                                              split_d.get(), treemap_d.get(), nodeclass_d.get(),
                                              x.n_rows, T, M, 10, pred.get(), nullptr),
              0);
    EXPECT_EQ(pred.to_host(), (std::vector<int32_t>{1, 0, 0, 0}));
    // Every tree out of steps: class 0 for every row.
    EXPECT_EQ(rf::cuda::launch_predict_sparse(csr.view(), status_d.get(), bestvar_d.get(),
                                              split_d.get(), treemap_d.get(), nodeclass_d.get(),
                                              x.n_rows, T, M, 1, pred.get(), nullptr),
              0);
    EXPECT_EQ(pred.to_host(), (std::vector<int32_t>{0, 0, 0, 0}));
}

}  // namespace
