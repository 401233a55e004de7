// RF-GAP proximity of a whole forest and per-tree proximity updates on the
// device. RF-GAP rows read each out-of-bag sample's leaf mates from the
// forest's in-bag leaf tables (built on the host) rather than scanning all
// samples per tree; the scanning kernels stay for callers that hold only the
// per-tree arrays on the device. Every device step is checked: the RF-GAP driver reports a failure
// to its caller (the finalisation then computes RF-GAP on the CPU), and a
// per-tree update that fails is added on the CPU instead, so no caller is
// left with zeros or a half-copied matrix.
// CPU counterpart: core/proximity.cpp.
#include "cuda/proximity/rf_proximity.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_buffer.cuh"
#include "cuda/proximity/full_matrix_proximity.cuh"
#include "cuda/context/gpu_cleanup_hooks.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/launch_slices.cuh"
#include "cuda/proximity/proximity_leaf_tables.hpp"
#include "cuda/proximity/rf_proximity_kernels.cuh"
#include "gpu_services.hpp"
#include "proximity.hpp"

namespace rf {

namespace {

constexpr const char* kProximityUnit = "cuda/rf_proximity";
constexpr int32_t kPairBlockSide = 16;

// Real samples ahead of synthetic ones: only their rows and columns are
// computed. Never beyond n, whatever the options say.
__host__ __device__ inline int32_t sample_limit(int32_t max_samples, int32_t n) {
    return max_samples > 0 && max_samples < n ? max_samples : n;
}

// Device arrays of the pair route. node_total holds the in-bag total of each
// terminal node and 0 for every other node.
struct PairRouteArgs {
    const int32_t* nodextr;
    const int32_t* nin;
    const int32_t* node_total;
    int32_t n;
    int32_t node_count;
    int32_t limit;
    bool use_weights;
    double* proximity;
};

// Device arrays of the member route (leaf tables of the tree).
struct MemberRouteArgs {
    const int32_t* nodexb;
    const int32_t* ndbegin;
    const int32_t* leaf_members;
    const int32_t* nin;
    int32_t n;
    int32_t limit;
    bool use_weights;
    double* proximity;
};

}  // namespace

namespace {

// Row i of P by scanning all n samples of i's leaf in every tree where i is
// out of bag: nin[j] / W for the in-bag members j < m (W: the leaf's in-bag
// total over all n samples, synthetic ones included), averaged over those
// trees. Every entry below m is written.
__device__ void rfgap_row_by_scan(const int32_t* nin, const int32_t* nodextr, int32_t ntree,
                                  int32_t n, int32_t m, int64_t i, double* row) {
    for (int32_t j = 0; j < m; ++j) row[j] = 0.0;
    int32_t oob_trees = 0;
    for (int32_t t = 0; t < ntree; ++t)
        if (nin[static_cast<int64_t>(t) * n + i] == 0) ++oob_trees;
    if (oob_trees == 0) {
        row[i] = 1.0;
        return;
    }
    for (int32_t t = 0; t < ntree; ++t) {
        const int32_t* nin_t = nin + static_cast<int64_t>(t) * n;
        const int32_t* leaf_t = nodextr + static_cast<int64_t>(t) * n;
        if (nin_t[i] != 0) continue;
        const int32_t leaf = leaf_t[i];
        if (leaf < 0) continue;
        int64_t total = 0;
        for (int32_t k = 0; k < n; ++k)
            if (nin_t[k] >= 1 && leaf_t[k] == leaf) total += nin_t[k];
        if (total == 0) continue;
        const double inv = 1.0 / static_cast<double>(total);
        for (int32_t j = 0; j < m; ++j)
            if (nin_t[j] >= 1 && leaf_t[j] == leaf)
                row[j] = fma(inv, static_cast<double>(nin_t[j]), row[j]);
    }
    const double inv_count = 1.0 / static_cast<double>(oob_trees);
    for (int32_t j = 0; j < m; ++j) row[j] *= inv_count;
}

// What the leaf-mates kernel does to each in-bag mate j < m of row i's
// leaves, in the order of its passes.
enum class MatePass { add, scale, unmark };

}  // namespace

__global__ void cuda_proximity_rfgap_kernel_optimized(const int32_t* nin, const int32_t* nodextr,
                                                      int32_t ntree, int32_t n,
                                                      double* proximity, int32_t max_samples) {
    const int32_t m = sample_limit(max_samples, n);
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < m;
         i += stride)
        rfgap_row_by_scan(nin, nodextr, ntree, n, m, i, proximity + i * n);
}

