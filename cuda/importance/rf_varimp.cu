// Dense permutation importance on the GPU: the batched route and the
// per-tree routes (see rf_varimp.cuh).
// CPU counterpart: core/importance.cpp.
#include "cuda/importance/rf_varimp.cuh"

#include <curand_kernel.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "cuda/common/block_count_scan.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/importance/block_shuffle.cuh"
#include "cuda/importance/importance_launch_costs.cuh"
#include "cuda/importance/varimp_node_values.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr const char* kUnit = "cuda/rf_varimp";
constexpr int kWarpThreads = 32;

// Row g = t * mdim + m of a chunk: tree t's OOB list shuffled for variable
// m into partner row g; none for a tree without OOB samples or a variable
// the tree never splits on.
struct BatchShuffleRows {
    const int32_t* joob;
    const int32_t* noob;
    const int32_t* iv;
    int32_t* pjoob;
    int32_t n;
    int32_t mdim;
    __device__ ShuffleRow operator()(int64_t g) const {
        const int32_t t = static_cast<int32_t>(g / mdim);
        const int32_t count = iv[g] != 0 ? max(noob[t], 0) : 0;
        return ShuffleRow{joob + static_cast<size_t>(t) * n, count, pjoob + g * n};
    }
};

// Thread g: the generator of row g = t * mdim + m, tree t's partner state
// for variable m. Each tree draws from its own seed and index, so neither
// the batch nor its chunks change a shuffle.
__global__ void batch_permutation_states_kernel(BatchShuffleRows rows, int64_t row_count,
                                                TreeSeeds trees, curandStateXORWOW* states) {
    const int64_t g = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g >= row_count || rows(g).count < 1) return;
    const int32_t t = static_cast<int32_t>(g / rows.mdim);
    const int32_t m = static_cast<int32_t>(g % rows.mdim);
    states[g] = importance_partner_state(trees.seeds[t], trees.first_tree + t, m);
}


// What the shuffles of a chunk use: a generator per row (f.T x mdim) and
// `work_ints` ints of work for blocks that shuffle a row each: the memory
// of the walks' terms and read marks, idle until the walks that follow the
// shuffles.
struct BatchShuffleScratch {
    curandStateXORWOW* states;
    int32_t* work;
    int64_t work_ints;
};

// The chunk's f.T trees as the host sizes their launches by: their longest
// OOB list (which also sizes the work of each shuffling block: lists are
// about 0.37 n long, so the walks' memory then holds one block's work for
// every row of the chunk at once) and their largest node count.
cudaError_t read_chunk_shape(const VarimpTrees& f, const VarimpSamples& s, const VarimpWork& w,
                             cudaStream_t stream, ImportanceChunkShape* shape) {
    const size_t trees = static_cast<size_t>(std::max(f.T, 0));
    std::vector<int32_t> noob(trees), nodes(trees);
    KAV_CUDA_TRY_PRINTED(cudaMemcpyAsync(noob.data(), w.noob, trees * sizeof(int32_t),
                                         cudaMemcpyDeviceToHost, stream));
    KAV_CUDA_TRY_PRINTED(cudaMemcpyAsync(nodes.data(), f.nodes.node_counts,
                                         trees * sizeof(int32_t), cudaMemcpyDeviceToHost,
                                         stream));
    KAV_CUDA_TRY_PRINTED(cudaStreamSynchronize(stream));
    *shape = ImportanceChunkShape{s.n, s.mdim, f.T, 0, 0};
    for (size_t t = 0; t < trees; ++t) {
        shape->longest_list = std::max(shape->longest_list, noob[t]);
        shape->most_nodes = std::max(shape->most_nodes, std::min(nodes[t], f.nodes.maxnode));
    }
    return cudaSuccess;
}

