// The split values the CSR tree kernels store, exact and binned: a numeric
// split sits midway between the largest value on its left and the smallest
// on its right among the node's in-bag members (rf::split_midpoint), the
// entries a row does not store counting as zeros. A value in the gap then
// takes the side it lies nearer, and every member keeps its side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/sparse/sparse_binning.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "cuda/sparse/sparse_tree_kernels.cuh"
#include "split_value.hpp"
#include "tests/standin/device_array.hpp"
#include "tests/standin/one_column_csr.hpp"
#include "tests/standin/one_column_grow_inputs.hpp"
#include "tests/standin/standin_fixture.hpp"

// Named: the test units are compiled together, several in one translation unit.
namespace sparse_split_values {

class SparseSplitValuesTest : public DeviceTest {};

using kavtest::column_csr;

struct Grown {
    std::vector<int32_t> status, bestvar, treemap;
    std::vector<float> split;
};

// The trees of a one-column table grown by the CSR kernels: exact search
// when n_bins is 0, else on n_bins bins. counts: trees x n in-bag counts.
Grown grow(const std::vector<float>& x, const std::vector<int32_t>& labels, bool regression,
           const std::vector<int32_t>& counts, int32_t trees, int32_t n_bins, int32_t maxnode) {
    const int32_t n = static_cast<int32_t>(x.size());
    const rf::SparseMatrixCSR host = column_csr(x);
    rf::cuda::DeviceCsrMatrix matrix;
    EXPECT_EQ(matrix.upload(host, nullptr), cudaSuccess);
    rf::cuda::GpuSparseBinnedData binned;
    if (n_bins > 0) {
        EXPECT_EQ(rf::cuda::build_sparse_bin_edges(host, n_bins, &binned, nullptr), cudaSuccess);
        EXPECT_EQ(rf::cuda::launch_bin_sparse_data(matrix.view(), &binned, nullptr), cudaSuccess);
    }
    std::vector<float> targets(labels.begin(), labels.end()), weights(counts.begin(), counts.end());
    for (float& y : targets) y *= 100.0f;
    std::vector<int32_t> seeds(trees);
    for (int32_t t = 0; t < trees; ++t) seeds[t] = 11 + t;
    DeviceArray<int32_t> labels_d(labels), nin_d(counts), seeds_d(seeds);
    DeviceArray<float> y_d(targets), win_d(weights);
    DeviceArray<curandStateXORWOW> states(trees);
    rf::cuda::launch(rf::cuda::gpu_init_rng_kernel, 1, trees, 0, nullptr, states.get(),
                     static_cast<const int32_t*>(seeds_d.get()), trees);
    const size_t cells = static_cast<size_t>(trees) * maxnode;
    DeviceArray<int32_t> status(cells), bestvar(cells), cls(cells), treemap(2 * cells),
        node_counts(trees);
    DeviceArray<float> split(cells), pred(cells);
    const kavtest::OneColumnRows rows{matrix.view(), labels_d.get(), y_d.get(),
                                     nin_d.get(),    win_d.get(),    states.get()};
    rf::cuda::SparseGrowInputs in =
        kavtest::one_column_grow_inputs(rows, n, trees, maxnode, regression);
    const rf::NodeArrays out{treemap.get(), status.get(),      split.get(), bestvar.get(),
                             cls.get(),     nullptr,           node_counts.get(), maxnode,
                             0,             nullptr,           regression ? pred.get() : nullptr};
    EXPECT_EQ(rf::cuda::launch_sparse_tree_parallel_v2(in, false, nullptr, n_bins > 0, &binned,
                                                       out, nullptr),
              0);
    return Grown{status.to_host(), bestvar.to_host(), treemap.to_host(), split.to_host()};
}

// Every split node of every tree holds the midpoint of its in-bag members'
// two sides, each side non-empty (members routed by the stored values).
void expect_midpoints(const Grown& g, const std::vector<float>& x,
                      const std::vector<int32_t>& counts, int32_t trees, int32_t maxnode) {
    const int32_t n = static_cast<int32_t>(x.size());
    for (int32_t t = 0; t < trees; ++t) {
        const size_t base = static_cast<size_t>(t) * maxnode;
        std::vector<float> left_most(maxnode, -std::numeric_limits<float>::infinity());
        std::vector<float> right_least(maxnode, std::numeric_limits<float>::infinity());
        for (int32_t i = 0; i < n; ++i) {
            if (counts[static_cast<size_t>(t) * n + i] == 0) continue;
            for (int32_t k = 0; g.status[base + k] == 1;) {
                const bool left = x[i] <= g.split[base + k];
                if (left) left_most[k] = std::max(left_most[k], x[i]);
                else right_least[k] = std::min(right_least[k], x[i]);
                k = g.treemap[2 * (base + k) + (left ? 0 : 1)];
            }
        }
        for (int32_t k = 0; k < maxnode; ++k) {
            if (g.status[base + k] != 1) continue;
            ASSERT_TRUE(std::isfinite(left_most[k]) && std::isfinite(right_least[k]))
                << "tree " << t << " node " << k;
            EXPECT_EQ(g.split[base + k], rf::split_midpoint(left_most[k], right_least[k]))
                << "tree " << t << " node " << k;
        }
    }
}

struct Route {
    const char* name;
    bool regression;
    int32_t n_bins;  // 0: exact
};

const Route kRoutes[] = {{"exact classes", false, 0},
                         {"exact regression", true, 0},
                         {"binned classes", false, 256},
                         {"binned regression", true, 256}};

// One column whose classes (targets 0 and 100) a gap separates: the root
// splits in the gap's middle.
struct GapCase {
    const char* name;
    std::vector<float> x;
    std::vector<int32_t> labels;
    float root;
};

// 0 ... 99 (0 not stored) as class 0 and `far` three times as class 1.
GapCase far_rows(const char* name, float far, float root) {
    GapCase c{name, {}, {}, root};
    for (int32_t i = 0; i < 100; ++i) {
        c.x.push_back(static_cast<float>(i));
        c.labels.push_back(0);
    }
    for (int32_t i = 0; i < 3; ++i) {
        c.x.push_back(far);
        c.labels.push_back(1);
    }
    return c;
}

// `count` rows at each of two values, the classes in that order.
GapCase two_values(const char* name, float a, float b, int32_t count, float root) {
    GapCase c{name, {}, {}, root};
    for (int32_t i = 0; i < 2 * count; ++i) {
        c.x.push_back(i % 2 == 0 ? a : b);
        c.labels.push_back(i % 2);
    }
    return c;
}

TEST_F(SparseSplitValuesTest, RootSplitsInTheMiddleOfTheGap) {
    const GapCase cases[] = {
        far_rows("far rows above", 1000.0f, 549.5f),
        far_rows("far rows below", -1000.0f, -500.0f),
        two_values("a gap from the zeros", 0.0f, 10.0f, 20, 5.0f),
        two_values("negative values below the zeros", -4.0f, 0.0f, 20, -2.0f),
        two_values("one row a side, below the zeros", -3.0f, 0.0f, 1, -1.5f),
        // Their float sum overflows; the bins of such values are the
        // binning's concern, so the exact routes only.
        two_values("a gap near the float range's end", 3.0e38f, 3.4e38f, 4, 3.2e38f),
    };
    for (const Route& r : kRoutes) {
        for (const GapCase& c : cases) {
            if (r.n_bins > 0 && c.root > 1e38f) continue;
            SCOPED_TRACE(std::string(r.name) + ", " + c.name);
            const std::vector<int32_t> counts(c.x.size(), 1);
            const Grown g = grow(c.x, c.labels, r.regression, counts, 1, r.n_bins, 3);
            ASSERT_EQ(g.status[0], 1);
            EXPECT_EQ(g.split[0], c.root);
            // Both sides are pure.
            EXPECT_EQ(g.status[1], -1);
            EXPECT_EQ(g.status[2], -1);
        }
    }
}

// Deeper trees on bootstrap counts, also on a few bins (whose edges lie
// between the members' values, away from the middle of a gap): every node
// of every tree holds its members' midpoint.
TEST_F(SparseSplitValuesTest, EveryNodeHoldsTheMidpointOfItsInBagSides) {
    const int32_t n = 300, trees = 4, maxnode = 127;
    std::mt19937 gen(5);
    std::vector<float> x(n);
    std::vector<int32_t> labels(n), counts(static_cast<size_t>(trees) * n);
    for (int32_t i = 0; i < n; ++i) {
        // A third absent, the rest spread on both sides of the zeros.
        x[i] = gen() % 3 == 0 ? 0.0f : static_cast<float>(static_cast<int32_t>(gen() % 2001) - 800) * 0.37f;
        labels[i] = (x[i] > 40.0f) != (gen() % 5 == 0) ? 1 : 0;
    }
    for (int32_t& c : counts) c = static_cast<int32_t>(gen() % 3);
    for (const Route& r : kRoutes) {
        for (const int32_t n_bins : {r.n_bins, r.n_bins > 0 ? 7 : -1}) {
            if (n_bins < 0) continue;
            SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(n_bins) + " bins");
            const Grown g = grow(x, labels, r.regression, counts, trees, n_bins, maxnode);
            int32_t splits = 0;
            for (const int32_t s : g.status) splits += s == 1 ? 1 : 0;
            EXPECT_GT(splits, 2 * trees);
            expect_midpoints(g, x, counts, trees, maxnode);
        }
    }
}

}  // namespace sparse_split_values