__global__ void cuda_proximity_rfgap_kernel(const int32_t* nin, const int32_t* nodextr,
                                            int32_t ntree, int32_t n, double* proximity) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride)
        rfgap_row_by_scan(nin, nodextr, ntree, n, n, i, proximity + i * n);
}

namespace {

// One pass of row i over the in-bag mates of its leaf in every tree where i
// is out of bag. add: the scanning kernel's fma of nin[j] / W, tree after
// tree, so each element sees the same terms in the same order. scale: the
// final multiply by 1 / (out-of-bag trees), once per element; a scaled
// element is marked by its sign (every sum is positive, negation exact).
// unmark: the sign back.
__device__ void rfgap_mates_pass(const RfgapLeafTables& a, int32_t m, int64_t i, double* row,
                                 MatePass pass, double inv_count) {
    for (int32_t t = 0; t < a.ntree; ++t) {
        const int64_t at = static_cast<int64_t>(t) * a.n;
        if (a.nin[at + i] != 0) continue;
        const int32_t leaf = a.nodexb[at + i];
        if (leaf < 0) continue;
        const int64_t begin = a.ndbegin[leaf], end = a.ndbegin[leaf + 1];
        if (pass == MatePass::add) {
            int64_t total = 0;
            for (int64_t p = begin; p < end; ++p) total += a.nin[at + a.leaf_members[p]];
            if (total == 0) continue;
            const double inv = 1.0 / static_cast<double>(total);
            for (int64_t p = begin; p < end; ++p) {
                const int32_t j = a.leaf_members[p];
                if (j < m) row[j] = fma(inv, static_cast<double>(a.nin[at + j]), row[j]);
            }
            continue;
        }
        for (int64_t p = begin; p < end; ++p) {
            const int32_t j = a.leaf_members[p];
            if (j >= m) continue;
            if (pass == MatePass::scale && row[j] > 0.0) row[j] = -(row[j] * inv_count);
            if (pass == MatePass::unmark && row[j] < 0.0) row[j] = -row[j];
        }
    }
}

}  // namespace

__global__ void rfgap_leaf_mates_kernel(RfgapLeafTables leaves, double* proximity,
                                        int32_t max_samples, int32_t first_row, int32_t end_row) {
    const int32_t m = sample_limit(max_samples, leaves.n);
    const int64_t end = min(static_cast<int64_t>(m), static_cast<int64_t>(end_row));
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = first_row + static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
         i < end; i += stride) {
        double* row = proximity + i * leaves.n;
        int32_t oob_trees = 0;
        for (int32_t t = 0; t < leaves.ntree; ++t)
            if (leaves.nin[static_cast<int64_t>(t) * leaves.n + i] == 0) ++oob_trees;
        if (oob_trees == 0) {
            row[i] = 1.0;
            continue;
        }
        const double inv_count = 1.0 / static_cast<double>(oob_trees);
        rfgap_mates_pass(leaves, m, i, row, MatePass::add, inv_count);
        rfgap_mates_pass(leaves, m, i, row, MatePass::scale, inv_count);
        rfgap_mates_pass(leaves, m, i, row, MatePass::unmark, inv_count);
    }
}

__global__ void proximity_batch_kernel(const int32_t* /*unused*/, const int32_t* counts,
                                       int32_t n, int32_t ntree, const int32_t* /*unused*/,
                                       const int32_t* /*unused*/, double* proximity) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int32_t t = 0; t < ntree; ++t) {
        const int32_t* c = counts + static_cast<int64_t>(t) * n;
        for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
             i += stride) {
            if (c[i] < 1) continue;
            const double share = static_cast<double>(static_cast<float>(1.0 / c[i]));
            for (int32_t k = 0; k < n; ++k)
                if (k != i && c[k] >= 1) proximity[static_cast<int64_t>(k) * n + i] += share;
        }
    }
}

