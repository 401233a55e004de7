// One thread block grows one tree on CSR input (see the header).
//
// Thread 0 makes every node decision and writes the node arrays; the other
// threads help to collect and partition the node's samples and each search
// its own candidate features. Block-wide values live in shared variables
// written by thread 0 between two barriers and read by all after the
// second, so every thread takes the same branches.
#include "cuda/sparse/sparse_tree_kernels.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kWarp = 32;
constexpr int32_t kTrainingFailed = 10;
constexpr float kRegressionInit = -1.0e30f;
constexpr float kRegressionFloor = -1.0e29f;
constexpr float kClassInit = -2.0f;
constexpr float kClassFloor = -1.0f;
constexpr float kMinSideWeight = 1e-5f;

struct SplitSlot {
    float score;
    int32_t feature;
    float split;
    int32_t position;
};

__device__ inline bool is_regression(const SparseGrowInputs& in) {
    return in.task == 1 && in.targets != nullptr;
}

__device__ inline int32_t class_limit(int32_t nclass) {
    return nclass < kSparseTreeClasses ? nclass : kSparseTreeClasses;
}

// Candidate slot j of node k: the tree's state skipped ahead by
// k * mtry + j outputs, so a draw does not depend on the block size.
__device__ inline int32_t draw_feature(const curandStateXORWOW& tree_state, int32_t k,
                                       int32_t mtry, int32_t j, int32_t p) {
    curandStateXORWOW s = tree_state;
    const unsigned long long skip =
        static_cast<unsigned long long>(k) * static_cast<unsigned long long>(mtry) +
        static_cast<unsigned long long>(j);
    if (skip > 0) skipahead(skip, &s);
    const float u = curand_uniform(&s);
    const int32_t f = static_cast<int32_t>(u * static_cast<float>(p));
    return f >= p ? p - 1 : f;
}

// Ascending value, NaN last, ties by ascending sample: a total order, so
// any correct sort gives the same sequence.
__device__ inline bool pair_less(float va, int32_t sa, float vb, int32_t sb) {
    const bool na = va != va;
    const bool nb = vb != vb;
    if (na != nb) return nb;
    if (!na && va != vb) return va < vb;
    return sa < sb;
}

__device__ void sift_down(float* v, int32_t* s, int32_t root, int32_t count) {
    while (true) {
        int32_t child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && pair_less(v[child], s[child], v[child + 1], s[child + 1]))
            ++child;
        if (!pair_less(v[root], s[root], v[child], s[child])) return;
        const float tv = v[root];
        v[root] = v[child];
        v[child] = tv;
        const int32_t ts = s[root];
        s[root] = s[child];
        s[child] = ts;
        root = child;
    }
}

__device__ void heap_sort_pairs(float* v, int32_t* s, int32_t count) {
    for (int32_t i = count / 2 - 1; i >= 0; --i) sift_down(v, s, i, count);
    for (int32_t end = count - 1; end > 0; --end) {
        const float tv = v[0];
        v[0] = v[end];
        v[end] = tv;
        const int32_t ts = s[0];
        s[0] = s[end];
        s[end] = ts;
        sift_down(v, s, 0, end);
    }
}

__device__ inline void offer(SplitSlot& best, float score, int32_t f, float split, int32_t pos) {
    if (score > best.score || (score == best.score && f < best.feature)) {
        best.score = score;
        best.feature = f;
        best.split = split;
        best.position = pos;
    }
}

