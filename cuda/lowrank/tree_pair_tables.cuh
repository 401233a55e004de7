// One tree's proximity pairs in the form the store multiplies with: each
// leaf's in-bag members (with their weights) and its out-of-bag samples, for
// the leaves that pair anything. Small enough (a few ints per sample) for the
// store to keep every tree and multiply the trees' sum G with a block as
// often as its subspace iteration asks.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/common/device_buffer.cuh"
#include "gpu_services.hpp"

namespace rf {
namespace cuda {

struct TreePairs {
    std::vector<int32_t> leaf_begin;  // leaves + 1 offsets into members
    std::vector<int32_t> oob_begin;   // per leaf: where its out-of-bag samples start
    std::vector<int32_t> members;     // per leaf: in-bag members, then out-of-bag samples
    // Per member: the in-bag weight, or the out-of-bag sample's row weight
    // (1 but for RF-GAP). A leaf adds w_q * w_p to (q, p) and (p, q) for
    // each out-of-bag q and in-bag p.
    std::vector<float> weights;

    int32_t leaves() const { return static_cast<int32_t>(oob_begin.size()); }
    bool empty() const { return members.empty(); }
    size_t bytes() const;
};

// The pairs of samples below n: out-of-bag i with in-bag j of its leaf,
// weight 1 or, with case weights, nin[j] over the leaf's in-bag total (every
// in-bag member counted, as the triangle producer does).
TreePairs tree_pairs(const TreeProximityInput& tree, int32_t n, bool use_weights);

// One tree's share of the symmetrised RF-GAP matrix (P + P^T) / 2, where
// P(j, i) sums nin[j] / M over the trees in which i is out of bag and j an
// in-bag member of i's leaf (M the leaf's in-bag total), then is divided by
// i's out-of-bag tree count: out-of-bag rows weigh 0.5 / that count.
// leaf: the terminal node of each of the n rows (negative: none).
TreePairs rfgap_tree_pairs(const int32_t* nin, const int32_t* leaf, int32_t n,
                           const std::vector<int32_t>& oob_trees);
// The diagonal ones of the RF-GAP matrix, for rows never out of bag, as
// one-row leaves (the row in bag with weight 1, out of bag with 0.5).
TreePairs rfgap_diagonal_pairs(const std::vector<int32_t>& oob_trees);

// The block a product multiplies: n x columns row-major doubles in device
// memory, or (x null) columns [first_column, first_column + columns) of the
// sketch test matrix.
struct ProductInput {
    const double* x = nullptr;
    int32_t first_column = 0;
};

// Device copies of one tree's tables, reused from tree to tree.
class DevicePairs {
public:
    // Asynchronous on the default stream: the products that read the
    // buffers follow in stream order, and a larger table frees the old
    // buffers only once the device is done with them.
    cudaError_t upload(const TreePairs& pairs);
    // y (n x columns row-major) += G_tree * input. False when the device fails.
    bool multiply_add(const TreePairs& pairs, ProductInput input, int32_t columns, double* y);
    // The same product from the tables the last upload of `pairs` left.
    bool multiply_add_uploaded(const TreePairs& pairs, ProductInput input, int32_t columns,
                               double* y);
    size_t device_bytes() const;
    // Forgets the buffers unfreed (their memory went with a device reset).
    void drop();

private:
    DeviceBuffer<int32_t> leaf_begin_, oob_begin_, members_;
    DeviceBuffer<float> weights_;
};

}  // namespace cuda
}  // namespace rf