// Pair route: thread (x = j, y = i) adds j's share to (j, i) when i is out of
// bag and j an in-bag member of i's leaf; each element has one writer.
__global__ void cuda_proximity_kernel(PairRouteArgs a) {
    const int64_t i = static_cast<int64_t>(blockIdx.y) * blockDim.y + threadIdx.y;
    const int64_t j = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= a.limit || j >= a.limit) return;
    if (a.nin[i] != 0 || a.nin[j] < 1) return;
    const int32_t leaf = a.nodextr[i];
    if (leaf < 0 || leaf >= a.node_count || a.nodextr[j] != leaf) return;
    const int32_t total = a.node_total[leaf];
    if (total < 1) return;
    const double w =
        a.use_weights ? static_cast<double>(a.nin[j]) / static_cast<double>(total) : 1.0;
    a.proximity[j * a.n + i] += w;
}

// Member route: thread i walks the members of its leaf; column i has one
// writer.
__global__ void cuda_batch_proximity_kernel(MemberRouteArgs a) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < a.limit;
         i += stride) {
        if (a.nin[i] != 0) continue;
        const int32_t leaf = a.nodexb[i];
        if (leaf < 0) continue;
        const int32_t start = a.ndbegin[leaf];
        const int32_t end = a.ndbegin[leaf + 1];
        int64_t total = 0;
        for (int32_t p = start; p < end; ++p) total += max(a.nin[a.leaf_members[p]], 0);
        if (total < 1) continue;
        for (int32_t p = start; p < end; ++p) {
            const int32_t j = a.leaf_members[p];
            if (a.nin[j] < 1 || j >= a.limit) continue;
            const double w = a.use_weights
                                 ? static_cast<double>(a.nin[j]) / static_cast<double>(total)
                                 : 1.0;
            a.proximity[static_cast<int64_t>(j) * a.n + i] += w;
        }
    }
}

void cleanup_proximity_gpu() {
    // Every buffer of this unit belongs to the call that made it.
}