// Exact search of feature f over the m listed samples.
__device__ void search_exact(const SparseGrowInputs& in, const int32_t* list, int32_t m,
                             const float* win, int32_t f, float* values, int32_t* samples,
                             SplitSlot& best) {
    if (m < 2) return;
    for (int32_t i = 0; i < m; ++i) {
        samples[i] = list[i];
        values[i] = csr_entry(in.matrix, list[i], f);
    }
    heap_sort_pairs(values, samples, m);
    const float min_size = static_cast<float>(in.min_node_size);
    if (is_regression(in)) {
        float W = 0.0f;
        float S = 0.0f;
        for (int32_t i = 0; i < m; ++i) {
            const float w = win[samples[i]];
            W += w;
            S += w * in.targets[samples[i]];
        }
        float WL = 0.0f;
        float SL = 0.0f;
        for (int32_t i = 0; i + 1 < m; ++i) {
            const float w = win[samples[i]];
            WL += w;
            SL += w * in.targets[samples[i]];
            // Equal neighbours cannot be separated; NaN always goes right.
            if (!(values[i] < values[i + 1])) continue;
            const float WR = W - WL;
            const float SR = S - SL;
            if (WL < min_size || WR < min_size || WL <= kMinSideWeight || WR <= kMinSideWeight)
                continue;
            float split = 0.5f * (values[i] + values[i + 1]);
            if (!(split < values[i + 1])) split = values[i];
            offer(best, SL * SL / WL + SR * SR / WR, f, split, i);
        }
        return;
    }
    const int32_t C = class_limit(in.nclass);
    float L[kSparseTreeClasses];
    float R[kSparseTreeClasses];
    for (int32_t c = 0; c < kSparseTreeClasses; ++c) {
        L[c] = 0.0f;
        R[c] = 0.0f;
    }
    for (int32_t i = 0; i < m; ++i) {
        const int32_t c = in.labels[list[i]];
        if (c >= 0 && c < C) R[c] += win[list[i]];
    }
    float Rn = 0.0f;
    float Rd = 0.0f;
    for (int32_t c = 0; c < C; ++c) {
        Rn += R[c] * R[c];
        Rd += R[c];
    }
    float Ln = 0.0f;
    float Ld = 0.0f;
    for (int32_t i = 0; i + 1 < m; ++i) {
        const int32_t c = in.labels[samples[i]];
        if (c >= 0 && c < C) {
            const float w = win[samples[i]];
            Ln += w * (2.0f * L[c] + w);
            Rn += w * (w - 2.0f * R[c]);
            Ld += w;
            Rd -= w;
            L[c] += w;
            R[c] -= w;
        }
        if (!(values[i] < values[i + 1])) continue;
        if (Ld < min_size || Rd < min_size || Ld <= kMinSideWeight || Rd <= kMinSideWeight)
            continue;
        float split = 0.5f * (values[i] + values[i + 1]);
        if (!(split < values[i + 1])) split = values[i];
        offer(best, Ln / Ld + Rn / Rd, f, split, i);
    }
}