// Each row g = t * mdim + m of the T trees' OOB lists (as the baseline
// left them in w) shuffled into pjoob (a row of n a row, tree t's rows at
// t * mdim * n) from tree t's partner state for m: a row a thread when
// there are many short ones, else a row a block, in launches of rows that
// keep to the budget; then w reads its partners there.
cudaError_t shuffle_partner_rows(int32_t T, const VarimpSamples& s, VarimpWork& w, int32_t* pjoob,
                                 const TreeSeeds& trees, const BatchShuffleScratch& shuffle,
                                 const ImportanceChunkShape& shape, cudaStream_t stream) {
    const int64_t rows = static_cast<int64_t>(T) * s.mdim;
    const BatchShuffleRows shuffles{w.joob, w.noob, w.iv, pjoob, s.n, s.mdim};
    launch(batch_permutation_states_kernel, blocks_for(rows, kWarpThreads), kWarpThreads, 0,
           stream, shuffles, rows, trees, shuffle.states);
    KAV_CUDA_TRY_PRINTED(cudaGetLastError());
    const curandStateXORWOW* states = shuffle.states;
    const bool by_thread = shuffle_rows_by_thread(rows, shape.longest_list);
    const int64_t per = items_per_launch(shuffle_row_cost(shape, by_thread), rows,
                                         current_device_multiprocessors());
    const int32_t longest = shape.longest_list;
    KAV_CUDA_TRY_PRINTED(launch_in_slices(rows, per, [&](int64_t first, int64_t count) {
        const RowsFrom<BatchShuffleRows> slice{shuffles, first};
        if (by_thread) {
            launch(shuffle_rows_by_thread_kernel<RowsFrom<BatchShuffleRows>>,
                   blocks_for(count, kWarpThreads), kWarpThreads, 0, stream, slice, count,
                   states + first);
        } else {
            const int32_t slots = shuffle_slots(count, longest, shuffle.work_ints);
            launch(shuffle_rows_kernel<RowsFrom<BatchShuffleRows>>, static_cast<unsigned>(slots),
                   kThreadsPerBlock, 0, stream, slice, count, states + first, shuffle.work,
                   shuffle_work_ints(longest));
        }
        return cudaGetLastError();
    }));
    w.pjoob = pjoob;
    w.tree_stride = static_cast<int64_t>(s.mdim) * s.n;
    w.var_stride = s.n;
    return cudaSuccess;
}

// Baseline, permutations and permuted walks of the trees of `f`; the
// work arrays are sized for f.T trees.
cudaError_t run_batch_chunk(const VarimpTrees& f, const VarimpSamples& s, const float* x,
                            const TreeSeeds& trees, VarimpWork w, int32_t* pjoob,
                            const BatchShuffleScratch& shuffle, const VarimpResumes& r,
                            const VarimpSinks& o, cudaStream_t stream) {
    const size_t md = static_cast<size_t>(s.mdim);
    KAV_CUDA_TRY_PRINTED(
        cudaMemsetAsync(w.iv, 0, static_cast<size_t>(f.T) * md * sizeof(int32_t), stream));
    launch(varimp_baseline_kernel, static_cast<unsigned>(f.T), kVarimpSumThreads,
           kVarimpPartialBytes, stream, f, s, w, o);
    KAV_CUDA_TRY_PRINTED(cudaGetLastError());
    ImportanceChunkShape shape;
    KAV_CUDA_TRY_PRINTED(read_chunk_shape(f, s, w, stream, &shape));
    KAV_CUDA_TRY_PRINTED(shuffle_partner_rows(f.T, s, w, pjoob, trees, shuffle, shape, stream));
    KAV_CUDA_TRY_PRINTED(launch_resumed_walks(
        f, s, w, r, o, DenseRows{x, s.mdim}, static_cast<int64_t>(f.T) * s.mdim, stream,
        importance_walk_slices(shape, current_device_multiprocessors())));
    return cudaSuccess;
}

// The trees [first, first + count) of a batch, with their per-sample rows.
VarimpTrees chunk_trees(const VarimpTrees& f, int32_t first, int32_t count) {
    VarimpTrees c = f;
    c.T = count;
    c.nodes = f.nodes.tree(first);
    return c;
}

TreeSeeds chunk_seeds(const TreeSeeds& trees, int32_t first) {
    return TreeSeeds{trees.seeds + first, trees.first_tree + first};
}

VarimpSamples chunk_samples(const VarimpSamples& s, int32_t first) {
    VarimpSamples c = s;
    c.nin += static_cast<size_t>(first) * s.n;
    c.nodextr += static_cast<size_t>(first) * s.n;
    return c;
}

// Floats of a context's terms: a cell per (sample, variable), or one
// shuffling block's work when that is more.
size_t context_term_floats(size_t n, size_t m) {
    return std::max(n * m, static_cast<size_t>(shuffle_work_ints(static_cast<int64_t>(n))));
}

