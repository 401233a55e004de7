// The whole-forest proximity kernels: RF-GAP rows from the leaf tables, in
// one launch or in slices of rows, against the scanning kernel, bit for bit; the scanning kernel without a
// limit on a sample out of bag in more than 256 trees; the in-bag
// co-membership kernel against a host sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/proximity/proximity_leaf_tables.hpp"
#include "cuda/proximity/rf_proximity_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/proximity_fixtures.hpp"

namespace {

using proxfix::ForestArrays;
using proxfix::random_forest_arrays;

std::vector<double> scanned_rows(const ForestArrays& f, int32_t max_samples) {
    DeviceArray<int32_t> nin(f.nin), leaf(f.leaf);
    DeviceArray<double> p(std::vector<double>(static_cast<size_t>(f.n) * f.n, 0.0));
    rf::cuda::launch(rf::cuda_proximity_rfgap_kernel_optimized, rf::cuda::blocks_for(f.n), 256, 0,
                     nullptr, static_cast<const int32_t*>(nin.get()),
                     static_cast<const int32_t*>(leaf.get()), f.ntree, f.n, p.get(), max_samples);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return p.to_host();
}

// Launched in slices of rows_per_launch rows (0: one launch).
std::vector<double> leaf_mate_rows(const ForestArrays& f, int32_t max_samples,
                                   int32_t rows_per_launch = 0) {
    const rf::cuda::ForestLeafTables t =
        rf::cuda::build_inbag_leaf_tables(f.nin.data(), f.leaf.data(), f.ntree, f.n);
    DeviceArray<int32_t> nin(f.nin), nodexb(t.nodexb), members(t.leaf_members);
    DeviceArray<int64_t> ndbegin(t.ndbegin);
    DeviceArray<double> p(std::vector<double>(static_cast<size_t>(f.n) * f.n, 0.0));
    rf::RfgapLeafTables leaves;
    leaves.nin = nin.get();
    leaves.nodexb = nodexb.get();
    leaves.ndbegin = ndbegin.get();
    leaves.leaf_members = members.get();
    leaves.ntree = f.ntree;
    leaves.n = f.n;
    const int32_t per = rows_per_launch > 0 ? rows_per_launch : f.n;
    for (int32_t first = 0; first < f.n; first += per)
        rf::cuda::launch(rf::rfgap_leaf_mates_kernel, rf::cuda::blocks_for(per), 256, 0, nullptr,
                         leaves, p.get(), max_samples, first, first + per);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return p.to_host();
}

class RfgapKernels : public ProximityDeviceTest {};

TEST_F(RfgapKernels, LeafMatesGiveTheScannedRowsBitForBit) {
    struct Case {
        int32_t ntree, n, leaves, max_samples;
    };
    // Many leaves (small leaves, empty ones), two leaves, one tree, and a
    // limit on the rows and columns.
    for (const Case c : {Case{12, 150, 40, 0}, Case{30, 64, 2, 0}, Case{1, 40, 3, 0},
                         Case{10, 160, 6, 100}}) {
        SCOPED_TRACE(testing::Message() << c.ntree << " trees, " << c.n << " samples, limit "
                                        << c.max_samples);
        const ForestArrays f = random_forest_arrays(c.ntree, c.n, c.leaves, 5u + c.n);
        const std::vector<double> scanned = scanned_rows(f, c.max_samples);
        EXPECT_EQ(leaf_mate_rows(f, c.max_samples), scanned);
        EXPECT_EQ(leaf_mate_rows(f, c.max_samples, 7), scanned) << "in slices of 7 rows";
    }
}

// Sample 1 is out of bag in all 300 trees and shares its leaf with sample 0
// (in bag, count 2) and sample 2 (count 1): its row is 2/3 and 1/3.
TEST_F(RfgapKernels, ScannedRowsCountEveryOutOfBagTree) {
    const int32_t ntree = 300, n = 4;
    ForestArrays f{ntree, n, std::vector<int32_t>(ntree * n), std::vector<int32_t>(ntree * n)};
    for (int32_t t = 0; t < ntree; ++t) {
        const int32_t nin[] = {2, 0, 1, 1}, leaf[] = {0, 0, 0, 1};
        for (int32_t i = 0; i < n; ++i) {
            f.nin[t * n + i] = nin[i];
            f.leaf[t * n + i] = leaf[i];
        }
    }
    DeviceArray<int32_t> nin(f.nin), leaf(f.leaf);
    DeviceArray<double> p(std::vector<double>(n * n, -1.0));
    rf::cuda::launch(rf::cuda_proximity_rfgap_kernel, 1, 256, 0, nullptr,
                     static_cast<const int32_t*>(nin.get()), static_cast<const int32_t*>(leaf.get()),
                     ntree, n, p.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<double> rows = p.to_host();
    EXPECT_NEAR(rows[1 * n + 0], 2.0 / 3.0, 1e-13);
    EXPECT_NEAR(rows[1 * n + 2], 1.0 / 3.0, 1e-13);
    EXPECT_EQ(rows[1 * n + 1], 0.0);
    EXPECT_EQ(rows[0 * n + 0], 1.0);  // never out of bag
    EXPECT_EQ(rows, scanned_rows(f, 0));
}

TEST_F(RfgapKernels, InBagCoMembershipAddsOneOverTheCount) {
    const ForestArrays f = random_forest_arrays(4, 50, 3, 9u);
    std::vector<double> expected(static_cast<size_t>(f.n) * f.n, 0.5);
    for (int32_t t = 0; t < f.ntree; ++t)
        for (int32_t i = 0; i < f.n; ++i) {
            const int32_t v = f.nin[t * f.n + i];
            if (v < 1) continue;
            for (int32_t k = 0; k < f.n; ++k)
                if (k != i && f.nin[t * f.n + k] >= 1)
                    expected[k * f.n + i] += static_cast<float>(1.0 / v);
        }
    DeviceArray<int32_t> counts(f.nin);
    DeviceArray<double> p(std::vector<double>(static_cast<size_t>(f.n) * f.n, 0.5));
    const int32_t* unused = nullptr;
    // Two blocks of 16 threads: the grid-stride loop covers 50 columns.
    rf::cuda::launch(rf::proximity_batch_kernel, 2, 16, 0, nullptr, unused,
                     static_cast<const int32_t*>(counts.get()), f.n, f.ntree, unused, unused,
                     p.get());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(p.to_host(), expected);
}

}  // namespace