// Histogram search of feature f over the m listed samples. Cuts run over
// the feature's used bins only: a cut above the last one would put its
// NaN values left, where routing never sends them.
__device__ void search_binned(const SparseGrowInputs& in, const SparseBinsView& bins,
                              const int32_t* list, int32_t m, const float* win, int32_t f,
                              float* hist, SplitSlot& best) {
    int32_t nb = bins.bins_per_feature[f];
    if (nb > bins.n_bins) nb = bins.n_bins;
    if (nb < 2) return;
    const float* edges = bins.edges + static_cast<int64_t>(f) * (bins.n_bins + 1);
    const int32_t zero_code = bins.zero_bins[f];
    const float min_size = static_cast<float>(in.min_node_size);
    const bool regression = is_regression(in);
    const int32_t C = class_limit(in.nclass);
    if (!regression && C < 1) return;
    const int32_t width = regression ? 2 : C;
    for (int64_t i = 0; i < static_cast<int64_t>(nb) * width; ++i) hist[i] = 0.0f;

    float T[kSparseTreeClasses];
    for (int32_t c = 0; c < kSparseTreeClasses; ++c) T[c] = 0.0f;
    float W = 0.0f;
    float S = 0.0f;
    for (int32_t i = 0; i < m; ++i) {
        const int32_t s = list[i];
        const float w = win[s];
        if (w <= 0.0f) continue;
        const int32_t pos = csr_position(in.matrix, s, f);
        int32_t code = pos >= 0 ? static_cast<int32_t>(bins.bins[pos]) : zero_code;
        if (code >= nb) code = nb - 1;
        if (regression) {
            const float wy = w * in.targets[s];
            hist[2 * code] += wy;
            hist[2 * code + 1] += w;
            S += wy;
            W += w;
        } else {
            const int32_t c = in.labels[s];
            if (c < 0 || c >= C) continue;
            hist[code * C + c] += w;
            T[c] += w;
            W += w;
        }
    }
    if (regression) {
        float SL = 0.0f;
        float WL = 0.0f;
        for (int32_t b = 0; b + 1 < nb; ++b) {
            SL += hist[2 * b];
            WL += hist[2 * b + 1];
            const float SR = S - SL;
            const float WR = W - WL;
            if (WL < min_size || WR < min_size || WL <= kMinSideWeight || WR <= kMinSideWeight)
                continue;
            offer(best, SL * SL / WL + SR * SR / WR, f, edges[b + 1], b);
        }
        return;
    }
    float L[kSparseTreeClasses];
    float Rn = 0.0f;
    for (int32_t c = 0; c < C; ++c) {
        L[c] = 0.0f;
        Rn += T[c] * T[c];
    }
    float Ln = 0.0f;
    float Ld = 0.0f;
    float Rd = W;
    for (int32_t b = 0; b + 1 < nb; ++b) {
        for (int32_t c = 0; c < C; ++c) {
            const float h = hist[b * C + c];
            if (h <= 0.0f) continue;
            Ln += h * (2.0f * L[c] + h);
            Rn += h * (h - 2.0f * (T[c] - L[c]));
            Ld += h;
            Rd -= h;
            L[c] += h;
        }
        if (Ld < min_size || Rd < min_size || Ld <= kMinSideWeight || Rd <= kMinSideWeight)
            continue;
        offer(best, Ln / Ld + Rn / Rd, f, edges[b + 1], b);
    }
}

// How many of the positions [lo, hi) `keep` accepts.
template <typename Keep>
__device__ int32_t count_kept(int32_t lo, int32_t hi, Keep keep) {
    int32_t count = 0;
    for (int32_t i = lo; i < hi; ++i) count += keep(i) ? 1 : 0;
    return count;
}

// Exclusive prefix sums of thread_counts (thread 0); returns the total.
__device__ int32_t prefix_counts(const int32_t* counts, int32_t* offsets, int32_t threads) {
    int32_t total = 0;
    for (int32_t t = 0; t < threads; ++t) {
        offsets[t] = total;
        total += counts[t];
    }
    return total;
}

// Block-wide values, written by thread 0 between two barriers and read by
// all after the second, so every thread takes the same branches. One flag
// per decision, so no flag is rewritten while a thread may still read it.
struct TreeShared {
    int32_t nnode;
    int32_t visit;
    int32_t search;
    int32_t split_made;
    int32_t majority_class;
    float mean_y;
    int32_t feature;
    float split;
    int32_t total;
    int32_t thread_counts[kSparseTreeMaxThreads];
    int32_t thread_offsets[kSparseTreeMaxThreads];
};

// Tree b's slices of the outputs and work memory, as one thread sees them.
struct TreeBlock {
    const SparseGrowInputs* in;
    const SparseBinsView* bins;
    int32_t b;
    int32_t tid;
    int32_t threads;
    int32_t n;
    int32_t M;
    bool regression;
    int32_t C;
    float init_score;
    float floor_score;
    int32_t* node_count;
    int32_t* status;
    int32_t* bestvar;
    float* xbestsplit;
    int32_t* treemap;
    int32_t* nodeclass;
    float* nodepred;  // or null
    const int32_t* nin;
    const float* win;
    int32_t* order;
    int32_t* order_tmp;
    int32_t* node_begin;
    int32_t* node_size;
    int32_t* node_depth;
    float* my_values;
    int32_t* my_samples;
    SplitSlot* slots;
    curandStateXORWOW state;
};