// Device arrays of one tree in a context.
cudaError_t allocate_context(LocalImportanceContext& c) {
    const size_t n = static_cast<size_t>(c.nsample), m = static_cast<size_t>(c.mdim);
    const size_t nodes = static_cast<size_t>(std::max(c.maxnode, 1));
    const size_t term_floats = context_term_floats(n, m);
    struct Step {
        const char* name;
        cudaError_t err;
        size_t bytes;
    };
    const Step steps[] = {
        {"x_d", c.x.allocate(n * m), n * m * 4},
        {"cl_d", c.labels.allocate(n), n * 4},
        {"nin_d", c.nin.allocate(n), n * 4},
        {"qimp_d", c.qimp.allocate(n), n * 4},
        {"qimpm_d", c.qimpm.allocate(n * m), n * m * 4},
        {"avimp_d", c.avimp.allocate(m), m * 4},
        {"sqsd_d", c.sqsd.allocate(m), m * 4},
        {"treemap_d", c.treemap.allocate(2 * nodes), 2 * nodes * 4},
        {"nodestatus_d", c.nodestatus.allocate(nodes), nodes * 4},
        {"xbestsplit_d", c.xbestsplit.allocate(nodes), nodes * 4},
        {"bestvar_d", c.bestvar.allocate(nodes), nodes * 4},
        {"nodeclass_d", c.nodeclass.allocate(nodes), nodes * 4},
        {"cat_d", c.cat.allocate(m), m * 4},
        {"catgoleft_d", c.catgoleft.allocate(nodes * static_cast<size_t>(std::max(c.maxcat, 0))),
         nodes * static_cast<size_t>(std::max(c.maxcat, 0)) * 4},
        {"tnodewt_d", c.tnodewt.allocate(nodes), nodes * 4},
        {"nodextr_d", c.nodextr.allocate(n), n * 4},
        {"joob_d", c.joob.allocate(n), n * 4},
        {"pjoob_d", c.pjoob.allocate(n * m), n * m * 4},
        {"states_d", c.states.allocate(m), m * sizeof(curandStateXORWOW)},
        {"seed_d", c.seed.allocate(1), 4},
        {"iv_d", c.iv.allocate(m), m * 4},
        {"noob_ptr_d", c.noob.allocate(1), 4},
        {"oob_first_d", c.oob_first.allocate(2), 16},
        {"right_ptr_d", c.right.allocate(1), 8},
        {"y_regression_d", c.y.allocate(n), n * 4},
        {"node_values_d", c.node_values.allocate(nodes), nodes * 4},
        {"node_count_d", c.node_count.allocate(1), 4},
        {"read_d", c.read.allocate(n * m), n * m},
        {"terms_d", c.terms.allocate(term_floats), term_floats * 4},
        {"own_terms_d", c.own_terms.allocate(n), n * 4},
    };
    for (const Step& st : steps) {
        if (st.err != cudaSuccess) {
            std::fprintf(stderr, "Warning: Failed to allocate %s (%llu MB)\n", st.name,
                         static_cast<unsigned long long>(st.bytes / 1048576));
            return st.err;
        }
    }
    return cudaSuccess;
}

template <typename T>
cudaError_t upload_or_zero(DeviceBuffer<T>& buffer, const T* host, size_t count) {
    if (host != nullptr) return buffer.upload(host, count);
    return count > 0 ? cudaMemset(buffer.get(), 0, count * sizeof(T)) : cudaSuccess;
}

// Node values the tree needs but its caller gave none of: the regression
// means, and the node weights under case weighting; found on the device
// from the context's copies of the tree's samples.
cudaError_t missing_node_values(LocalImportanceContext& c, const HostImportanceSamples& s,
                                const HostImportanceTree& tree, int32_t nodes,
                                bool& weights_found) {
    const bool means = s.regression && tree.nodes.nodepred == nullptr;
    weights_found = s.weighting && tree.nodes.tnodewt == nullptr;
    if (!means && !weights_found) return cudaSuccess;
    int32_t scale = 0;
    if (means && (s.y == nullptr || !node_value_scale(s.y, s.nin, s.n, s.weighting, &scale)))
        return cudaErrorInvalidValue;
    const TreeNodeValueInput in{c.nin.get(), c.nodextr.get(), c.nodestatus.get(),
                                means ? c.y.get() : nullptr, s.n, nodes, s.weighting};
    return compute_tree_node_values(in, scale, means ? c.node_values.get() : nullptr,
                                    weights_found ? c.tnodewt.get() : nullptr, cudaStream_t{});
}

