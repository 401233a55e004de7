// The CSR tree kernels' wave launches: each tree of a batch keeps its own
// wave record, sample list and node table between launches, and the teams
// of its several blocks share its nodes out without touching another
// tree's. (Under the race check in CI.)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/sparse/sparse_binning.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "cuda/sparse/sparse_tree_kernels.cuh"
#include "tests/cpp/fit_fixtures.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

class SparseTreeWavesTest : public DeviceTest {};

struct Route {
    bool regression;
    bool bins;
};
#if defined(KAV_STANDIN_RACECHECK)
// The race check runs these kernels a thousand times slower, and looks for
// races, not bits: a batch of two trees per search route, none grown alone.
const Route kRoutes[] = {{false, false}, {true, true}};
constexpr int32_t kTrees = 2;
constexpr bool kCompareAlone = false;
#else
const Route kRoutes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
constexpr int32_t kTrees = 3;
constexpr bool kCompareAlone = true;
#endif

struct GrownTrees {
    std::vector<int32_t> status, bestvar, treemap, cls, counts;
    std::vector<float> split, pred;
};

// Trees [first, first + trees) of the inputs grown in one batch.
GrownTrees grow(rf::cuda::SparseGrowInputs in, int32_t first, int32_t trees, bool bins,
                const rf::cuda::GpuSparseBinnedData& binned) {
    const size_t cells = static_cast<size_t>(trees) * in.maxnode;
    DeviceArray<int32_t> status(cells), bestvar(cells), cls(cells), treemap(2 * cells), counts(trees);
    DeviceArray<float> split(cells), pred(cells);
    in.nin += static_cast<size_t>(first) * in.n;
    in.win += static_cast<size_t>(first) * in.n;
    in.states += first;
    in.trees = trees;
    const rf::NodeArrays out{treemap.get(), status.get(), split.get(), bestvar.get(),
                             cls.get(),     nullptr,      counts.get(), in.maxnode,
                             0,             nullptr,      in.task == 1 ? pred.get() : nullptr};
    EXPECT_EQ(rf::cuda::launch_sparse_tree_parallel_v2(in, false, nullptr, bins, &binned, out,
                                                       nullptr),
              0);
    return GrownTrees{status.to_host(), bestvar.to_host(), treemap.to_host(), cls.to_host(),
                      counts.to_host(), split.to_host(),   pred.to_host()};
}

// Each tree of a batch is the tree grown alone from its own state and
// samples: classes and regression, exact and binned search, with waves wide
// enough to spread over several blocks per tree.
TEST_F(SparseTreeWavesTest, EachTreeOfABatchGrowsAsItDoesAlone) {
    const int32_t n = 400, p = 4, trees = kTrees;
    std::mt19937 g(21);
    fitfix::Table rows;
    rows.n = n;
    rows.m = p;
    rows.x.resize(static_cast<size_t>(n) * p);
    std::vector<float> y(n);
    std::vector<int32_t> labels(n), nin(static_cast<size_t>(trees) * n);
    std::vector<float> win(nin.size());
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t f = 0; f < p; ++f)
            rows.x[static_cast<size_t>(i) * p + f] =
                g() % 3 == 0 ? 0.0f : static_cast<float>(g() % 50);
        labels[i] = static_cast<int32_t>(g() % 3);
        y[i] = static_cast<float>(g() % 1000) * 0.01f;
    }
    for (size_t e = 0; e < nin.size(); ++e) {
        nin[e] = static_cast<int32_t>(g() % 3);
        win[e] = static_cast<float>(nin[e]);
    }
    const rf::SparseMatrixCSR host = fitfix::to_csr(rows, false);
    rf::cuda::DeviceCsrMatrix matrix;
    ASSERT_EQ(matrix.upload(host, nullptr), cudaSuccess);
    rf::cuda::GpuSparseBinnedData binned;
    ASSERT_EQ(rf::cuda::build_sparse_bin_edges(host, 256, &binned, nullptr), cudaSuccess);
    ASSERT_EQ(rf::cuda::launch_bin_sparse_data(matrix.view(), &binned, nullptr), cudaSuccess);
    DeviceArray<int32_t> labels_d(labels), nin_d(nin), seeds_d(std::vector<int32_t>{7, 8, 9});
    DeviceArray<float> y_d(y), win_d(win);
    DeviceArray<curandStateXORWOW> states(trees);
    rf::cuda::launch(rf::cuda::gpu_init_rng_kernel, 1, trees, 0, nullptr, states.get(),
                     static_cast<const int32_t*>(seeds_d.get()), trees);
    for (const Route& route : kRoutes) {
        const bool regression = route.regression, bins = route.bins;
        SCOPED_TRACE(std::string(regression ? "regression" : "classes") +
                     (bins ? ", bins" : ", exact"));
        rf::cuda::SparseGrowInputs in;
        in.matrix = matrix.view();
        in.labels = labels_d.get();
        in.targets = regression ? y_d.get() : nullptr;
        in.nin = nin_d.get();
        in.win = win_d.get();
        in.states = states.get();
        in.n = n;
        in.p = p;
        in.nclass = regression ? 1 : 3;
        in.mtry = 2;
        in.maxnode = 255;
        in.trees = trees;
        in.task = regression ? 1 : 0;
        const GrownTrees batch = grow(in, 0, trees, bins, binned);
        for (int32_t t = 0; t < trees; ++t) {
            SCOPED_TRACE("tree " + std::to_string(t));
            EXPECT_GT(batch.counts[t], 2 * 8 * rf::cuda::kSparseWaveParts)
                << "waves too narrow for several blocks per tree";
            if (!kCompareAlone) continue;
            const GrownTrees alone = grow(in, t, 1, bins, binned);
            const size_t at = static_cast<size_t>(t) * in.maxnode;
            ASSERT_EQ(batch.counts[t], alone.counts[0]);
            for (int32_t k = 0; k < alone.counts[0]; ++k) {
                ASSERT_EQ(batch.status[at + k], alone.status[k]) << "node " << k;
                EXPECT_EQ(batch.bestvar[at + k], alone.bestvar[k]) << "node " << k;
                EXPECT_EQ(batch.split[at + k], alone.split[k]) << "node " << k;
                EXPECT_EQ(batch.cls[at + k], alone.cls[k]) << "node " << k;
                EXPECT_EQ(batch.treemap[2 * (at + k)], alone.treemap[2 * k]) << "node " << k;
                if (regression) EXPECT_EQ(batch.pred[at + k], alone.pred[k]) << "node " << k;
            }
        }
    }
}

}  // namespace