__device__ TreeBlock tree_block(const SparseGrowInputs& in, const SparseBinsView& bins,
                                const SparseGrowOutputs& out, const SparseGrowScratch& scr,
                                SplitSlot* slots) {
    TreeBlock t;
    t.in = &in;
    t.bins = &bins;
    t.b = static_cast<int32_t>(blockIdx.x);
    t.tid = static_cast<int32_t>(threadIdx.x);
    t.threads = static_cast<int32_t>(blockDim.x);
    t.n = in.n;
    t.M = in.max_nodes;
    t.regression = is_regression(in);
    t.C = class_limit(in.nclass);
    t.init_score = t.regression ? kRegressionInit : kClassInit;
    t.floor_score = t.regression ? kRegressionFloor : kClassFloor;
    const int64_t node_base = static_cast<int64_t>(t.b) * t.M;
    const int64_t sample_base = static_cast<int64_t>(t.b) * t.n;
    t.node_count = out.node_counts + t.b;
    t.status = out.nodestatus + node_base;
    t.bestvar = out.bestvar + node_base;
    t.xbestsplit = out.xbestsplit + node_base;
    t.treemap = out.treemap + 2 * node_base;
    t.nodeclass = out.nodeclass + node_base;
    t.nodepred = out.nodepred != nullptr ? out.nodepred + node_base : nullptr;
    t.nin = in.nin + sample_base;
    t.win = in.win + sample_base;
    t.order = scr.order + sample_base;
    t.order_tmp = scr.order_tmp + sample_base;
    t.node_begin = scr.node_begin + node_base;
    t.node_size = scr.node_size + node_base;
    t.node_depth = scr.node_depth + node_base;
    const int64_t slot_index = static_cast<int64_t>(t.b) * t.threads + t.tid;
    t.my_values = scr.search_values + slot_index * scr.floats_per_thread;
    t.my_samples = scr.search_samples != nullptr
                       ? scr.search_samples + slot_index * scr.ints_per_thread
                       : nullptr;
    t.slots = slots;
    t.state = in.states[t.b];
    return t;
}

__device__ void clear_tree(const TreeBlock& t) {
    for (int32_t j = t.tid; j < t.M; j += t.threads) {
        t.status[j] = 0;
        t.bestvar[j] = 0;
        t.xbestsplit[j] = 0.0f;
        t.treemap[2 * j] = 0;
        t.treemap[2 * j + 1] = 0;
        t.nodeclass[j] = 0;
        if (t.nodepred != nullptr) t.nodepred[j] = 0.0f;
        t.node_begin[j] = 0;
        t.node_size[j] = 0;
        t.node_depth[j] = 0;
    }
}

// Root: the in-bag samples in ascending order, one contiguous range of
// samples per thread, placed by the prefix sums of the range counts.
__device__ void collect_root_samples(const TreeBlock& t, TreeShared& sh) {
    const int32_t chunk = (t.n + t.threads - 1) / t.threads;
    const int32_t lo = min(t.tid * chunk, t.n);
    const int32_t hi = min(lo + chunk, t.n);
    const int32_t* nin = t.nin;
    sh.thread_counts[t.tid] = count_kept(lo, hi, [&](int32_t i) { return nin[i] >= 1; });
    __syncthreads();
    if (t.tid == 0) {
        sh.total = prefix_counts(sh.thread_counts, sh.thread_offsets, t.threads);
        t.status[0] = 2;
        t.node_size[0] = sh.total;
        sh.nnode = 1;
        *t.node_count = 1;
    }
    __syncthreads();
    int32_t at = sh.thread_offsets[t.tid];
    for (int32_t i = lo; i < hi; ++i)
        if (nin[i] >= 1) t.order[at++] = i;
}

// -1 past the last node, 1 when node k waits to be processed, else 0.
__device__ int32_t node_to_visit(const TreeBlock& t, TreeShared& sh, int32_t k) {
    __syncthreads();
    if (t.tid == 0) sh.visit = k >= sh.nnode ? -1 : (t.status[k] == 2 ? 1 : 0);
    __syncthreads();
    return sh.visit;
}