// Uploads the tree, measures it and leaves this tree's terms in the
// context's accumulators. With values_on_device, node values the caller
// did not give are found on the device first.
cudaError_t measure_tree(LocalImportanceContext& c, const HostImportanceSamples& s,
                         const HostImportanceTree& tree, bool local, bool values_on_device) {
    const size_t n = static_cast<size_t>(s.n), m = static_cast<size_t>(s.mdim);
    const int32_t nodes = std::max(0, std::min(tree.node_count, c.maxnode));
    const size_t nn = static_cast<size_t>(nodes);
    const size_t maxcat = static_cast<size_t>(std::max(c.maxcat, 0));
    const NodeArraysView& a = tree.nodes;
    if (s.n < 1 || s.mdim < 1) return cudaSuccess;
    if (s.n > c.nsample || s.mdim > c.mdim || (a.catgoleft != nullptr && s.maxcat > c.maxcat))
        return cudaErrorInvalidValue;
    if (!c.data_uploaded) {
        KAV_CUDA_TRY_PRINTED(c.x.upload(s.x, n * m));
        KAV_CUDA_TRY_PRINTED(upload_or_zero(c.labels, s.labels, n));
        KAV_CUDA_TRY_PRINTED(upload_or_zero(c.y, s.y, n));
        if (s.cat != nullptr) {
            KAV_CUDA_TRY_PRINTED(c.cat.upload(s.cat, m));
        } else {
            std::vector<int32_t> numeric(m, 1);
            KAV_CUDA_TRY_PRINTED(c.cat.upload(numeric.data(), m));
        }
        c.data_uploaded = true;
    }
    KAV_CUDA_TRY_PRINTED(c.nin.upload(s.nin, n));
    KAV_CUDA_TRY_PRINTED(c.nodextr.upload(s.nodextr, n));
    KAV_CUDA_TRY_PRINTED(c.treemap.upload(a.treemap, 2 * nn));
    KAV_CUDA_TRY_PRINTED(c.nodestatus.upload(a.nodestatus, nn));
    KAV_CUDA_TRY_PRINTED(c.bestvar.upload(a.bestvar, nn));
    KAV_CUDA_TRY_PRINTED(c.xbestsplit.upload(a.xbestsplit, nn));
    KAV_CUDA_TRY_PRINTED(upload_or_zero(c.nodeclass, a.nodeclass, nn));
    KAV_CUDA_TRY_PRINTED(upload_or_zero(c.node_values, a.nodepred, nn));
    if (a.catgoleft != nullptr) KAV_CUDA_TRY_PRINTED(c.catgoleft.upload(a.catgoleft, nn * maxcat));
    if (a.tnodewt != nullptr) KAV_CUDA_TRY_PRINTED(c.tnodewt.upload(a.tnodewt, nn));
    KAV_CUDA_TRY_PRINTED(c.node_count.upload(&nodes, 1));
    bool weights_found = false;
    if (values_on_device)
        KAV_CUDA_TRY_PRINTED(missing_node_values(c, s, tree, nodes, weights_found));
    KAV_CUDA_TRY_PRINTED(c.qimp.zero());
    KAV_CUDA_TRY_PRINTED(c.qimpm.zero());
    KAV_CUDA_TRY_PRINTED(c.avimp.zero());
    KAV_CUDA_TRY_PRINTED(c.sqsd.zero());
    KAV_CUDA_TRY_PRINTED(c.iv.zero());

    VarimpTrees f;
    f.T = 1;
    f.step_cap = tree.step_cap;
    f.nodes = NodeArraysView{c.treemap.get(),
                             c.nodestatus.get(),
                             c.xbestsplit.get(),
                             c.bestvar.get(),
                             c.nodeclass.get(),
                             a.catgoleft != nullptr ? c.catgoleft.get() : nullptr,
                             c.node_count.get(),
                             c.maxnode,
                             c.maxcat,
                             a.tnodewt != nullptr || weights_found ? c.tnodewt.get() : nullptr,
                             c.node_values.get()};
    f.weighting = s.weighting;
    f.regression = s.regression;
    f.weight_reached = true;
    VarimpSamples d;
    d.n = s.n;
    d.mdim = s.mdim;
    d.labels = c.labels.get();
    d.y = c.y.get();
    d.cat = c.cat.get();
    d.nin = c.nin.get();
    d.nodextr = c.nodextr.get();
    VarimpWork w;
    w.joob = c.joob.get();
    w.noob = c.noob.get();
    w.oob_first = c.oob_first.get();
    w.right = c.right.get();
    w.iv = c.iv.get();
    VarimpSinks o;
    o.avimp = c.avimp.get();
    o.sqsd = c.sqsd.get();
    o.qimp = local ? c.qimp.get() : nullptr;
    o.qimpm = local ? c.qimpm.get() : nullptr;

    KAV_CUDA_TRY_PRINTED(c.seed.upload(&tree.seed, 1));

    launch(varimp_baseline_kernel, 1u, kVarimpSumThreads, kVarimpPartialBytes, cudaStream_t{}, f,
           d, w, o);
    KAV_CUDA_TRY_PRINTED(cudaGetLastError());
    // The tree's shuffles, as the batched route draws them.
    const BatchShuffleScratch shuffle{c.states.get(), reinterpret_cast<int32_t*>(c.terms.get()),
                                      static_cast<int64_t>(context_term_floats(n, m))};
    ImportanceChunkShape shape;
    KAV_CUDA_TRY_PRINTED(read_chunk_shape(f, d, w, cudaStream_t{}, &shape));
    KAV_CUDA_TRY_PRINTED(shuffle_partner_rows(1, d, w, c.pjoob.get(),
                                              TreeSeeds{c.seed.get(), tree.index}, shuffle, shape,
                                              cudaStream_t{}));
    const VarimpResumes r{c.read.get(), c.terms.get(), c.own_terms.get()};
    KAV_CUDA_TRY_PRINTED(
        launch_resumed_walks(f, d, w, r, o, DenseRows{c.x.get(), s.mdim}, int64_t{s.mdim},
                             cudaStream_t{}));
    KAV_CUDA_TRY_PRINTED(cudaDeviceSynchronize());
    return cudaSuccess;
}

}  // namespace

