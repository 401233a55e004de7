// Lowering an automatic GPU batch to what the device memory holds.
#include <gtest/gtest.h>

#include "gpu_batch_footprint.hpp"
#include "gpu_batch_size.hpp"

namespace {

TEST(GpuBatchFootprint, BatchWithinMemory) {
    struct Case {
        int32_t batch;
        uint64_t fixed, per_tree, usable;
        int32_t expected;
    };
    const Case cases[] = {
        {200, 1000, 100, 1000 + 200 * 100, 200},  // fits exactly
        {200, 1000, 100, 1000 + 50 * 100 + 99, 50},
        {200, 1000, 100, 500, 1},   // not even the fixed part: one tree at a time
        {200, 1000, 100, 1000, 1},
        {1, 1000, 100, 0, 1},
        {0, 1000, 100, 1u << 30, 1},
        {300, 0, 0, 0, 300},        // nothing per tree: nothing to lower
    };
    for (const Case& k : cases) {
        EXPECT_EQ(rf::batch_within_memory(k.batch, {k.fixed, k.per_tree}, k.usable), k.expected)
            << k.batch << " trees, " << k.usable << " bytes";
    }
}

TEST(GpuBatchFootprint, GrowsWithTheData) {
    rf::RandomForestConfig c;
    c.nsample = 1000;
    c.mdim = 10;
    c.maxnode = 2001;
    c.nclass = 2;
    c.compute_importance = false;  // its fixed reserve does not grow with the data
    const rf::GpuBatchFootprint small = rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::none);
    c.nsample = 100000;
    c.maxnode = 200001;
    const rf::GpuBatchFootprint large = rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::none);
    EXPECT_GT(large.fixed_bytes, 50 * small.fixed_bytes);
    EXPECT_GT(large.per_tree_bytes, 50 * small.per_tree_bytes);
    // One tree of the large forest needs at least its node arrays and rows.
    EXPECT_GE(large.per_tree_bytes, 4ull * (8 * 200001 + 7 * 100000));
    // The weights' running sums: 4 bytes a row in float, 8 in double.
    const uint64_t narrow =
        rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::narrow).fixed_bytes;
    EXPECT_EQ(narrow, large.fixed_bytes + 4ull * 100000);
    EXPECT_EQ(rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::wide).fixed_bytes,
              narrow + 4ull * 100000);
    // The importance steps' working memory comes on top.
    c.use_histogram = false;
    const uint64_t exact = rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::none).fixed_bytes;
    c.compute_importance = true;
    EXPECT_GT(rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::none).fixed_bytes,
              exact + (100ull << 20));
    c.compute_importance = false;
    c.compute_proximity_importance = true;
    EXPECT_GE(rf::dense_gpu_batch_footprint(c, rf::WeightSumWidth::none).fixed_bytes,
              exact + 4ull * 100000 * 10);
}

// The CSR rule: a configured size capped at ntree, else 60 percent of the
// free memory over one tree's bytes, between 1 and 100 trees.
TEST(GpuBatchSize, CsrRuleTakesAShareOfFreeMemory) {
    struct Case {
        int32_t batch_size, ntree;
        uint64_t free_bytes, per_tree;
        int32_t expected;
    };
    const Case cases[] = {
        {7, 20, 0, 100, 7},             // configured: memory is not asked
        {30, 20, 0, 100, 20},
        {0, 20, 1000, 100, 6},          // 600 usable bytes
        {-1, 20, 1000, 100, 6},
        {0, 20, 1000, 601, 1},          // not one tree: still one
        {0, 500, 1ull << 40, 100, 100}, // at most 100 automatically
        {0, 40, 1ull << 40, 100, 40},
        {0, 1, 1ull << 40, 100, 1},
    };
    for (const Case& k : cases) {
        rf::GpuBatchRequest r;
        r.input = rf::GpuBatchRequest::Input::csr;
        r.batch_size = k.batch_size;
        r.ntree = k.ntree;
        r.free_bytes = k.free_bytes;
        r.per_tree_bytes = k.per_tree;
        EXPECT_EQ(rf::gpu_batch_size(r), k.expected)
            << k.batch_size << " asked, " << k.ntree << " trees, " << k.free_bytes << " free";
    }
}

}  // namespace