// Node summary (majority class or weighted mean), size rule, depth limit
// and purity; a terminal node gets its class or mean here. Returns whether
// the node is searched.
__device__ bool summarise_node(const TreeBlock& t, TreeShared& sh, int32_t k) {
    const SparseGrowInputs& in = *t.in;
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + t.node_begin[k];
    if (t.tid == 0) {
        bool terminal = m < 2 * in.min_node_size || t.node_depth[k] >= kSparseGrowthDepth;
        if (t.regression) {
            float sw = 0.0f;
            float swy = 0.0f;
            bool pure = true;
            const float first = m > 0 ? in.targets[list[0]] : 0.0f;
            for (int32_t i = 0; i < m; ++i) {
                const float w = t.win[list[i]];
                const float y = in.targets[list[i]];
                sw += w;
                swy += w * y;
                pure = pure && y == first;
            }
            sh.mean_y = sw > 0.0f ? swy / sw : 0.0f;
            sh.majority_class = 0;
            terminal = terminal || pure;
            if (terminal) {
                t.status[k] = -1;
                t.nodeclass[k] = 0;
                if (t.nodepred != nullptr) t.nodepred[k] = sh.mean_y;
            }
        } else {
            int32_t counts[kSparseTreeClasses];
            for (int32_t c = 0; c < kSparseTreeClasses; ++c) counts[c] = 0;
            for (int32_t i = 0; i < m; ++i) {
                const int32_t c = in.labels[list[i]];
                if (c >= 0 && c < t.C) counts[c] += 1;
            }
            int32_t majority = 0;
            int32_t present = 0;
            for (int32_t c = 0; c < t.C; ++c) {
                if (counts[c] > counts[majority]) majority = c;
                present += counts[c] > 0 ? 1 : 0;
            }
            if (in.nclass < 2) majority = 0;
            sh.majority_class = majority;
            terminal = terminal || present <= 1;
            if (terminal) {
                t.status[k] = -1;
                t.nodeclass[k] = majority;
            }
        }
        sh.search = terminal ? 0 : 1;
    }
    __syncthreads();
    return sh.search != 0;
}

// Every candidate of node k searched; each thread leaves its best in its
// slot. Thread t takes candidate slots t, t + threads, ...
__device__ void search_candidates(const TreeBlock& t, int32_t k) {
    const SparseGrowInputs& in = *t.in;
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + t.node_begin[k];
    SplitSlot mine{t.init_score, -1, 0.0f, -1};
    for (int32_t j = t.tid; j < in.mtry; j += t.threads) {
        const int32_t f = draw_feature(t.state, k, in.mtry, j, in.p);
        if (t.bins->use_bins) {
            search_binned(in, *t.bins, list, m, t.win, f, t.my_values, mine);
        } else {
            search_exact(in, list, m, t.win, f, t.my_values, t.my_samples, mine);
        }
    }
    t.slots[t.tid] = mine;
    __syncthreads();
}

// Thread 0 keeps the best slot and splits node k on it, or makes the node
// terminal (no valid cut, or no room for two children). Returns whether
// the node was split.
__device__ bool choose_split(const TreeBlock& t, TreeShared& sh, int32_t k) {
    if (t.tid == 0) {
        SplitSlot best{t.init_score, -1, 0.0f, -1};
        for (int32_t i = 0; i < t.threads; ++i) {
            const SplitSlot s = t.slots[i];
            if (s.feature < 0) continue;
            offer(best, s.score, s.feature, s.split, s.position);
        }
        const int32_t c = sh.nnode;
        if (best.feature < 0 || best.score <= t.floor_score || c + 2 > t.M) {
            t.status[k] = -1;
            if (t.regression && t.nodepred != nullptr) t.nodepred[k] = sh.mean_y;
            t.nodeclass[k] = sh.majority_class;
            sh.split_made = 0;
        } else {
            t.status[k] = 1;
            t.bestvar[k] = best.feature;
            t.xbestsplit[k] = best.split;
            t.treemap[2 * k] = c;
            t.treemap[2 * k + 1] = c + 1;
            t.status[c] = 2;
            t.status[c + 1] = 2;
            sh.nnode = c + 2;
            *t.node_count = c + 2;
            sh.feature = best.feature;
            sh.split = best.split;
            sh.split_made = 1;
        }
    }
    __syncthreads();
    return sh.split_made != 0;
}