__global__ void varimp_baseline_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                       VarimpSinks o) {
    KAV_DYNAMIC_SHARED(double, varimp_partial);
    const int32_t t = static_cast<int32_t>(blockIdx.x);
    if (t >= f.T) return;
    const size_t row = static_cast<size_t>(t) * s.n;
    const size_t base = static_cast<size_t>(t) * f.nodes.maxnode;
    const int32_t count = f.nodes.node_counts[t];
    // The OOB samples in index order: each thread lists one stretch of
    // samples at the offset a block scan of the stretches' counts gives.
    int32_t* joob = w.joob + row;
    const int32_t threads = static_cast<int32_t>(blockDim.x);
    const int32_t stretch = (s.n + threads - 1) / threads;
    const int32_t lo = min(static_cast<int32_t>(threadIdx.x) * stretch, s.n);
    const int32_t hi = min(lo + stretch, s.n);
    int32_t mine = 0;
    for (int32_t i = lo; i < hi; ++i) mine += s.nin[row + i] == 0 ? 1 : 0;
    __shared__ int32_t scan_cells[1024];  // a block's most threads
    int32_t at = cuda::block_exclusive_count(mine, scan_cells);
    for (int32_t i = lo; i < hi; ++i)
        if (s.nin[row + i] == 0) joob[at++] = i;
    if (hi == s.n && lo < hi) w.noob[t] = at;
    if (s.n == 0 && threadIdx.x == 0) w.noob[t] = 0;
    for (int32_t k = threadIdx.x; k < count; k += blockDim.x) {
        const int32_t status = f.nodes.nodestatus[base + k];
        const int32_t v = f.nodes.bestvar[base + k];
        const bool split = f.any_nonterminal ? status != kNodeTerminal : status == kNodeInternal;
        if (split && v >= 0 && v < s.mdim) atomicExch(&w.iv[static_cast<size_t>(t) * s.mdim + v], 1);
    }
    __syncthreads();
    const int32_t noob = w.noob[t];
    const float fnoob = static_cast<float>(noob);
    const double total = varimp_ordered_sum(noob, varimp_partial, [&](int32_t k) {
        const int32_t i = joob[k];
        const float term = varimp_own_term(f, s, t, i, count);
        if (o.qimp != nullptr && w.tree_d == nullptr && term != 0.0f) o.qimp[i] += term / fnoob;
        return term;
    });
    if (threadIdx.x == 0)
        w.right[t] = f.regression ? (noob > 0 ? total / static_cast<double>(noob) : 0.0) : total;
}

__global__ void varimp_resumed_kernel(VarimpTrees f, VarimpSamples s, VarimpWork w, VarimpSinks o,
                                      VarimpResumes r) {
    KAV_DYNAMIC_SHARED(double, varimp_partial);
    const int32_t m = static_cast<int32_t>(blockIdx.x);
    const int32_t t = static_cast<int32_t>(blockIdx.y);
    if (m >= s.mdim || t >= f.T) return;
    const int64_t resume = varimp_resume_row(w, s.mdim, t, m);
    if (w.iv[static_cast<size_t>(t) * s.mdim + m] != 0 ? resume < 0 : w.row_first > 0) return;
    if (!varimp_walks_variable(f, s, w, o, m, t)) return;
    const size_t row = static_cast<size_t>(resume) * s.n;
    const float* own = r.own + static_cast<size_t>(t) * s.n;
    // With var_row nothing reads the marks after this kernel: each is
    // cleared where it is read, so the next pass needs no clearing copy.
    const bool clear = w.var_row != nullptr;
    varimp_used_variable(f, s, w, o, m, t, varimp_partial, [&](int32_t k, int32_t) {
        if (r.read[row + k] == 0) return own[k];
        if (clear) r.read[row + k] = 0;
        return r.terms[row + k];
    });
}

__global__ void varimp_oob_first_kernel(int32_t T, VarimpWork w) {
    // Tiles of blockDim trees, each scanned by the block and carried on.
    __shared__ int32_t scan_cells[1024];  // a block's most threads
    int64_t carry = 0;
    for (int32_t base = 0; base < T; base += static_cast<int32_t>(blockDim.x)) {
        const int32_t t = base + static_cast<int32_t>(threadIdx.x);
        const int32_t mine = t < T ? max(w.noob[t], 0) : 0;
        const int32_t before = cuda::block_exclusive_count(mine, scan_cells);
        if (t < T) w.oob_first[t] = carry + before;
        // The tile's total: the last thread's offset plus its count.
        if (threadIdx.x == blockDim.x - 1) scan_cells[0] = before + mine;
        __syncthreads();
        carry += scan_cells[0];
        __syncthreads();
    }
    if (threadIdx.x == 0) w.oob_first[T] = carry;
}

