// Tree pair tables and their product with a block.
// CPU counterpart: core/proximity.cpp (update_proximity_tree).
#include "cuda/lowrank/tree_pair_tables.cuh"

#include <algorithm>
#include <utility>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/lowrank/sketch_test_matrix.cuh"
#include "cuda/lowrank/tree_proximity_triangles.cuh"

namespace rf {
namespace cuda {

namespace {

__device__ inline double block_entry(const double* x, int32_t first_column, int32_t columns,
                                     int64_t row, int32_t c) {
    return x != nullptr ? x[row * columns + c] : sketch_test_entry(row, first_column + c);
}

// One thread per (leaf, column), the column varying fastest so a warp reads
// and writes neighbouring elements of a member's row. Each sample is in one
// leaf, so a thread owns the elements it writes.
__global__ void tree_pairs_product_kernel(int32_t leaves, int32_t columns,
                                          const int32_t* leaf_begin, const int32_t* oob_begin,
                                          const int32_t* members, const float* weights,
                                          const double* x, int32_t first_column, double* y) {
    const int64_t total = static_cast<int64_t>(leaves) * columns;
    for (int64_t t = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; t < total;
         t += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const int32_t leaf = static_cast<int32_t>(t / columns);
        const int32_t c = static_cast<int32_t>(t % columns);
        const int32_t begin = leaf_begin[leaf];
        const int32_t split = oob_begin[leaf];
        const int32_t end = leaf_begin[leaf + 1];
        double inbag_sum = 0.0;
        for (int32_t p = begin; p < split; ++p) {
            inbag_sum = fma(static_cast<double>(weights[p]),
                            block_entry(x, first_column, columns, members[p], c), inbag_sum);
        }
        // Out-of-bag weights are 1 but for RF-GAP; fma with 1 rounds as the
        // plain sum does.
        double oob_sum = 0.0;
        for (int32_t q = split; q < end; ++q) {
            oob_sum = fma(static_cast<double>(weights[q]),
                          block_entry(x, first_column, columns, members[q], c), oob_sum);
        }
        for (int32_t q = split; q < end; ++q) {
            double& out = y[static_cast<int64_t>(members[q]) * columns + c];
            out = fma(static_cast<double>(weights[q]), inbag_sum, out);
        }
        for (int32_t p = begin; p < split; ++p) {
            double& out = y[static_cast<int64_t>(members[p]) * columns + c];
            out = fma(static_cast<double>(weights[p]), oob_sum, out);
        }
    }
}

template <typename T>
cudaError_t upload_into(DeviceBuffer<T>& buffer, const std::vector<T>& host) {
    if (buffer.size() < host.size()) {
        const cudaError_t err = buffer.allocate(host.size());
        if (err != cudaSuccess) return err;
    }
    if (host.empty()) return cudaSuccess;
    return cudaMemcpyAsync(buffer.get(), host.data(), host.size() * sizeof(T),
                           cudaMemcpyHostToDevice, cudaStream_t{});
}

}  // namespace

size_t TreePairs::bytes() const {
    return (leaf_begin.size() + oob_begin.size() + members.size()) * sizeof(int32_t) +
           weights.size() * sizeof(float);
}

TreePairs tree_pairs(const TreeProximityInput& tree, int32_t n, bool use_weights) {
    TreePairs pairs;
    const TriangleLeafTables t =
        build_leaf_tables(tree.nodestatus, tree.node_count, tree.nodextr, tree.nin, tree.n);
    std::vector<std::vector<int32_t>> oob_of_leaf(static_cast<size_t>(t.nleaves));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t leaf = t.nodexb[i];
        if (leaf >= 0 && tree.nin[i] <= 0) oob_of_leaf[leaf].push_back(i);
    }
    pairs.leaf_begin.push_back(0);
    for (int32_t L = 0; L < t.nleaves; ++L) {
        if (oob_of_leaf[L].empty()) continue;
        int32_t total = 0;
        for (int32_t p = t.ndbegin[L]; p < t.ndbegin[L + 1]; ++p) total += tree.nin[t.leaf_members[p]];
        if (use_weights && total < 1) continue;
        const size_t start = pairs.members.size();
        for (int32_t p = t.ndbegin[L]; p < t.ndbegin[L + 1]; ++p) {
            const int32_t j = t.leaf_members[p];
            if (j >= n) continue;
            pairs.members.push_back(j);
            pairs.weights.push_back(use_weights ? static_cast<float>(tree.nin[j]) /
                                                      static_cast<float>(total)
                                                : 1.0f);
        }
        if (pairs.members.size() == start) continue;  // no in-bag member below n
        pairs.oob_begin.push_back(static_cast<int32_t>(pairs.members.size()));
        pairs.members.insert(pairs.members.end(), oob_of_leaf[L].begin(), oob_of_leaf[L].end());
        pairs.weights.resize(pairs.members.size(), 1.0f);
        pairs.leaf_begin.push_back(static_cast<int32_t>(pairs.members.size()));
    }
    return pairs;
}

TreePairs rfgap_tree_pairs(const int32_t* nin, const int32_t* leaf, int32_t n,
                           const std::vector<int32_t>& oob_trees) {
    TreePairs pairs;
    // Rows by terminal node, in-bag rows first within a node, each part in
    // row order.
    std::vector<std::pair<int32_t, int32_t>> order;  // (node, row)
    for (int32_t i = 0; i < n; ++i) {
        if (leaf[i] >= 0) order.emplace_back(leaf[i], i);
    }
    std::sort(order.begin(), order.end());
    pairs.leaf_begin.push_back(0);
    for (size_t a = 0; a < order.size();) {
        size_t b = a;
        int64_t total = 0;
        bool any_oob = false;
        while (b < order.size() && order[b].first == order[a].first) {
            const int32_t i = order[b].second;
            if (nin[i] > 0) total += nin[i];
            any_oob = any_oob || nin[i] == 0;
            ++b;
        }
        if (total > 0 && any_oob) {
            const double inverse = 1.0 / static_cast<double>(total);
            for (size_t q = a; q < b; ++q) {
                const int32_t j = order[q].second;
                if (nin[j] <= 0) continue;
                pairs.members.push_back(j);
                pairs.weights.push_back(static_cast<float>(nin[j] * inverse));
            }
            pairs.oob_begin.push_back(static_cast<int32_t>(pairs.members.size()));
            for (size_t q = a; q < b; ++q) {
                const int32_t i = order[q].second;
                if (nin[i] != 0) continue;
                pairs.members.push_back(i);
                pairs.weights.push_back(static_cast<float>(0.5 / oob_trees[i]));
            }
            pairs.leaf_begin.push_back(static_cast<int32_t>(pairs.members.size()));
        }
        a = b;
    }
    return pairs;
}

TreePairs rfgap_diagonal_pairs(const std::vector<int32_t>& oob_trees) {
    TreePairs pairs;
    pairs.leaf_begin.push_back(0);
    for (size_t i = 0; i < oob_trees.size(); ++i) {
        if (oob_trees[i] != 0) continue;
        pairs.members.push_back(static_cast<int32_t>(i));
        pairs.weights.push_back(1.0f);
        pairs.oob_begin.push_back(static_cast<int32_t>(pairs.members.size()));
        pairs.members.push_back(static_cast<int32_t>(i));
        pairs.weights.push_back(0.5f);
        pairs.leaf_begin.push_back(static_cast<int32_t>(pairs.members.size()));
    }
    return pairs;
}

cudaError_t DevicePairs::upload(const TreePairs& pairs) {
    cudaError_t err = upload_into(leaf_begin_, pairs.leaf_begin);
    if (err == cudaSuccess) err = upload_into(oob_begin_, pairs.oob_begin);
    if (err == cudaSuccess) err = upload_into(members_, pairs.members);
    if (err == cudaSuccess) err = upload_into(weights_, pairs.weights);
    return err;
}

void DevicePairs::drop() {
    leaf_begin_.release();
    oob_begin_.release();
    members_.release();
    weights_.release();
}

size_t DevicePairs::device_bytes() const {
    return (leaf_begin_.size() + oob_begin_.size() + members_.size()) * sizeof(int32_t) +
           weights_.size() * sizeof(float);
}

bool DevicePairs::multiply_add(const TreePairs& pairs, ProductInput input, int32_t columns,
                               double* y) {
    if (pairs.empty() || columns < 1) return true;
    if (!cuda_succeeded(upload(pairs))) return false;
    return multiply_add_uploaded(pairs, input, columns, y);
}

bool DevicePairs::multiply_add_uploaded(const TreePairs& pairs, ProductInput input,
                                        int32_t columns, double* y) {
    if (pairs.empty() || columns < 1) return true;
    const int64_t threads = static_cast<int64_t>(pairs.leaves()) * columns;
    launch(tree_pairs_product_kernel, dim3(blocks_for(std::min<int64_t>(threads, 1 << 20))),
           dim3(kThreadsPerBlock), 0, cudaStream_t(0), pairs.leaves(), columns,
           static_cast<const int32_t*>(leaf_begin_.get()),
           static_cast<const int32_t*>(oob_begin_.get()),
           static_cast<const int32_t*>(members_.get()), static_cast<const float*>(weights_.get()),
           input.x, input.first_column, y);
    return cuda_succeeded(cudaGetLastError());
}

}  // namespace cuda
}  // namespace rf