// Stable partition of node k's range, left (value <= split) first, and the
// children's ranges and depths.
__device__ void partition_node(const TreeBlock& t, TreeShared& sh, int32_t k) {
    const CudaSparseMatrixCSR& matrix = t.in->matrix;
    const int32_t begin = t.node_begin[k];
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + begin;
    const int32_t f = sh.feature;
    const float split = sh.split;
    const int32_t part = (m + t.threads - 1) / t.threads;
    const int32_t lo = min(t.tid * part, m);
    const int32_t hi = min(lo + part, m);
    auto goes_left = [&](int32_t i) { return csr_entry(matrix, list[i], f) <= split; };
    sh.thread_counts[t.tid] = count_kept(lo, hi, goes_left);
    __syncthreads();
    if (t.tid == 0) sh.total = prefix_counts(sh.thread_counts, sh.thread_offsets, t.threads);
    __syncthreads();
    const int32_t left_total = sh.total;
    int32_t left_at = begin + sh.thread_offsets[t.tid];
    int32_t right_at = begin + left_total + (lo - sh.thread_offsets[t.tid]);
    for (int32_t i = lo; i < hi; ++i) {
        if (goes_left(i)) {
            t.order_tmp[left_at++] = list[i];
        } else {
            t.order_tmp[right_at++] = list[i];
        }
    }
    __syncthreads();
    for (int32_t i = lo; i < hi; ++i) t.order[begin + i] = t.order_tmp[begin + i];
    if (t.tid == 0) {
        const int32_t c = t.treemap[2 * k];
        const int32_t depth = t.node_depth[k] + 1;
        t.node_begin[c] = begin;
        t.node_size[c] = left_total;
        t.node_depth[c] = depth;
        t.node_begin[c + 1] = begin + left_total;
        t.node_size[c + 1] = m - left_total;
        t.node_depth[c + 1] = depth;
    }
}

// One block grows tree blockIdx.x: nodes in creation order, each
// summarised, searched, split and partitioned by the whole block.
__device__ void grow_sparse_tree(const SparseGrowInputs& in, const SparseBinsView& bins,
                                 const SparseGrowOutputs& out, const SparseGrowScratch& scr) {
    __shared__ TreeShared shared;
    KAV_DYNAMIC_SHARED(SplitSlot, sparse_tree_slots);
    if (static_cast<int32_t>(blockIdx.x) >= in.trees || in.max_nodes < 1) return;
    const TreeBlock t = tree_block(in, bins, out, scr, sparse_tree_slots);

    clear_tree(t);
    collect_root_samples(t, shared);
    for (int32_t k = 0;; ++k) {
        const int32_t visit = node_to_visit(t, shared, k);
        if (visit < 0) break;
        if (visit == 0) continue;
        if (!summarise_node(t, shared, k)) continue;
        search_candidates(t, k);
        if (!choose_split(t, shared, k)) continue;
        partition_node(t, shared, k);
    }
    if (t.tid == 0) *t.node_count = shared.nnode;
}

struct LaunchPlan {
    int32_t block = kWarp;
    SparseGrowScratch scratch;
    DeviceBuffer<int32_t> order;
    DeviceBuffer<int32_t> order_tmp;
    DeviceBuffer<int32_t> nodes;  // begin, size, depth
    DeviceBuffer<float> values;
    DeviceBuffer<int32_t> samples;
};