namespace {

// Cell (i, m) of the per-sample sums, tree by tree.
__device__ void add_cell_in_tree_order(const VarimpTrees& f, const VarimpSamples& s,
                                       const VarimpWork& w, const VarimpSinks& o,
                                       const VarimpResumes& r, int32_t i, int32_t m) {
    const int64_t md = s.mdim;
    const bool baseline = m == 0 && o.qimp != nullptr;
    if (o.qimpm == nullptr && !baseline) return;
    for (int32_t t = 0; t < f.T; ++t) {
        const int32_t noob = w.noob[t];
        if (noob < 1 || s.nin[static_cast<size_t>(t) * s.n + i] != 0) continue;
        const float fnoob = static_cast<float>(noob);
        const int32_t count = f.nodes.node_counts[t];
        const float own = varimp_own_term(f, s, t, i, count);
        if (baseline && own != 0.0f) o.qimp[i] += own / fnoob;
        if (o.qimpm == nullptr) continue;
        float term = own;
        if (w.iv[t * md + m] != 0) {
            // Position of i in the tree's ascending OOB list.
            const int32_t* joob = w.joob + static_cast<size_t>(t) * s.n;
            int32_t lo = 0, hi = noob - 1;
            while (lo < hi) {
                const int32_t mid = (lo + hi) / 2;
                if (joob[mid] < i) lo = mid + 1; else hi = mid;
            }
            const size_t e = (static_cast<size_t>(t) * md + m) * s.n + lo;
            term = r.read[e] != 0 ? r.terms[e] : r.own[static_cast<size_t>(t) * s.n + lo];
        }
        if (term != 0.0f) o.qimpm[static_cast<size_t>(i) * md + m] += term / fnoob;
    }
}

}  // namespace

__global__ void varimp_add_in_tree_order(VarimpTrees f, VarimpSamples s, VarimpWork w,
                                         VarimpSinks o, VarimpResumes r, int32_t width,
                                         int64_t first_cell, int64_t end_cell) {
    const int64_t first = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // Thread m of the first launch also adds variable m's tree terms: a
    // short loop beside the cells' loops, so no launch of its own with a
    // thread per variable.
    if (first_cell == 0 && first < s.mdim) {
        const int32_t m = static_cast<int32_t>(first);
        const int64_t md = s.mdim;
        for (int32_t t = 0; t < f.T; ++t) {
            if (w.noob[t] < 1 || w.iv[t * md + m] == 0) continue;
            const float d = w.tree_d[t * md + m];
            o.avimp[m] += d;
            if (o.sqsd != nullptr) o.sqsd[m] += d * d;
        }
    }
    const int64_t cells = min(static_cast<int64_t>(s.n) * width, end_cell);
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t g = first_cell + first; g < cells; g += stride)
        add_cell_in_tree_order(f, s, w, o, r, static_cast<int32_t>(g / width),
                               static_cast<int32_t>(g % width));
}

namespace {

bool batch_arguments_valid(const VarimpBatch& batch, const VarimpSinks& sinks) {
    return sinks.avimp != nullptr && (batch.trees.T < 1 || batch.seeds.seeds != nullptr);
}

}  // namespace

cudaError_t gpu_varimp_batch(const VarimpBatch& batch, const VarimpSinks& sinks,
                             cudaStream_t stream) {
    if (!batch_arguments_valid(batch, sinks)) return cudaErrorInvalidValue;
    const size_t n = static_cast<size_t>(std::max(batch.samples.n, 0));
    const size_t m = static_cast<size_t>(std::max(batch.samples.mdim, 0));
    KAV_CUDA_TRY_PRINTED(cudaMemsetAsync(sinks.avimp, 0, m * sizeof(float), stream));
    if (sinks.qimp != nullptr)
        KAV_CUDA_TRY_PRINTED(cudaMemsetAsync(sinks.qimp, 0, n * sizeof(float), stream));
    if (sinks.qimpm != nullptr)
        KAV_CUDA_TRY_PRINTED(cudaMemsetAsync(sinks.qimpm, 0, n * m * sizeof(float), stream));
    return gpu_varimp_batch_onto(batch, sinks, stream);
}

