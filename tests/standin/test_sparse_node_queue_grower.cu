// The node-queue CSR grower on small fixtures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/sparse/sparse_node_queue_grower.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/one_column_csr.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

class NodeQueueGrowerTest : public DeviceTest {};

TEST_F(NodeQueueGrowerTest, GrowsTreesTheDescentReads) {
    const int32_t n = 40;
    const int32_t maxnode = 9;
    std::vector<int32_t> labels(n);
    for (int32_t i = 0; i < n; ++i) labels[i] = i % 2;
    rf::cuda::DeviceCsrMatrix matrix;
    ASSERT_EQ(matrix.upload(kavtest::one_column(n), nullptr), cudaSuccess);
    struct Case {
        const char* name;
        std::vector<int32_t> nin;
        int32_t min_node_size, maxnode, nodes, root_status, root_class;
    };
    std::vector<int32_t> all(n, 1), two(n, 0);
    two[3] = two[5] = 1;  // two in-bag samples, both class 1
    const Case cases[] = {
        {"separable", all, 1, maxnode, 3, 1, 0},
        {"root below the node size", two, 5, maxnode, 1, -1, 1},
        {"no room for children", all, 1, 2, 1, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeviceArray<int32_t> labels_d(labels), nin_d(k.nin), seeds(std::vector<int32_t>{7});
        DeviceArray<curandStateXORWOW> states(1);
        rf::cuda::launch(rf::cuda::gpu_init_rng_kernel, 1, 1, 0, nullptr, states.get(),
                         static_cast<const int32_t*>(seeds.get()), 1);
        DeviceArray<int32_t> status(k.maxnode), var(k.maxnode), map(2 * k.maxnode),
            cls(k.maxnode), counts(1);
        DeviceArray<float> split(k.maxnode);
        const rf::cuda::CudaSparseMatrixCSR view = matrix.view();
        ASSERT_EQ(rf::cuda::grow_sparse_forest_node_queue(
                      1, &view, labels_d.get(), nin_d.get(), nullptr, n, 1, 2, 1, k.maxnode,
                      k.min_node_size, states.get(), status.get(), var.get(), split.get(),
                      map.get(), cls.get(), nullptr, counts.get(), nullptr),
                  0);
        EXPECT_EQ(counts.to_host()[0], k.nodes);
        EXPECT_EQ(status.to_host()[0], k.root_status);
        if (k.root_status == -1) {
            EXPECT_EQ(cls.to_host()[0], k.root_class);
            continue;
        }
        // Every sample reaches a leaf of its own class.
        DeviceArray<int32_t> nodextr(n), votes_counts(std::vector<int32_t>(n, 0));
        DeviceArray<float> votes(std::vector<float>(2 * n, 0.0f));
        rf::cuda::SparseOobPass pass;
        pass.tree = {rf::NodeArraysView{map.get(), status.get(), split.get(), var.get(), cls.get()},
                     k.nodes};
        pass.nin = nin_d.get();
        pass.n = n;
        pass.nclass = 2;
        pass.max_depth = k.maxnode;
        pass.nodextr = nodextr.get();
        int32_t code = -1;
        ASSERT_EQ(rf::cuda::gpu_sparse_oob_votes(view, pass, &code, nullptr), cudaSuccess);
        EXPECT_EQ(code, 0);
        const std::vector<int32_t> leaves = nodextr.to_host();
        const std::vector<int32_t> classes = cls.to_host();
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(classes[leaves[i]], labels[i]) << i;
    }
}

}  // namespace