// Exact search: the node's values (and samples); bins: one histogram.
int64_t floats_per_thread(int32_t n, int32_t nclass, bool regression,
                          const SparseBinsView& bins) {
    if (!bins.use_bins) return n > 0 ? n : 1;
    const int64_t nb = bins.n_bins > 0 ? bins.n_bins : 1;
    if (regression) return 2 * nb;
    const int32_t C = nclass < kSparseTreeClasses ? nclass : kSparseTreeClasses;
    return nb * (C > 0 ? C : 1);
}

cudaError_t plan_launch(const SparseGrowInputs& in, const SparseBinsView& bins, LaunchPlan& plan) {
    int device = 0;
    cudaDeviceProp props{};
    cudaError_t err = cudaGetDevice(&device);
    if (err == cudaSuccess) err = cudaGetDeviceProperties(&props, device);
    if (err != cudaSuccess) return err;
    plan.block = sparse_tree_block_size(in.mtry, props.maxThreadsPerBlock, props.sharedMemPerBlock);

    const size_t trees = static_cast<size_t>(in.trees);
    const size_t n = static_cast<size_t>(in.n > 0 ? in.n : 1);
    const size_t M = static_cast<size_t>(in.max_nodes > 0 ? in.max_nodes : 1);
    const size_t slots = trees * static_cast<size_t>(plan.block);
    SparseGrowScratch& s = plan.scratch;
    s.floats_per_thread =
        floats_per_thread(in.n, in.nclass, in.task == 1 && in.targets != nullptr, bins);
    s.ints_per_thread = bins.use_bins ? 0 : s.floats_per_thread;
    if ((err = plan.order.allocate(trees * n)) != cudaSuccess ||
        (err = plan.order_tmp.allocate(trees * n)) != cudaSuccess ||
        (err = plan.nodes.allocate(3 * trees * M)) != cudaSuccess ||
        (err = plan.values.allocate(slots * static_cast<size_t>(s.floats_per_thread))) !=
            cudaSuccess)
        return err;
    if (s.ints_per_thread > 0 &&
        (err = plan.samples.allocate(slots * static_cast<size_t>(s.ints_per_thread))) !=
            cudaSuccess)
        return err;
    s.order = plan.order.get();
    s.order_tmp = plan.order_tmp.get();
    s.node_begin = plan.nodes.get();
    s.node_size = plan.nodes.get() + trees * M;
    s.node_depth = plan.nodes.get() + 2 * trees * M;
    s.search_values = plan.values.get();
    s.search_samples = plan.samples.get();
    return cudaSuccess;
}

cudaError_t zero_outputs(const SparseGrowInputs& in, const SparseGrowOutputs& out,
                         cudaStream_t stream) {
    const size_t cells = static_cast<size_t>(in.max_nodes) * static_cast<size_t>(in.trees);
    cudaError_t err = cudaMemsetAsync(out.nodestatus, 0, cells * sizeof(int32_t), stream);
    if (err == cudaSuccess)
        err = cudaMemsetAsync(out.nodeclass, 0, cells * sizeof(int32_t), stream);
    if (err == cudaSuccess)
        err = cudaMemsetAsync(out.treemap, 0, 2 * cells * sizeof(int32_t), stream);
    if (err == cudaSuccess)
        err = cudaMemsetAsync(out.node_counts, 0, static_cast<size_t>(in.trees) * sizeof(int32_t),
                              stream);
    if (err == cudaSuccess && out.nodepred != nullptr)
        err = cudaMemsetAsync(out.nodepred, 0, cells * sizeof(float), stream);
    return err;
}