cudaError_t gpu_varimp_batch_onto(const VarimpBatch& batch, const VarimpSinks& sinks,
                                  cudaStream_t stream) {
    const VarimpTrees& f = batch.trees;
    const VarimpSamples& s = batch.samples;
    if (!batch_arguments_valid(batch, sinks)) return cudaErrorInvalidValue;
    const size_t n = static_cast<size_t>(std::max(s.n, 0));
    const size_t m = static_cast<size_t>(std::max(s.mdim, 0));
    if (f.T < 1 || n == 0 || m == 0) return cudaStreamSynchronize(stream);

    const uint64_t per_tree = batched_importance_tree_bytes(n, m);
    size_t free_bytes = 0, total_bytes = 0;
    KAV_CUDA_TRY_PRINTED(cudaMemGetInfo(&free_bytes, &total_bytes));
    const uint64_t usable =
        free_bytes > kVarimpMemoryReserve ? free_bytes - kVarimpMemoryReserve : 0;
    const int64_t fit = static_cast<int64_t>(usable / per_tree);
    if (fit < 1) {
        std::fprintf(stderr,
                     "Warning: GPU memory insufficient for batched importance of one tree "
                     "(%llu MB needed)\n",
                     static_cast<unsigned long long>(per_tree >> 20));
        return cudaErrorMemoryAllocation;
    }
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(fit, f.T));
    // A chunk of few rows is shuffled by blocks, whose work lives in the
    // memory of the walks' terms and read marks (one buffer: the terms, then
    // the marks); a chunk of one or two rows takes the few ints more
    // that one block needs from the reserve. Many rows go a row a thread.
    const int64_t cells = static_cast<int64_t>(chunk) * s.mdim * s.n;
    const int64_t walk_floats = cells + (cells + 3) / 4;
    const int64_t work_ints = std::max(walk_floats, shuffle_work_ints(s.n));

    DeviceBuffer<int32_t> joob, noob, iv, pjoob;
    DeviceBuffer<int64_t> oob_first;
    DeviceBuffer<double> right;
    DeviceBuffer<float> walk_cells, own_terms, tree_d;
    DeviceBuffer<curandStateXORWOW> states;
    const size_t c = static_cast<size_t>(chunk);
    KAV_CUDA_TRY_PRINTED(states.allocate(c * m));
    KAV_CUDA_TRY_PRINTED(tree_d.allocate(c * m));
    KAV_CUDA_TRY_PRINTED(joob.allocate(c * n));
    KAV_CUDA_TRY_PRINTED(noob.allocate(c));
    KAV_CUDA_TRY_PRINTED(oob_first.allocate(c + 1));
    KAV_CUDA_TRY_PRINTED(right.allocate(c));
    KAV_CUDA_TRY_PRINTED(iv.allocate(c * m));
    KAV_CUDA_TRY_PRINTED(pjoob.allocate(c * m * n));
    KAV_CUDA_TRY_PRINTED(walk_cells.allocate(static_cast<size_t>(work_ints)));
    KAV_CUDA_TRY_PRINTED(own_terms.allocate(c * n));
    const VarimpResumes r{reinterpret_cast<uint8_t*>(walk_cells.get() + cells), walk_cells.get(),
                          own_terms.get()};
    VarimpWork w;
    w.joob = joob.get();
    w.noob = noob.get();
    w.oob_first = oob_first.get();
    w.right = right.get();
    w.iv = iv.get();
    w.tree_d = tree_d.get();
    const VarimpSinks o{sinks.avimp, nullptr, sinks.qimp, sinks.qimpm};
    const BatchShuffleScratch shuffle{states.get(), reinterpret_cast<int32_t*>(walk_cells.get()),
                                      work_ints};
    for (int32_t first = 0; first < f.T; first += chunk) {
        const int32_t count = std::min(chunk, f.T - first);
        const cudaError_t err = run_batch_chunk(chunk_trees(f, first, count),
                                                chunk_samples(s, first), batch.x,
                                                chunk_seeds(batch.seeds, first), w, pjoob.get(),
                                                shuffle, r, o, stream);
        if (err != cudaSuccess) return err;
    }
    KAV_CUDA_TRY_PRINTED(cudaStreamSynchronize(stream));
    return cudaSuccess;
}

cudaError_t gpu_varimp_regression_batch(int32_t T, int32_t n, int32_t mdim, int32_t M,
                                        const float* x, const float* y, const float* /*ypred*/,
                                        const int32_t* nin, const int32_t* nodextr,
                                        const int32_t* treemap, const int32_t* nodestatus,
                                        const float* xbestsplit, const int32_t* bestvar,
                                        const float* nodepred, const int32_t* node_counts,
                                        const int32_t* cat, int32_t maxcat, const float* tnodewt,
                                        float* avimp, float* qimp, float* qimpm,
                                        int32_t weighting, const int32_t* seeds,
                                        int32_t first_tree, cudaStream_t stream) {
    VarimpBatch b;
    b.x = x;
    b.seeds = TreeSeeds{seeds, first_tree};
    VarimpTrees& f = b.trees;
    f.T = T;
    f.step_cap = M;
    f.nodes = NodeArraysView{treemap, nodestatus,  xbestsplit, bestvar, nullptr, nullptr,
                             node_counts, M,   maxcat,     tnodewt, nodepred};
    f.weighting = weighting != 0;
    f.regression = true;
    VarimpSamples& s = b.samples;
    s.n = n;
    s.mdim = mdim;
    s.y = y;
    s.cat = cat;
    s.nin = nin;
    s.nodextr = nodextr;
    return gpu_varimp_batch(b, VarimpSinks{avimp, nullptr, qimp, qimpm}, stream);
}