namespace cuda {

namespace {

// A row of the leaf-mates kernel in the launch budget's model, with room
// to spare: a count and three passes over the trees, the passes of its
// out-of-bag trees over the in-bag mates of its leaf (a sample's leaf holds
// sum(size^2) / sum(size) in-bag members on average).
TreeLaunchCost rfgap_row_cost(const ForestLeafTables& tables, int32_t ntree) {
    double members = 0.0, squares = 0.0;
    for (size_t L = 0; L + 1 < tables.ndbegin.size(); ++L) {
        const double size = static_cast<double>(tables.ndbegin[L + 1] - tables.ndbegin[L]);
        members += size;
        squares += size * size;
    }
    const double mates = members > 0.0 ? squares / members : 0.0;
    const double row = ntree * (150.0 + 4.0 * mates);
    // A thread a row: the launch's path is its longest row, a few times
    // the mean where some leaves are large.
    return TreeLaunchCost{row, 4.0 * row};
}

bool report_failure(std::string* failure, const char* text) {
    if (failure != nullptr) *failure = text;
    return false;
}

// Adds the device's n x n result to the caller's matrix.
bool add_device_matrix(const DeviceBuffer<double>& matrix_d, int32_t n, double* proximity) {
    const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
    std::vector<double> contribution(nn);
    if (!cuda_ok(matrix_d.download(contribution.data(), nn), kProximityUnit, __LINE__)) return false;
    for (size_t e = 0; e < nn; ++e) proximity[e] += contribution[e];
    return true;
}

bool add_by_pairs(const TreeLeafArrays& tree, const LeafTables& leaves, int32_t limit,
                  bool use_weights, double* proximity) {
    const size_t n = static_cast<size_t>(tree.n);
    const size_t nodes = static_cast<size_t>(tree.node_count);
    std::vector<int32_t> node_total(nodes, 0);
    for (int32_t i = 0; i < tree.n; ++i)
        if (leaves.nodexb[i] >= 0 && tree.nin[i] > 0) node_total[tree.nodextr[i]] += tree.nin[i];
    const unsigned side = blocks_for(limit, kPairBlockSide);
    if (side > 65535u) return false;  // beyond the grid's y limit
    DeviceBuffer<int32_t> nodextr_d, nin_d, total_d;
    DeviceBuffer<double> matrix_d;
    if (!cuda_ok(nodextr_d.assign(tree.nodextr, n), kProximityUnit, __LINE__) ||
        !cuda_ok(nin_d.assign(tree.nin, n), kProximityUnit, __LINE__) ||
        !cuda_ok(total_d.assign(node_total.data(), nodes), kProximityUnit, __LINE__) ||
        !cuda_ok(matrix_d.allocate_zeroed(n * n), kProximityUnit, __LINE__))
        return false;
    const PairRouteArgs args{nodextr_d.get(), nin_d.get(), total_d.get(),
                             tree.n,          tree.node_count, limit,
                             use_weights,     matrix_d.get()};
    launch(::rf::cuda_proximity_kernel, dim3(side, side), dim3(kPairBlockSide, kPairBlockSide),
           0, 0, args);
    return launch_ok(cudaStream_t{}, kProximityUnit, __LINE__) &&
           add_device_matrix(matrix_d, tree.n, proximity);
}

bool add_by_members(const TreeLeafArrays& tree, const LeafTables& leaves, int32_t limit,
                    bool use_weights, double* proximity) {
    const size_t n = static_cast<size_t>(tree.n);
    DeviceBuffer<int32_t> nodexb_d, ndbegin_d, members_d, nin_d;
    DeviceBuffer<double> matrix_d;
    if (!cuda_ok(nodexb_d.assign(leaves.nodexb.data(), n), kProximityUnit, __LINE__) ||
        !cuda_ok(ndbegin_d.assign(leaves.ndbegin.data(), leaves.ndbegin.size()), kProximityUnit,
                 __LINE__) ||
        !cuda_ok(members_d.assign(leaves.leaf_members.data(), leaves.leaf_members.size()),
                 kProximityUnit, __LINE__) ||
        !cuda_ok(nin_d.assign(tree.nin, n), kProximityUnit, __LINE__) ||
        !cuda_ok(matrix_d.allocate_zeroed(n * n), kProximityUnit, __LINE__))
        return false;
    const MemberRouteArgs args{nodexb_d.get(), ndbegin_d.get(), members_d.get(),
                               nin_d.get(),    tree.n,          limit,
                               use_weights,    matrix_d.get()};
    launch_n(::rf::cuda_batch_proximity_kernel, limit, cudaStream_t{}, args);
    return launch_ok(cudaStream_t{}, kProximityUnit, __LINE__) &&
           add_device_matrix(matrix_d, tree.n, proximity);
}

QuantizationLevel route_level(int32_t q) {
    return q >= 0 && q <= 3 ? static_cast<QuantizationLevel>(q)
                            : QuantizationLevel::FP16;
}

// The full-matrix kernels weight every in-bag member by nin[j] / total. For
// the unweighted pairs they get in-bag flags instead of counts (share 1 / k
// for the k in-bag members of the leaf), and the decoded column is scaled by
// k. In-bag samples get no leaf, so only out-of-bag columns are filled.
bool add_quantised(const TreeLeafArrays& tree, const LeafTables& leaves, int32_t limit,
                   const GpuStepOptions& options, double* proximity) {
    const size_t n = static_cast<size_t>(tree.n);
    const QuantizationLevel level = route_level(options.quant_mode);
    const bool weighted = options.use_casewise;
    std::vector<int32_t> counts(n), oob_leaf(n, -1);
    for (size_t i = 0; i < n; ++i) {
        counts[i] = weighted ? tree.nin[i] : (tree.nin[i] > 0 ? 1 : 0);
        if (tree.nin[i] == 0 && static_cast<int64_t>(i) < limit) oob_leaf[i] = leaves.nodexb[i];
    }
    const int64_t bytes = proximity_matrix_bytes(level, static_cast<int64_t>(n * n));
    DeviceBuffer<int32_t> nodexb_d, ndbegin_d, members_d, counts_d;
    DeviceBuffer<uint8_t> matrix_d;
    if (!cuda_ok(nodexb_d.assign(oob_leaf.data(), n), kProximityUnit, __LINE__) ||
        !cuda_ok(ndbegin_d.assign(leaves.ndbegin.data(), leaves.ndbegin.size()), kProximityUnit,
                 __LINE__) ||
        !cuda_ok(members_d.assign(leaves.leaf_members.data(), leaves.leaf_members.size()),
                 kProximityUnit, __LINE__) ||
        !cuda_ok(counts_d.assign(counts.data(), n), kProximityUnit, __LINE__) ||
        !cuda_ok(matrix_d.allocate_zeroed(static_cast<size_t>(bytes)), kProximityUnit, __LINE__))
        return false;
    launch_quantized_proximity(level, nodexb_d.get(), counts_d.get(), tree.n, ndbegin_d.get(),
                               members_d.get(), matrix_d.get(),
                               static_cast<int32_t>(blocks_for(tree.n)), kThreadsPerBlock);
    if (!launch_ok(cudaStream_t{}, kProximityUnit, __LINE__)) return false;
    std::vector<uint8_t> stored(static_cast<size_t>(bytes));
    if (!cuda_ok(matrix_d.download(stored.data(), stored.size()), kProximityUnit, __LINE__)) return false;
    // Decode only the pairs the kernels can have touched.
    for (int32_t i = 0; i < limit; ++i) {
        const int32_t leaf = oob_leaf[i];
        if (leaf < 0) continue;
        const int32_t start = leaves.ndbegin[leaf], end = leaves.ndbegin[leaf + 1];
        int32_t inbag = 0;
        for (int32_t p = start; p < end; ++p) inbag += counts[leaves.leaf_members[p]] > 0;
        const double scale = weighted ? 1.0 : static_cast<double>(inbag);
        for (int32_t p = start; p < end; ++p) {
            const int32_t j = leaves.leaf_members[p];
            if (counts[j] < 1 || j >= limit) continue;
            const int64_t at = static_cast<int64_t>(j) * tree.n + i;
            proximity[at] += decode_proximity_element(level, stored.data(), at) * scale;
        }
    }
    return true;
}

}  // namespace

bool gpu_proximity_rfgap(int32_t ntree, int32_t n, const int32_t* nin_all,
                         const int32_t* nodextr_all, int32_t real_samples, double* proximity,
                         std::string* failure) {
    if (ntree < 0 || n < 0) return report_failure(failure, "negative tree or sample count");
    if (n == 0) return true;
    if (proximity == nullptr || (ntree > 0 && (nin_all == nullptr || nodextr_all == nullptr)))
        return report_failure(failure, "missing per-tree arrays or proximity matrix");
    if (!gpu_quick_probe()) return report_failure(failure, "no usable CUDA device");

    const size_t per_tree = static_cast<size_t>(ntree) * static_cast<size_t>(n);
    const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
    const int32_t limit = sample_limit(real_samples, n);
    const ForestLeafTables tables = build_inbag_leaf_tables(nin_all, nodextr_all, ntree, n);
    DeviceBuffer<int32_t> nin_d, nodexb_d, members_d;
    DeviceBuffer<int64_t> ndbegin_d;
    DeviceBuffer<double> matrix_d;
    if (!cuda_ok_or_describe(nin_d.assign(nin_all, per_tree), kProximityUnit, __LINE__, failure) ||
        !cuda_ok_or_describe(nodexb_d.assign(tables.nodexb.data(), per_tree), kProximityUnit, __LINE__,
                             failure) ||
        !cuda_ok_or_describe(ndbegin_d.assign(tables.ndbegin.data(), tables.ndbegin.size()),
                             kProximityUnit, __LINE__, failure) ||
        !cuda_ok_or_describe(
            members_d.assign(tables.leaf_members.data(), tables.leaf_members.size()), kProximityUnit,
            __LINE__, failure) ||
        !cuda_ok_or_describe(matrix_d.allocate_zeroed(nn), kProximityUnit, __LINE__, failure))
        return false;
    RfgapLeafTables leaves;
    leaves.nin = nin_d.get();
    leaves.nodexb = nodexb_d.get();
    leaves.ndbegin = ndbegin_d.get();
    leaves.leaf_members = members_d.get();
    leaves.ntree = ntree;
    leaves.n = n;
    // Rows in slices the launch budget holds: each row has one writer.
    const cudaError_t launched = launch_in_slices(
        limit, items_per_launch(rfgap_row_cost(tables, ntree), limit, current_device_multiprocessors()),
        [&](int64_t first, int64_t count) {
            launch_n(::rf::rfgap_leaf_mates_kernel, count, cudaStream_t{}, leaves, matrix_d.get(),
                     limit, static_cast<int32_t>(first), static_cast<int32_t>(first + count));
            return cudaGetLastError();
        });
    if (!cuda_ok_or_describe(launched, kProximityUnit, __LINE__, failure) ||
        !cuda_ok_or_describe(cudaStreamSynchronize(0), kProximityUnit, __LINE__, failure) ||
        !cuda_ok_or_describe(matrix_d.download(proximity, nn), kProximityUnit, __LINE__, failure))
        return false;
    symmetrize_proximity(proximity, n);
    return true;
}

ProximityRoute choose_proximity_route(int32_t n, int32_t node_count, const int32_t* nin,
                                      bool device_present, const GpuStepOptions& options) {
    if (!device_present) return ProximityRoute::cpu;
    for (int32_t i = 0; i < n && i < 10; ++i)
        if (nin[i] < 0 || nin[i] > n) return ProximityRoute::cpu;
    if (n <= 999 && (!options.use_gpu || options.force_cpu)) return ProximityRoute::cpu;
    if (n > 5000 && node_count > 10) return ProximityRoute::pair;
    if (node_count > 5) return ProximityRoute::member;
    return ProximityRoute::quantised;
}

bool add_tree_proximity_on_device(ProximityRoute route, const TreeLeafArrays& tree,
                                  double* proximity, const GpuStepOptions& options) {
    if (tree.n <= 0 || tree.node_count <= 0) return true;
    const LeafTables leaves =
        build_leaf_tables(tree.nodestatus, tree.nodextr, tree.n, tree.node_count);
    const int32_t limit = sample_limit(options.n_real_samples, tree.n);
    switch (route) {
        case ProximityRoute::pair:
            return add_by_pairs(tree, leaves, limit, options.use_casewise, proximity);
        case ProximityRoute::member:
            return add_by_members(tree, leaves, limit, options.use_casewise, proximity);
        case ProximityRoute::quantised:
            return add_quantised(tree, leaves, limit, options, proximity);
        case ProximityRoute::cpu:
            break;
    }
    return false;
}

void gpu_proximity(const int32_t* nodestatus, const int32_t* nodextr, const int32_t* nin,
                   int32_t n, int32_t node_count, double* proximity, int32_t* leaf_of_node,
                   int32_t* leaf_sizes, int32_t* in_leaf_rank, int32_t* nodexb,
                   int32_t* ndbegin, int32_t* leaf_members, const GpuStepOptions& options) {
    if (n <= 0 || node_count <= 0) return;
    const ProximityRoute route =
        choose_proximity_route(n, node_count, nin, gpu_quick_probe(), options);
    if (route != ProximityRoute::cpu &&
        add_tree_proximity_on_device(route, {nodestatus, nodextr, nin, n, node_count},
                                     proximity, options))
        return;
    update_proximity_tree(nodestatus, nodextr, nin, n, node_count, proximity, leaf_of_node,
                          leaf_sizes, in_leaf_rank, nodexb, ndbegin, leaf_members,
                          options.use_casewise);
}

}  // namespace cuda
}  // namespace rf