int32_t run_launch(const SparseGrowInputs& in, const SparseBinsView& bins,
                   const SparseGrowOutputs& out, cudaStream_t stream, bool v2) {
    if (in.trees < 1) return 0;
    if (in.max_nodes < 1 || in.n < 0 || in.p < 1 || in.mtry < 1) return kTrainingFailed;
    LaunchPlan plan;
    cudaError_t err = zero_outputs(in, out, stream);
    if (err == cudaSuccess) err = plan_launch(in, bins, plan);
    if (err != cudaSuccess) {
        cudaGetLastError();
        return kTrainingFailed;
    }
    const size_t shared = sizeof(SplitSlot) * static_cast<size_t>(plan.block);
    if (v2) {
        launch(gpu_sparse_tree_parallel_kernel_v2, static_cast<unsigned>(in.trees),
               static_cast<unsigned>(plan.block), shared, stream, in, bins, out, plan.scratch);
    } else {
        launch(gpu_sparse_tree_parallel_kernel, static_cast<unsigned>(in.trees),
               static_cast<unsigned>(plan.block), shared, stream, in, out, plan.scratch);
    }
    err = cudaGetLastError();
    if (err == cudaSuccess) err = cudaStreamSynchronize(stream);
    if (err != cudaSuccess) {
        cudaGetLastError();
        return kTrainingFailed;
    }
    return 0;
}

}  // namespace

int32_t sparse_tree_block_size(int32_t mtry, int32_t max_threads_per_block,
                               size_t shared_mem_per_block) {
    int32_t block = kWarp;
    if (mtry >= kWarp) block = std::min(((mtry + kWarp - 1) / kWarp) * kWarp, kSparseTreeMaxThreads);
    if (max_threads_per_block > 0 && max_threads_per_block < block)
        block = std::max(kWarp, (max_threads_per_block / kWarp) * kWarp);
    if (shared_mem_per_block > 0 && shared_mem_per_block < sizeof(SplitSlot) * block) {
        const int32_t fit = static_cast<int32_t>(shared_mem_per_block / sizeof(SplitSlot));
        block = std::max(kWarp, (fit / kWarp) * kWarp);
    }
    return block;
}

uint64_t sparse_tree_scratch_bytes_per_tree(int32_t n, int32_t max_nodes, int32_t nclass,
                                            int32_t task, bool has_targets, int32_t block,
                                            const SparseBinsView& bins) {
    const bool regression = task == 1 && has_targets;
    const uint64_t per_thread =
        static_cast<uint64_t>(floats_per_thread(n, nclass, regression, bins)) *
        (bins.use_bins ? 4u : 8u);
    return 8ull * static_cast<uint64_t>(std::max(n, 1)) +
           12ull * static_cast<uint64_t>(std::max(max_nodes, 1)) +
           per_thread * static_cast<uint64_t>(block);
}

int32_t launch_sparse_tree_parallel(const SparseGrowInputs& in, const SparseGrowOutputs& out,
                                    cudaStream_t stream) {
    return run_launch(in, SparseBinsView{}, out, stream, false);
}

int32_t launch_sparse_tree_parallel_v2(const SparseGrowInputs& in, bool /*use_presorted*/,
                                       const int32_t* /*presorted*/, bool use_bins,
                                       const GpuSparseBinnedData* binned,
                                       const SparseGrowOutputs& out, cudaStream_t stream) {
    SparseBinsView bins;
    if (use_bins && binned != nullptr && binned->ready) {
        bins.use_bins = true;
        bins.bins = binned->bins.get();
        bins.edges = binned->edges.get();
        bins.bins_per_feature = binned->bins_per_feature.get();
        bins.zero_bins = binned->zero_bins.get();
        bins.n_bins = binned->n_bins;
    }
    return run_launch(in, bins, out, stream, true);
}

__global__ void gpu_sparse_tree_parallel_kernel(SparseGrowInputs in, SparseGrowOutputs out,
                                                SparseGrowScratch scratch) {
    grow_sparse_tree(in, SparseBinsView{}, out, scratch);
}

__global__ void gpu_sparse_tree_parallel_kernel_v2(SparseGrowInputs in, SparseBinsView bins,
                                                   SparseGrowOutputs out,
                                                   SparseGrowScratch scratch) {
    grow_sparse_tree(in, bins, out, scratch);
}

}  // namespace cuda
}  // namespace rf