std::unique_ptr<LocalImportanceContext> create_local_importance_context(
    int32_t nsample, int32_t mdim, int32_t maxnode, int32_t maxcat, int32_t jinbag_capacity,
    int32_t /*nclass*/, int32_t state_rows, int32_t state_cols) {
    (void)jinbag_capacity;
    size_t free_bytes = 0, total_bytes = 0;
    if (cudaMemGetInfo(&free_bytes, &total_bytes) != cudaSuccess) {
        clear_cuda_error();
        std::fprintf(stderr, "Warning: Failed to check GPU memory, skipping GPU local importance\n");
        return nullptr;
    }
    const uint64_t ns = static_cast<uint64_t>(std::max(nsample, 0));
    const uint64_t md = static_cast<uint64_t>(std::max(mdim, 0));
    const uint64_t nr = static_cast<uint64_t>(std::max(maxnode, 0));
    const uint64_t mc = static_cast<uint64_t>(std::max(maxcat, 0));
    // x, qimpm, the partner rows and the terms take a float a cell, the
    // read marks a byte.
    const uint64_t required =
        4 * (4 * ns * md + 10 * ns + 7 * nr + nr * mc) + ns * md +
        48 * static_cast<uint64_t>(std::max(state_rows, 0)) * std::max(state_cols, 0);
    if (required + kVarimpMemoryReserve > free_bytes) {
        std::fprintf(stderr,
                     "Warning: Insufficient GPU memory for local importance context\n"
                     "  Required: %llu MB\n"
                     "  Available: %llu MB\n"
                     "  Falling back to old per-tree allocation (slower)\n",
                     static_cast<unsigned long long>(required / 1048576),
                     static_cast<unsigned long long>(free_bytes / 1048576));
        return nullptr;
    }
    auto ctx = std::make_unique<LocalImportanceContext>();
    ctx->nsample = nsample;
    ctx->mdim = mdim;
    ctx->maxnode = maxnode;
    ctx->maxcat = maxcat;
    if (allocate_context(*ctx) != cudaSuccess) return nullptr;
    return ctx;
}

void free_local_importance_context(std::unique_ptr<LocalImportanceContext> ctx) {
    ctx.reset();
}

void destroy_local_importance_context(std::unique_ptr<LocalImportanceContext> ctx) {
    if (ctx) free_local_importance_context(std::move(ctx));
}

namespace {

// One tree measured in ctx, its terms read into out.
cudaError_t measure_and_read(LocalImportanceContext& ctx, const HostImportanceSamples& samples,
                             const HostImportanceTree& tree, const HostImportanceOut& out,
                             bool values_on_device) {
    const cudaError_t err = measure_tree(ctx, samples, tree, out.local, values_on_device);
    if (err != cudaSuccess) return err;
    const size_t n = static_cast<size_t>(samples.n), m = static_cast<size_t>(samples.mdim);
    if (out.local) {
        if (out.qimp != nullptr) KAV_CUDA_TRY_PRINTED(ctx.qimp.download(out.qimp, n));
        if (out.qimpm != nullptr) KAV_CUDA_TRY_PRINTED(ctx.qimpm.download(out.qimpm, n * m));
    }
    if (out.avimp != nullptr) KAV_CUDA_TRY_PRINTED(ctx.avimp.download(out.avimp, m));
    if (out.sqsd != nullptr) KAV_CUDA_TRY_PRINTED(ctx.sqsd.download(out.sqsd, m));
    return cudaSuccess;
}

}  // namespace

cudaError_t gpu_varimp_tree_with_context(LocalImportanceContext& ctx,
                                         const HostImportanceSamples& samples,
                                         const HostImportanceTree& tree,
                                         const HostImportanceOut& out) {
    return measure_and_read(ctx, samples, tree, out, false);
}

cudaError_t gpu_varimp_tree(const HostImportanceSamples& samples, const HostImportanceTree& tree,
                            const HostImportanceOut& out) {
    LocalImportanceContext ctx;
    ctx.nsample = samples.n;
    ctx.mdim = samples.mdim;
    ctx.maxnode = std::max(tree.node_count, 1);
    ctx.maxcat = tree.nodes.catgoleft != nullptr ? samples.maxcat : 0;
    const cudaError_t alloc = allocate_context(ctx);
    if (alloc != cudaSuccess) {
        cuda_ok(alloc, kUnit, __LINE__);
        return alloc;
    }
    const size_t n = static_cast<size_t>(samples.n), m = static_cast<size_t>(samples.mdim);
    std::vector<float> qimp(out.local ? n : 0), qimpm(out.local ? n * m : 0), avimp(m), sqsd(m);
    const HostImportanceOut mine{qimp.data(), qimpm.data(), avimp.data(), sqsd.data(), out.local};
    const cudaError_t err = measure_and_read(ctx, samples, tree, mine, true);
    if (err != cudaSuccess) return err;
    auto add = [](float* to, const std::vector<float>& from) {
        if (to != nullptr)
            for (size_t k = 0; k < from.size(); ++k) to[k] += from[k];
    };
    if (out.local) {
        add(out.qimp, qimp);
        add(out.qimpm, qimpm);
    }
    add(out.avimp, avimp);
    add(out.sqsd, sqsd);
    return cudaSuccess;
}

}  // namespace cuda
}  // namespace rf
