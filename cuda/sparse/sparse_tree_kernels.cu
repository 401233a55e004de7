// One thread block grows one tree on CSR input (see the header).
//
// The tree grows in waves (the nodes the last wave made). A team grows a
// node: one warp, several per block sharing a wave's nodes, or the whole
// block when mtry asks for more than a warp. Node summaries, the search of
// each candidate (gather, sort, scan of the cuts; or the histogram and its
// scan) and the partition are spread over the team's threads, and partial
// sums meet in a fixed order over the team's shares (class weights are
// whole numbers and add as integers), so a tree does not depend on how the
// threads are scheduled nor on which team grew a node. The children of a
// wave are numbered in node order, as one node after another would be.
// A team's rank 0 writes its node's arrays.
// CPU counterpart: core/tree_builder.cpp.
#include "cuda/sparse/sparse_tree_kernels.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

constexpr int32_t kWarp = 32;
// Warps of a block whose team is one warp: each grows its own nodes of a
// wave, so the small nodes deep in a tree run side by side.
constexpr int32_t kWarpTeams = 8;
// Status of a node whose cut is chosen and whose children are not yet
// numbered (they are, for the whole wave at once, in node order).
constexpr int32_t kWantsSplit = 3;
constexpr int32_t kTrainingFailed = 10;
constexpr float kRegressionInit = -1.0e30f;
constexpr float kRegressionFloor = -1.0e29f;
constexpr float kClassInit = -2.0f;
constexpr float kClassFloor = -1.0f;
constexpr float kMinSideWeight = 1e-5f;
// Samples per histogram of the binned regression search: with fewer, a
// group would spend more on clearing and summing its histogram than on
// filling it.
constexpr int32_t kSamplesPerRegressionHistogram = 512;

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

// Moves below this many outputs draw them one by one: a skip-ahead costs a
// table product per set bit of the count, each worth hundreds of draws.
constexpr unsigned long long kDrawsBeforeSkipahead = 256;

__device__ inline void advance_state(curandStateXORWOW& s, unsigned long long count) {
    if (count < kDrawsBeforeSkipahead) {
        for (unsigned long long i = 0; i < count; ++i) curand(&s);
    } else {
        skipahead(count, &s);
    }
}

// The tree's candidate draws: slot j of node k is output k * mtry + j of
// the tree's state, so a draw does not depend on the block size. Nodes are
// visited in increasing order, so every thread keeps its own copy moved
// forward from the last node searched rather than skipping from the start
// for every candidate.
struct CandidateDraws {
    curandStateXORWOW state;
    unsigned long long position;

    // State at slot j of node k.
    __device__ const curandStateXORWOW& at_slot(int32_t k, int32_t mtry, int32_t j) {
        const unsigned long long target =
            static_cast<unsigned long long>(k) * static_cast<unsigned long long>(mtry) +
            static_cast<unsigned long long>(j);
        advance_state(state, target - position);
        position = target;
        return state;
    }

    __device__ const curandStateXORWOW& at_node(int32_t k, int32_t mtry) {
        return at_slot(k, mtry, 0);
    }
};

__device__ inline int32_t feature_of(float u, int32_t p) {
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

// The better of two cuts: greater score, then smaller feature, then
// earlier position. A strict order, so any reduction order keeps the same.
__device__ inline bool better(const SplitSlot& a, const SplitSlot& b) {
    if (a.feature < 0) return false;
    if (b.feature < 0) return true;
    if (a.score != b.score) return a.score > b.score;
    if (a.feature != b.feature) return a.feature < b.feature;
    return a.position < b.position;
}

__device__ inline void offer(SplitSlot& best, float score, int32_t f, float split, int32_t pos) {
    if (score != score) return;
    const SplitSlot cut{score, f, split, pos};
    if (better(cut, best)) best = cut;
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

// A team's values, written by its rank 0 between two team barriers and
// read by the team after the second, so the team takes the same branches.
// Per-thread partial sums are added in rank order, never by float atomics.
// The per-thread arrays point at the team's slice of the block's.
struct TeamShared {
    int32_t search;
    int32_t majority_class;
    float mean_y;
    int32_t total;
    float total_w;
    float total_s;
    int32_t* thread_counts;
    int32_t* thread_offsets;
    float* part_w;
    float* part_s;
    int32_t* features;  // the node's candidates
    int32_t class_counts[kSparseTreeClasses];
};

// The tree's node count and the wave of nodes being grown, written by
// thread 0 between block barriers.
struct BlockShared {
    int32_t nnode;
    int32_t next_nnode;
    int32_t wave_begin;
    int32_t wave_end;
    int32_t search_wide;  // the node of a wide wave is searched
    int32_t thread_counts[kSparseTreeMaxThreads];
    int32_t thread_offsets[kSparseTreeMaxThreads];
    float part_w[kSparseTreeMaxThreads];
    float part_s[kSparseTreeMaxThreads];
    int32_t features[kSparseTreeMaxThreads];
    TeamShared teams[kWarpTeams];
};

// Tree b's slices of the outputs and work memory, as one thread sees them.
struct TreeBlock {
    const SparseGrowInputs* in;
    const SparseBinsView* bins;
    int32_t b;
    int32_t tid;      // rank in the team
    int32_t threads;  // the team's size
    int32_t thread;   // index in the block
    int32_t block_threads;
    int32_t team;
    int32_t teams;
    int32_t team_base;  // block index of the team's rank 0
    bool warp_team;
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
    // Exact search: values and samples (two buffers each, n entries) and
    // class counts per thread. Bins: the class histogram (integers) or the
    // regression histograms of the sample groups and their sum.
    float* keys;
    float* keys_tmp;
    int32_t* ids;
    int32_t* ids_tmp;
    int32_t* class_partials;
    int32_t* class_hist;
    float* group_hist;
    SplitSlot* slots;
    curandStateXORWOW state;

    __device__ void sync() const {
        if (warp_team) {
            __syncwarp();
        } else {
            __syncthreads();
        }
    }
};

__device__ TreeBlock tree_block(const SparseGrowInputs& in, const SparseBinsView& bins,
                                const SparseGrowOutputs& out, const SparseGrowScratch& scr,
                                SplitSlot* slots) {
    TreeBlock t;
    t.in = &in;
    t.bins = &bins;
    t.b = static_cast<int32_t>(blockIdx.x);
    t.thread = static_cast<int32_t>(threadIdx.x);
    t.block_threads = static_cast<int32_t>(blockDim.x);
    const int32_t team_size = scr.team_threads > 0 && scr.team_threads < t.block_threads
                                  ? scr.team_threads
                                  : t.block_threads;
    t.threads = team_size;
    t.tid = t.thread % team_size;
    t.team = t.thread / team_size;
    t.teams = t.block_threads / team_size;
    t.team_base = t.team * team_size;
    t.warp_team = team_size == kWarp;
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
    float* floats = scr.search_floats + t.b * scr.floats_per_tree;
    int32_t* ints = scr.search_ints + t.b * scr.ints_per_tree;
    const int64_t n = t.n;
    t.keys = floats;
    t.keys_tmp = floats + n;
    t.ids = ints;
    t.ids_tmp = ints + n;
    t.class_partials = ints + 2 * n;
    const int64_t nb = bins.n_bins > 0 ? bins.n_bins : 1;
    t.class_hist = ints + t.team * nb * (t.C > 0 ? t.C : 1);
    t.group_hist = floats + t.team * (static_cast<int64_t>(t.threads) + 1) * 2 * nb;
    t.slots = slots + t.team_base;
    t.state = in.states[t.b];
    return t;
}

__device__ void clear_tree(const TreeBlock& t) {
    for (int32_t j = t.thread; j < t.M; j += t.block_threads) {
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

// Thread tid's contiguous share [lo, hi) of count positions.
struct Share {
    int32_t lo;
    int32_t hi;
};

__device__ inline Share share_of(int32_t count, int32_t tid, int32_t threads) {
    const int32_t part = (count + threads - 1) / threads;
    const int32_t lo = min(tid * part, count);
    return Share{lo, min(lo + part, count)};
}

// Threads whose share of count positions is not empty, the lowest ranks.
// The others hold zero partials (+0, which adds nothing to a sum that
// starts at +0) and no cut, so a step over a small node reads only these.
__device__ inline int32_t holders_of(int32_t count, int32_t threads) {
    if (count <= 0) return 0;
    const int32_t part = (count + threads - 1) / threads;
    return (count + part - 1) / part;
}

// Root: the in-bag samples in ascending order, one contiguous range of
// samples per thread of the block, placed by the prefix sums of the range
// counts. The root is the first wave.
__device__ void collect_root_samples(const TreeBlock& t, BlockShared& bs) {
    const Share my = share_of(t.n, t.thread, t.block_threads);
    const int32_t* nin = t.nin;
    bs.thread_counts[t.thread] =
        count_kept(my.lo, my.hi, [&](int32_t i) { return nin[i] >= 1; });
    __syncthreads();
    if (t.thread == 0) {
        const int32_t total = prefix_counts(bs.thread_counts, bs.thread_offsets, t.block_threads);
        t.status[0] = 2;
        t.node_size[0] = total;
        bs.nnode = 1;
        bs.wave_begin = 0;
        bs.wave_end = 1;
        bs.search_wide = 0;
        *t.node_count = 1;
    }
    __syncthreads();
    int32_t at = bs.thread_offsets[t.thread];
    for (int32_t i = my.lo; i < my.hi; ++i)
        if (nin[i] >= 1) t.order[at++] = i;
}

// One thread: exclusive prefix sums of part_w and part_s over the first
// `threads` entries in thread order, totals in *total_w and *total_s.
__device__ void prefix_weight_sums(float* part_w, float* part_s, int32_t threads, float* total_w,
                                   float* total_s) {
    float w = 0.0f;
    float s = 0.0f;
    for (int32_t i = 0; i < threads; ++i) {
        const float pw = part_w[i];
        const float ps = part_s[i];
        part_w[i] = w;
        part_s[i] = s;
        w += pw;
        s += ps;
    }
    *total_w = w;
    *total_s = s;
}

__device__ void prefix_weight_sums(TeamShared& sh, int32_t threads) {
    prefix_weight_sums(sh.part_w, sh.part_s, threads, &sh.total_w, &sh.total_s);
}

// The node's weight and weighted-target totals, and this thread's sums of
// the shares before its own, from every thread's partials (thread order).
struct WeightPrefix {
    float W, S, WL, SL;
};

__device__ WeightPrefix share_weight_partials(const TreeBlock& t, TeamShared& sh, float w_part,
                                              float s_part, int32_t count) {
    sh.part_w[t.tid] = w_part;
    sh.part_s[t.tid] = s_part;
    t.sync();
    if (t.tid == 0) prefix_weight_sums(sh, holders_of(count, t.threads));
    t.sync();
    return WeightPrefix{sh.total_w, sh.total_s, sh.part_w[t.tid], sh.part_s[t.tid]};
}

// Node summary (majority class or weighted mean), size rule, depth limit
// and purity; a terminal node gets its class or mean here. Returns whether
// the node is searched.
__device__ bool summarise_node(const TreeBlock& t, TeamShared& sh, int32_t k) {
    const SparseGrowInputs& in = *t.in;
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + t.node_begin[k];
    const Share my = share_of(m, t.tid, t.threads);
    if (t.regression) {
        const float first = m > 0 ? in.targets[list[0]] : 0.0f;
        float sw = 0.0f;
        float swy = 0.0f;
        int32_t pure = 1;
        for (int32_t i = my.lo; i < my.hi; ++i) {
            const float w = t.win[list[i]];
            const float y = in.targets[list[i]];
            sw += w;
            swy += w * y;
            pure = pure && y == first ? 1 : 0;
        }
        sh.part_w[t.tid] = sw;
        sh.part_s[t.tid] = swy;
        sh.thread_counts[t.tid] = pure;
    } else {
        for (int32_t c = t.tid; c < kSparseTreeClasses; c += t.threads) sh.class_counts[c] = 0;
        t.sync();
        for (int32_t i = my.lo; i < my.hi; ++i) {
            const int32_t c = in.labels[list[i]];
            if (c >= 0 && c < t.C) atomicAdd(&sh.class_counts[c], 1);
        }
    }
    t.sync();
    if (t.tid == 0) {
        bool terminal = m < 2 * in.min_node_size || t.node_depth[k] >= kSparseGrowthDepth;
        if (t.regression) {
            bool pure = true;
            const int32_t holders = holders_of(m, t.threads);
            for (int32_t i = 0; i < holders; ++i) pure = pure && sh.thread_counts[i] != 0;
            prefix_weight_sums(sh, holders);
            sh.mean_y = sh.total_w > 0.0f ? sh.total_s / sh.total_w : 0.0f;
            sh.majority_class = 0;
            terminal = terminal || pure;
            if (terminal) {
                t.status[k] = -1;
                t.nodeclass[k] = 0;
                if (t.nodepred != nullptr) t.nodepred[k] = sh.mean_y;
            }
        } else {
            int32_t majority = 0;
            int32_t present = 0;
            for (int32_t c = 0; c < t.C; ++c) {
                if (sh.class_counts[c] > sh.class_counts[majority]) majority = c;
                present += sh.class_counts[c] > 0 ? 1 : 0;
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
    t.sync();
    return sh.search != 0;
}

// Merges the sorted runs [a, a + la) and [b, b + lb) of (src_keys,
// src_ids) into dst from position out, output positions [d, d_end) of the
// merged pair only (the merge path split found by binary search).
__device__ void merge_range(const float* keys, const int32_t* ids, int32_t a, int32_t la,
                            int32_t b, int32_t lb, int32_t d, int32_t d_end, float* dst_keys,
                            int32_t* dst_ids, int32_t out) {
    int32_t lo = d > lb ? d - lb : 0;
    int32_t hi = d < la ? d : la;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        const int32_t j = d - mid - 1;
        if (pair_less(keys[b + j], ids[b + j], keys[a + mid], ids[a + mid])) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    int32_t i = lo;
    int32_t j = d - lo;
    for (int32_t o = d; o < d_end; ++o) {
        const bool take_a =
            j >= lb || (i < la && pair_less(keys[a + i], ids[a + i], keys[b + j], ids[b + j]));
        const int32_t from = take_a ? a + i : b + j;
        dst_keys[out + o] = keys[from];
        dst_ids[out + o] = ids[from];
        if (take_a) {
            ++i;
        } else {
            ++j;
        }
    }
}

// Where a sort left its pairs.
struct SortedPairs {
    const float* keys;
    const int32_t* ids;
};

// A node's slice of the tree's sort buffers: the node's own range of the
// sample list, so the nodes of a wave sort side by side.
struct PairBuffers {
    float* keys;
    int32_t* ids;
    float* keys_tmp;
    int32_t* ids_tmp;
};

// At most one pair per thread: each thread counts the pairs before its own
// and writes it there. One pass and one barrier, where the merge rounds
// would take as many barriers as the block has halvings.
__device__ SortedPairs rank_sort_pairs(const TreeBlock& t, const PairBuffers& p, int32_t m) {
    if (t.tid < m) {
        const float v = p.keys[t.tid];
        const int32_t s = p.ids[t.tid];
        int32_t rank = 0;
        for (int32_t i = 0; i < m; ++i) rank += pair_less(p.keys[i], p.ids[i], v, s) ? 1 : 0;
        p.keys_tmp[rank] = v;
        p.ids_tmp[rank] = s;
    }
    t.sync();
    return SortedPairs{p.keys_tmp, p.ids_tmp};
}

// Sorts the first m (value, sample) pairs of p.keys and p.ids by pair_less:
// every thread sorts its share, then rounds of merges, every thread
// writing its share of the output. Returns the buffers holding the result.
__device__ SortedPairs sort_pairs_team(const TreeBlock& t, const PairBuffers& p, int32_t m) {
    if (m <= t.threads) return rank_sort_pairs(t, p, m);
    const Share my = share_of(m, t.tid, t.threads);
    if (my.hi > my.lo) heap_sort_pairs(p.keys + my.lo, p.ids + my.lo, my.hi - my.lo);
    t.sync();
    float* src_keys = p.keys;
    int32_t* src_ids = p.ids;
    float* dst_keys = p.keys_tmp;
    int32_t* dst_ids = p.ids_tmp;
    const int32_t part = (m + t.threads - 1) / t.threads;
    for (int32_t run = part > 0 ? part : 1; run < m; run *= 2) {
        int32_t o = my.lo;
        while (o < my.hi) {
            const int32_t pair = o / (2 * run);
            const int32_t a = pair * 2 * run;
            const int32_t la = min(run, m - a);
            const int32_t b = a + la;
            const int32_t lb = min(run, m - b);
            const int32_t end = min(my.hi, b + lb);
            merge_range(src_keys, src_ids, a, la, b, lb, o - a, end - a, dst_keys, dst_ids, a);
            o = end;
        }
        t.sync();
        float* tk = src_keys;
        src_keys = dst_keys;
        dst_keys = tk;
        int32_t* ti = src_ids;
        src_ids = dst_ids;
        dst_ids = ti;
    }
    return SortedPairs{src_keys, src_ids};
}

// Cut after sorted position i of the exact search: its split value.
__device__ inline float cut_value(const float* keys, int32_t i) {
    float split = 0.5f * (keys[i] + keys[i + 1]);
    if (!(split < keys[i + 1])) split = keys[i];
    return split;
}

__device__ inline bool sides_large_enough(float left, float right, float min_size) {
    return !(left < min_size || right < min_size || left <= kMinSideWeight ||
             right <= kMinSideWeight);
}

// Breiman's Gini form from integer class weights (exact, whatever the
// order they were added in).
struct GiniSides {
    int64_t ln, ld, rn, rd;
    __device__ float score() const {
        return static_cast<float>(ln) / static_cast<float>(ld) +
               static_cast<float>(rn) / static_cast<float>(rd);
    }
    // Moves weight w of a class with left weight l and right weight r.
    __device__ void move(int64_t w, int64_t l, int64_t r) {
        ln += w * (2 * l + w);
        rn += w * (w - 2 * r);
        ld += w;
        rd -= w;
    }
};

__device__ GiniSides gini_sides(const int32_t* left, const int32_t* total, int32_t C) {
    GiniSides g{0, 0, 0, 0};
    for (int32_t c = 0; c < C; ++c) {
        const int64_t l = left[c];
        const int64_t r = total[c] - left[c];
        g.ln += l * l;
        g.ld += l;
        g.rn += r * r;
        g.rd += r;
    }
    return g;
}

// Exact search of feature f over the node's m samples by the whole block:
// values gathered and sorted, then every thread scans the cuts of its
// share from the weights before it.
// The node's values of feature f gathered and sorted by the threads of
// `sorter` (the team, or the whole block for a wave of few nodes: the order
// is total, so the result does not depend on who sorts).
__device__ SortedPairs gather_and_sort(const TreeBlock& sorter, int32_t begin, int32_t m,
                                       int32_t f) {
    const SparseGrowInputs& in = *sorter.in;
    const int32_t* list = sorter.order + begin;
    const PairBuffers pairs{sorter.keys + begin, sorter.ids + begin, sorter.keys_tmp + begin,
                            sorter.ids_tmp + begin};
    for (int32_t i = sorter.tid; i < m; i += sorter.threads) {
        pairs.ids[i] = list[i];
        pairs.keys[i] = csr_entry(in.matrix, list[i], f);
    }
    sorter.sync();
    return sort_pairs_team(sorter, pairs, m);
}

// The cuts of feature f over the sorted pairs, scanned by the team: each
// thread from the weights before its share (sums over the team's shares in
// rank order, so a cut's score does not depend on who sorted).
__device__ void scan_cuts(const TreeBlock& t, TeamShared& sh, const SortedPairs& sorted,
                          int32_t m, int32_t f, SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const float* keys = sorted.keys;
    const int32_t* ids = sorted.ids;
    const Share my = share_of(m, t.tid, t.threads);
    const int32_t last_cut = min(my.hi, m - 1);
    const float min_size = static_cast<float>(in.min_node_size);
    if (t.regression) {
        float w_sum = 0.0f;
        float s_sum = 0.0f;
        for (int32_t i = my.lo; i < my.hi; ++i) {
            const float w = t.win[ids[i]];
            w_sum += w;
            s_sum += w * in.targets[ids[i]];
        }
        const WeightPrefix p = share_weight_partials(t, sh, w_sum, s_sum, m);
        const float W = p.W;
        const float S = p.S;
        float WL = p.WL;
        float SL = p.SL;
        for (int32_t i = my.lo; i < last_cut; ++i) {
            const float w = t.win[ids[i]];
            WL += w;
            SL += w * in.targets[ids[i]];
            // Equal neighbours cannot be separated; NaN always goes right.
            if (!(keys[i] < keys[i + 1])) continue;
            const float WR = W - WL;
            const float SR = S - SL;
            if (!sides_large_enough(WL, WR, min_size)) continue;
            offer(best, SL * SL / WL + SR * SR / WR, f, cut_value(keys, i), i);
        }
        t.sync();
        return;
    }
    const int32_t C = t.C;
    int32_t* team_partials = t.class_partials + static_cast<int64_t>(t.team_base) * kSparseTreeClasses;
    int32_t* mine = team_partials + static_cast<int64_t>(t.tid) * kSparseTreeClasses;
    for (int32_t c = 0; c < C; ++c) mine[c] = 0;
    for (int32_t i = my.lo; i < my.hi; ++i) {
        const int32_t c = in.labels[ids[i]];
        if (c >= 0 && c < C) mine[c] += static_cast<int32_t>(t.win[ids[i]]);
    }
    t.sync();
    // Class c's weights before each thread's share, in thread order.
    for (int32_t c = t.tid; c < C; c += t.threads) {
        int32_t running = 0;
        for (int32_t th = 0; th < holders_of(m, t.threads); ++th) {
            int32_t* cell = team_partials + static_cast<int64_t>(th) * kSparseTreeClasses + c;
            const int32_t v = *cell;
            *cell = running;
            running += v;
        }
        sh.class_counts[c] = running;
    }
    t.sync();
    int32_t left[kSparseTreeClasses];
    for (int32_t c = 0; c < C; ++c) left[c] = mine[c];
    GiniSides g = gini_sides(left, sh.class_counts, C);
    for (int32_t i = my.lo; i < last_cut; ++i) {
        const int32_t c = in.labels[ids[i]];
        if (c >= 0 && c < C) {
            const int32_t w = static_cast<int32_t>(t.win[ids[i]]);
            g.move(w, left[c], sh.class_counts[c] - left[c]);
            left[c] += w;
        }
        if (!(keys[i] < keys[i + 1])) continue;
        if (!sides_large_enough(static_cast<float>(g.ld), static_cast<float>(g.rd), min_size))
            continue;
        offer(best, g.score(), f, cut_value(keys, i), i);
    }
    t.sync();
}

// Bin of sample s for feature f.
__device__ inline int32_t bin_of(const TreeBlock& t, int32_t s, int32_t f, int32_t nb) {
    const int32_t pos = csr_position(t.in->matrix, s, f);
    int32_t code = pos >= 0 ? static_cast<int32_t>(t.bins->bins[pos]) : t.bins->zero_bins[f];
    return code >= nb ? nb - 1 : code;
}

// A regression histogram holds (weighted target, weight) per bin.
// Adds the node's samples [lo, hi), in order, into hist; code(i) is sample
// i's bin.
template <typename Code>
__device__ inline void fill_regression_histogram(const TreeBlock& t, const int32_t* list,
                                                 int32_t lo, int32_t hi, const Code& code,
                                                 float* hist) {
    for (int32_t i = lo; i < hi; ++i) {
        const int32_t s = list[i];
        const float w = t.win[s];
        const int32_t b = code(i);
        hist[2 * b] += w * t.in->targets[s];
        hist[2 * b + 1] += w;
    }
}

// A thread's partial sums over its share of a regression histogram's bins.
__device__ inline void share_partials(const float* hist, const Share& bins, float* s_part,
                                      float* w_part) {
    float s = 0.0f;
    float w = 0.0f;
    for (int32_t b = bins.lo; b < bins.hi; ++b) {
        s += hist[2 * b];
        w += hist[2 * b + 1];
    }
    *s_part = s;
    *w_part = w;
}

// Offers the cuts above the bins of a thread's share (all but the last
// bin of nb), from the sums of the shares before it (p).
__device__ inline void offer_share_cuts(const float* hist, const Share& bins, int32_t nb,
                                        const WeightPrefix& p, float min_size, int32_t f,
                                        const float* edges, SplitSlot& best) {
    float WL = p.WL;
    float SL = p.SL;
    for (int32_t b = bins.lo; b < bins.hi && b + 1 < nb; ++b) {
        SL += hist[2 * b];
        WL += hist[2 * b + 1];
        const float SR = p.S - SL;
        const float WR = p.W - WL;
        if (!sides_large_enough(WL, WR, min_size)) continue;
        offer(best, SL * SL / WL + SR * SR / WR, f, edges[b + 1], b);
    }
}

// Histogram search of feature f over the node's m samples by the whole
// block. Cuts run over the feature's used bins only: a cut above the last
// one would put its NaN values left, where routing never sends them.
__device__ void search_binned(const TreeBlock& t, TeamShared& sh, const int32_t* list, int32_t m,
                              int32_t f, SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    int32_t nb = bins.bins_per_feature[f];
    if (nb > bins.n_bins) nb = bins.n_bins;
    if (nb < 2 || (!t.regression && t.C < 1)) return;
    const float* edges = bins.edges + static_cast<int64_t>(f) * (bins.n_bins + 1);
    const float min_size = static_cast<float>(in.min_node_size);
    const Share cuts = share_of(nb - 1, t.tid, t.threads);
    if (t.regression) {
        // Groups of samples fill their own histograms, summed in group order.
        // The team clears the histograms and finds the samples' bins (a
        // search in each sample's row) first, so that a group's thread only
        // adds, in sample order. The bins wait in the node's range of the
        // partition buffer, which is free until the node is partitioned.
        int32_t groups = m / kSamplesPerRegressionHistogram;
        groups = groups < 1 ? 1 : (groups > t.threads ? t.threads : groups);
        float* sum = t.group_hist + static_cast<int64_t>(t.threads) * 2 * nb;
        int32_t* codes = t.order_tmp + (list - t.order);
        for (int32_t e = t.tid; e < groups * 2 * nb; e += t.threads) t.group_hist[e] = 0.0f;
        for (int32_t i = t.tid; i < m; i += t.threads) codes[i] = bin_of(t, list[i], f, nb);
        t.sync();
        if (t.tid < groups) {
            const Share mine = share_of(m, t.tid, groups);
            fill_regression_histogram(t, list, mine.lo, mine.hi,
                                      [&](int32_t i) { return codes[i]; },
                                      t.group_hist + static_cast<int64_t>(t.tid) * 2 * nb);
        }
        t.sync();
        for (int32_t e = t.tid; e < 2 * nb; e += t.threads) {
            float total = 0.0f;
            for (int32_t g = 0; g < groups; ++g) total += t.group_hist[static_cast<int64_t>(g) * 2 * nb + e];
            sum[e] = total;
        }
        t.sync();
        const Share bins_mine = share_of(nb, t.tid, t.threads);
        float s_part = 0.0f;
        float w_part = 0.0f;
        share_partials(sum, bins_mine, &s_part, &w_part);
        const WeightPrefix p = share_weight_partials(t, sh, w_part, s_part, nb);
        offer_share_cuts(sum, bins_mine, nb, p, min_size, f, edges, best);
        t.sync();
        return;
    }
    // Class weights are whole numbers: integer atomics give the same
    // histogram in any order.
    const int32_t C = t.C;
    int32_t* hist = t.class_hist;
    for (int32_t e = t.tid; e < nb * C; e += t.threads) hist[e] = 0;
    t.sync();
    for (int32_t i = t.tid; i < m; i += t.threads) {
        const int32_t s = list[i];
        const int32_t c = in.labels[s];
        if (c < 0 || c >= C) continue;
        atomicAdd(&hist[bin_of(t, s, f, nb) * C + c], static_cast<int32_t>(t.win[s]));
    }
    t.sync();
    // Running class weights over the bins, one class per thread.
    for (int32_t c = t.tid; c < C; c += t.threads) {
        int32_t running = 0;
        for (int32_t b = 0; b < nb; ++b) {
            running += hist[b * C + c];
            hist[b * C + c] = running;
        }
    }
    t.sync();
    const int32_t* total = hist + (nb - 1) * C;
    for (int32_t b = cuts.lo; b < cuts.hi; ++b) {
        const GiniSides g = gini_sides(hist + b * C, total, C);
        if (!sides_large_enough(static_cast<float>(g.ld), static_cast<float>(g.rd), min_size))
            continue;
        offer(best, g.score(), f, edges[b + 1], b);
    }
    t.sync();
}

// Feature f's bins a search runs over (at most the bins built).
__device__ inline int32_t searched_bins(const SparseBinsView& bins, int32_t f) {
    const int32_t nb = bins.bins_per_feature[f];
    return nb > bins.n_bins ? bins.n_bins : nb;
}

// Bins of the node's m samples for each candidate (candidates x m), found
// by the whole team (a search in each sample's row); 0 for a candidate of
// fewer than two bins, which no search reads.
__device__ void stage_codes(const TreeBlock& t, const int32_t* list, int32_t m,
                            const int32_t* features, int32_t candidates, uint8_t* codes) {
    for (int32_t e = t.tid; e < candidates * m; e += t.threads) {
        const int32_t j = e / m;
        const int32_t nb = searched_bins(*t.bins, features[j]);
        codes[e] = nb >= 2 ? static_cast<uint8_t>(bin_of(t, list[e - j * m], features[j], nb)) : 0;
    }
}

// A regression node of at most this many samples (one sample group)
// searches its binned candidates together (search_binned_joined).
constexpr int32_t kJoinedRegressionRows = 2 * kSamplesPerRegressionHistogram - 1;

// Where search_binned_joined keeps its sums, in the team's histogram
// memory: one histogram per candidate, then per candidate the threads'
// partials (weight, then target), the totals, and the samples' bins.
struct JoinedSums {
    float* hist;    // candidates x stride
    float* part_w;  // candidates x threads
    float* part_s;
    float* total_w;  // candidates
    float* total_s;
    uint8_t* codes;  // candidates x m
    int32_t stride;

    __device__ static int64_t cells(int32_t candidates, int32_t threads, int32_t n_bins,
                                    int32_t m) {
        const int64_t code_cells = (static_cast<int64_t>(candidates) * m + 3) / 4;
        return static_cast<int64_t>(candidates) * (2 * n_bins + 2 * threads + 2) + code_cells;
    }
};

__device__ inline JoinedSums joined_sums(const TreeBlock& t, int32_t candidates) {
    JoinedSums j;
    j.stride = 2 * t.bins->n_bins;
    j.hist = t.group_hist;
    j.part_w = j.hist + static_cast<int64_t>(candidates) * j.stride;
    j.part_s = j.part_w + static_cast<int64_t>(candidates) * t.threads;
    j.total_w = j.part_s + static_cast<int64_t>(candidates) * t.threads;
    j.total_s = j.total_w + candidates;
    j.codes = reinterpret_cast<uint8_t*>(j.total_s + candidates);
    return j;
}

// Whether node of m samples searches its candidates together: a regression
// node small enough for one histogram per candidate, whose sums fit in the
// team's histogram memory.
__device__ inline bool joined_regression_fits(const TreeBlock& t, int32_t m, int32_t candidates) {
    const int32_t nb = t.bins->n_bins;
    const int64_t memory = (static_cast<int64_t>(t.threads) + 1) * 2 * nb;
    return t.regression && t.bins->use_bins && m >= 2 && m <= kJoinedRegressionRows &&
           candidates <= t.threads && candidates <= kWarp && nb >= 2 && nb <= 256 &&
           JoinedSums::cells(candidates, t.threads, nb, m) <= memory;
}

// search_binned's regression search of every candidate at once: for each
// candidate the same sums in the same order (its histogram filled in sample
// order, the threads' partials over their shares of the bins, their prefix
// in thread order), so the same cuts, with three barriers for the node
// instead of five for each candidate. The team finds the samples' bins (a
// search in each sample's row); thread j then fills candidate j's
// histogram and runs its prefix.
__device__ void search_binned_joined(const TreeBlock& t, const int32_t* list, int32_t m,
                                     const int32_t* features, int32_t candidates,
                                     SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    const JoinedSums js = joined_sums(t, candidates);
    auto bins_of = [&](int32_t j) { return searched_bins(bins, features[j]); };
    for (int32_t e = t.tid; e < candidates * js.stride; e += t.threads) js.hist[e] = 0.0f;
    stage_codes(t, list, m, features, candidates, js.codes);
    t.sync();
    if (t.tid < candidates && bins_of(t.tid) >= 2) {
        const uint8_t* codes = js.codes + static_cast<int64_t>(t.tid) * m;
        fill_regression_histogram(t, list, 0, m, [&](int32_t i) { return codes[i]; },
                                  js.hist + static_cast<int64_t>(t.tid) * js.stride);
    }
    t.sync();
    for (int32_t j = 0; j < candidates; ++j) {
        const int32_t nb = bins_of(j);
        if (nb < 2) continue;
        share_partials(js.hist + static_cast<int64_t>(j) * js.stride,
                       share_of(nb, t.tid, t.threads), &js.part_s[j * t.threads + t.tid],
                       &js.part_w[j * t.threads + t.tid]);
    }
    t.sync();
    if (t.tid < candidates && bins_of(t.tid) >= 2) {
        const int32_t j = t.tid;
        prefix_weight_sums(js.part_w + j * t.threads, js.part_s + j * t.threads,
                           holders_of(bins_of(j), t.threads), &js.total_w[j], &js.total_s[j]);
    }
    t.sync();
    const float min_size = static_cast<float>(in.min_node_size);
    for (int32_t j = 0; j < candidates; ++j) {
        const int32_t nb = bins_of(j);
        if (nb < 2) continue;
        const int32_t f = features[j];
        const float* h = js.hist + static_cast<int64_t>(j) * js.stride;
        const float* edges = bins.edges + static_cast<int64_t>(f) * (bins.n_bins + 1);
        const WeightPrefix p{js.total_w[j], js.total_s[j], js.part_w[j * t.threads + t.tid],
                             js.part_s[j * t.threads + t.tid]};
        offer_share_cuts(h, share_of(nb, t.tid, t.threads), nb, p, min_size, f, edges, best);
    }
}

// A classification node of at most this many samples scores its binned
// candidates' cuts straight from its samples (search_binned_direct).
constexpr int32_t kDirectClassRows = 64;

// Where search_binned_direct stages the node's samples, in the team's class
// histogram: class and whole weight of each sample, then each candidate's
// bins.
struct DirectStage {
    int32_t* cls;     // m
    int32_t* weight;  // m
    uint8_t* codes;   // candidates x m

    __device__ static int64_t bytes(int32_t candidates, int32_t m) {
        return 8 * static_cast<int64_t>(m) + static_cast<int64_t>(candidates) * m;
    }
};

__device__ inline bool direct_class_fits(const TreeBlock& t, int32_t m, int32_t candidates) {
    const int64_t cells = static_cast<int64_t>(t.bins->n_bins) * (t.C > 0 ? t.C : 1);
    return !t.regression && t.bins->use_bins && t.C >= 1 && m >= 2 && m <= kDirectClassRows &&
           candidates <= kWarp && t.bins->n_bins <= 256 &&
           DirectStage::bytes(candidates, m) <= 4 * cells;
}

// search_binned's classification search of every candidate of a small node
// at once, without the histograms: a cut above an occupied bin has the
// class weights of the node's samples at or below that bin, counted here
// sample by sample (whole numbers, so the same integers as the histogram's
// running sums, and the same scores). A cut above an empty bin has the
// weights of the occupied bin below it and loses the tie to it, or has an
// empty left side, so only occupied bins are scored, each once (by its
// first sample). One barrier for the node instead of four for each
// candidate, and no pass over every bin.
__device__ void search_binned_direct(const TreeBlock& t, const int32_t* list, int32_t m,
                                     const int32_t* features, int32_t candidates,
                                     SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    const int32_t C = t.C;
    const DirectStage st{t.class_hist, t.class_hist + m,
                         reinterpret_cast<uint8_t*>(t.class_hist + 2 * m)};
    auto bins_of = [&](int32_t j) { return searched_bins(bins, features[j]); };
    for (int32_t q = t.tid; q < m; q += t.threads) {
        const int32_t s = list[q];
        st.cls[q] = in.labels[s];
        st.weight[q] = static_cast<int32_t>(t.win[s]);
    }
    stage_codes(t, list, m, features, candidates, st.codes);
    t.sync();
    int32_t total[kSparseTreeClasses];
    for (int32_t c = 0; c < C; ++c) total[c] = 0;
    for (int32_t e = 0; e < m; ++e)
        if (st.cls[e] >= 0 && st.cls[e] < C) total[st.cls[e]] += st.weight[e];
    const float min_size = static_cast<float>(in.min_node_size);
    for (int32_t p = t.tid; p < candidates * m; p += t.threads) {
        const int32_t j = p / m;
        const int32_t q = p - j * m;
        const int32_t nb = bins_of(j);
        const uint8_t* column = st.codes + static_cast<int64_t>(j) * m;
        const int32_t bin = column[q];
        if (nb < 2 || bin + 1 >= nb) continue;
        int32_t left[kSparseTreeClasses];
        for (int32_t c = 0; c < C; ++c) left[c] = 0;
        bool first = true;
        for (int32_t e = 0; e < m && first; ++e) {
            const int32_t other = column[e];
            if (other > bin) continue;
            if (other == bin && e < q) first = false;
            const int32_t c = st.cls[e];
            if (c >= 0 && c < C) left[c] += st.weight[e];
        }
        if (!first) continue;
        const GiniSides g = gini_sides(left, total, C);
        if (!sides_large_enough(static_cast<float>(g.ld), static_cast<float>(g.rd), min_size))
            continue;
        const int32_t f = features[j];
        offer(best, g.score(), f, bins.edges[static_cast<int64_t>(f) * (bins.n_bins + 1) + bin + 1],
              bin);
    }
}

// A regression node of at most this many samples scores its binned
// candidates' cuts straight from its samples
// (search_binned_direct_regression).
constexpr int32_t kDirectRegressionRows = 64;

// Where search_binned_direct_regression stages the node's samples, in the
// team's histogram memory: weight and weighted target of each sample, then
// each candidate's bins and its samples in (bin, rank) order.
struct DirectRegressionStage {
    float* w;        // m
    float* wy;       // m
    uint8_t* codes;  // candidates x m
    uint8_t* order;  // candidates x m

    __device__ static int64_t bytes(int32_t candidates, int32_t m) {
        return 8 * static_cast<int64_t>(m) + 2 * static_cast<int64_t>(candidates) * m;
    }
};

__device__ inline bool direct_regression_fits(const TreeBlock& t, int32_t m, int32_t candidates) {
    const int64_t memory = (static_cast<int64_t>(t.threads) + 1) * 2 * t.bins->n_bins;
    return t.regression && t.bins->use_bins && m >= 2 && m <= kDirectRegressionRows &&
           candidates <= kWarp && t.bins->n_bins >= 2 && t.bins->n_bins <= 256 &&
           DirectRegressionStage::bytes(candidates, m) <= 4 * memory;
}

// Left sums of one cut and the node's totals, as search_binned's
// regression search forms them.
struct RegressionCut {
    float WL, SL, W, S;
};

// Walks a candidate's samples in (bin, rank) order and forms, bit for bit,
// the sums search_binned would: each bin's sums in sample order, each
// thread's partial over its share of `part` bins, the partials' prefix in
// thread order, and a cut's left sums from its thread's prefix on over the
// thread's bins up to the cut (empty bins add zeros, which change no sum).
// at: the cut above bin `bin`; next: the cut above the last bin before the
// next thread's share, i.e. that share's prefix; both with the totals.
struct RegressionWalk {
    RegressionCut at, next;
};

__device__ inline RegressionWalk walk_regression_bins(const DirectRegressionStage& st,
                                                      const uint8_t* col, const uint8_t* ord,
                                                      int32_t m, int32_t part, int32_t bin) {
    const int32_t own_lane = bin / part;
    float prefix_w = 0.0f, prefix_s = 0.0f;  // the shares before the current one
    float lane_w = 0.0f, lane_s = 0.0f;      // the current share's partial
    float run_w = 0.0f, run_s = 0.0f;        // its prefix plus its bins so far
    int32_t lane = -1;
    RegressionWalk walk{};
    bool next_found = false;
    for (int32_t e = 0; e < m;) {
        const int32_t b = col[ord[e]];
        float hw = 0.0f, hs = 0.0f;
        for (; e < m && col[ord[e]] == b; ++e) {
            hs += st.wy[ord[e]];
            hw += st.w[ord[e]];
        }
        const int32_t L = b / part;
        if (L != lane) {
            prefix_w += lane_w;
            prefix_s += lane_s;
            if (lane == own_lane) {
                walk.next.WL = prefix_w;
                walk.next.SL = prefix_s;
                next_found = true;
            }
            lane_w = 0.0f;
            lane_s = 0.0f;
            run_w = prefix_w;
            run_s = prefix_s;
            lane = L;
        }
        lane_w += hw;
        lane_s += hs;
        run_w += hw;
        run_s += hs;
        if (b == bin) {
            walk.at.WL = run_w;
            walk.at.SL = run_s;
        }
    }
    const float W = prefix_w + lane_w;
    const float S = prefix_s + lane_s;
    if (!next_found) {
        walk.next.WL = W;
        walk.next.SL = S;
    }
    walk.at.W = walk.next.W = W;
    walk.at.S = walk.next.S = S;
    return walk;
}

__device__ inline void offer_regression_cut(const RegressionCut& c, float min_size, int32_t f,
                                            const float* edges, int32_t b, SplitSlot& best) {
    const float SR = c.S - c.SL;
    const float WR = c.W - c.WL;
    if (!sides_large_enough(c.WL, WR, min_size)) return;
    offer(best, c.SL * c.SL / c.WL + SR * SR / WR, f, edges[b + 1], b);
}

// search_binned's regression search of every candidate of a small node at
// once, without the histograms, giving the same scores bit for bit
// (walk_regression_bins). A cut above an empty bin has the sums of the cut
// below it in the same share, which wins the tie, unless it opens its
// share: then its sums are the share's prefix, scored with the last
// occupied bin before it. Two barriers for the node instead of five for
// each candidate, and no pass over every bin.
__device__ void search_binned_direct_regression(const TreeBlock& t, const int32_t* list,
                                                int32_t m, const int32_t* features,
                                                int32_t candidates, SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(t.group_hist + 2 * m);
    const DirectRegressionStage st{t.group_hist, t.group_hist + m, bytes,
                                   bytes + static_cast<int64_t>(candidates) * m};
    for (int32_t q = t.tid; q < m; q += t.threads) {
        const int32_t s = list[q];
        const float w = t.win[s];
        st.w[q] = w;
        st.wy[q] = w * in.targets[s];
    }
    stage_codes(t, list, m, features, candidates, st.codes);
    t.sync();
    for (int32_t p = t.tid; p < candidates * m; p += t.threads) {
        const int32_t j = p / m;
        const int32_t q = p - j * m;
        const uint8_t* col = st.codes + static_cast<int64_t>(j) * m;
        const int32_t b = col[q];
        int32_t rank = 0;
        for (int32_t e = 0; e < m; ++e) rank += col[e] < b || (col[e] == b && e < q) ? 1 : 0;
        st.order[static_cast<int64_t>(j) * m + rank] = static_cast<uint8_t>(q);
    }
    t.sync();
    const float min_size = static_cast<float>(in.min_node_size);
    for (int32_t p = t.tid; p < candidates * m; p += t.threads) {
        const int32_t j = p / m;
        const int32_t r = p - j * m;
        const int32_t f = features[j];
        const int32_t nb = searched_bins(bins, f);
        const uint8_t* col = st.codes + static_cast<int64_t>(j) * m;
        const uint8_t* ord = st.order + static_cast<int64_t>(j) * m;
        const int32_t b = col[ord[r]];
        // The first sample of each occupied bin scores it.
        if (nb < 2 || (r > 0 && col[ord[r - 1]] == b)) continue;
        const int32_t part = (nb + t.threads - 1) / t.threads;
        const RegressionWalk walk = walk_regression_bins(st, col, ord, m, part, b);
        const float* edges = bins.edges + static_cast<int64_t>(f) * (bins.n_bins + 1);
        if (b + 1 < nb) offer_regression_cut(walk.at, min_size, f, edges, b, best);
        // The bin after the last occupied one of its share.
        int32_t after = r + 1;
        while (after < m && col[ord[after]] == b) ++after;
        const int32_t next_bin = after < m ? col[ord[after]] : nb;
        const int32_t opening = (b / part + 1) * part;
        if (next_bin >= opening && next_bin != opening && opening + 1 < nb)
            offer_regression_cut(walk.next, min_size, f, edges, opening, best);
    }
}

// The team's best cut; every thread gets it.
__device__ SplitSlot reduce_best_cut(const TreeBlock& t, const SplitSlot& mine, int32_t m) {
    t.slots[t.tid] = mine;
    t.sync();
    // Only the threads that held cuts take part: the order is strict, so
    // the best is the same over any part that holds them all.
    const int32_t holders = t.bins->use_bins ? t.threads : holders_of(m, t.threads);
    if (holders <= kWarp) {
        // A warp's slots are read by every thread after one barrier: for
        // so few, cheaper than a barrier a halving.
        SplitSlot best = t.slots[0];
        for (int32_t i = 1; i < holders; ++i)
            if (better(t.slots[i], best)) best = t.slots[i];
        return best;
    }
    int32_t width = 1;
    while (width < holders) width *= 2;
    for (int32_t stride = width / 2; stride > 0; stride /= 2) {
        if (t.tid < stride && t.tid + stride < holders && better(t.slots[t.tid + stride], t.slots[t.tid]))
            t.slots[t.tid] = t.slots[t.tid + stride];
        t.sync();
    }
    return t.slots[0];
}

// Node k's candidates when the team has a thread for each: thread j draws
// candidate j (its own state follows slot j from node to node) and the
// team reads them after one barrier, so mtry threads step the generator
// past the other teams' nodes instead of all of them. Null otherwise.
__device__ const int32_t* shared_candidates(const TreeBlock& t, TeamShared& sh,
                                            CandidateDraws& draws, int32_t k) {
    const int32_t mtry = t.in->mtry;
    if (mtry > t.threads) return nullptr;
    if (t.tid < mtry) {
        curandStateXORWOW slot_state = draws.at_slot(k, mtry, t.tid);
        sh.features[t.tid] = feature_of(curand_uniform(&slot_state), t.in->p);
    }
    t.sync();
    return sh.features;
}

// Every candidate of node k searched by the team; answers the team's
// best cut (every thread gets it).
__device__ SplitSlot search_candidates(const TreeBlock& t, TeamShared& sh, CandidateDraws& draws,
                                  int32_t k) {
    const SparseGrowInputs& in = *t.in;
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + t.node_begin[k];
    SplitSlot mine{t.init_score, -1, 0.0f, -1};
    const int32_t* features = shared_candidates(t, sh, draws, k);
    // A team narrower than mtry: every thread draws the candidates itself.
    curandStateXORWOW slot_state{};
    if (features == nullptr) slot_state = draws.at_node(k, in.mtry);
    const bool direct_regression = direct_regression_fits(t, m, in.mtry);
    const bool joined = !direct_regression && joined_regression_fits(t, m, in.mtry);
    const bool direct = direct_class_fits(t, m, in.mtry);
    if (features != nullptr && (direct_regression || joined || direct)) {
        if (direct_regression)
            search_binned_direct_regression(t, list, m, features, in.mtry, mine);
        else if (joined)
            search_binned_joined(t, list, m, features, in.mtry, mine);
        else
            search_binned_direct(t, list, m, features, in.mtry, mine);
        return reduce_best_cut(t, mine, m);
    }
    for (int32_t j = 0; j < in.mtry && m >= 2; ++j) {
        const int32_t f =
            features != nullptr ? features[j] : feature_of(curand_uniform(&slot_state), in.p);
        if (t.bins->use_bins) {
            search_binned(t, sh, list, m, f, mine);
        } else {
            scan_cuts(t, sh, gather_and_sort(t, t.node_begin[k], m, f), m, f, mine);
        }
    }
    return reduce_best_cut(t, mine, m);
}
// Rank 0 keeps the team's best cut of node k for the wave's numbering,
// or makes the node terminal when there is no valid cut. A node waiting
// for its children holds its class or mean, which it keeps should the tree
// run out of node slots before its turn.
__device__ void choose_split(const TreeBlock& t, TeamShared& sh, int32_t k,
                             const SplitSlot& best) {
    if (t.tid == 0) {
        const bool valid = best.feature >= 0 && best.score > t.floor_score;
        t.status[k] = valid ? kWantsSplit : -1;
        if (t.regression && t.nodepred != nullptr) t.nodepred[k] = sh.mean_y;
        t.nodeclass[k] = sh.majority_class;
        if (valid) {
            t.bestvar[k] = best.feature;
            t.xbestsplit[k] = best.split;
        }
    }
    t.sync();
}

// The block numbers the children of the wave's nodes in node order, two
// each, as if the nodes had been split one after another: a node whose
// children would not fit in the tree's slots stays terminal, and so does
// every one after it.
__device__ void number_children(const TreeBlock& t, BlockShared& bs) {
    const int32_t first = bs.wave_begin;
    const Share my = share_of(bs.wave_end - first, t.thread, t.block_threads);
    const int32_t* status = t.status;
    bs.thread_counts[t.thread] = count_kept(
        first + my.lo, first + my.hi, [&](int32_t k) { return status[k] == kWantsSplit; });
    __syncthreads();
    if (t.thread == 0) {
        const int32_t wanted = prefix_counts(bs.thread_counts, bs.thread_offsets, t.block_threads);
        const int32_t room = (t.M - bs.nnode) / 2;
        bs.next_nnode = bs.nnode + 2 * min(wanted, room > 0 ? room : 0);
    }
    __syncthreads();
    int32_t c = bs.nnode + 2 * bs.thread_offsets[t.thread];
    for (int32_t k = first + my.lo; k < first + my.hi; ++k) {
        if (t.status[k] != kWantsSplit) continue;
        if (c + 2 > t.M) {
            t.status[k] = -1;
            continue;
        }
        t.status[k] = 1;
        t.nodeclass[k] = 0;
        if (t.nodepred != nullptr) t.nodepred[k] = 0.0f;
        t.treemap[2 * k] = c;
        t.treemap[2 * k + 1] = c + 1;
        t.status[c] = 2;
        t.status[c + 1] = 2;
        c += 2;
    }
    __syncthreads();
    if (t.thread == 0) {
        bs.nnode = bs.next_nnode;
        *t.node_count = bs.nnode;
    }
}

// Stable partition of node k's range, left (value <= split) first, and the
// children's ranges and depths.
__device__ void partition_node(const TreeBlock& t, TeamShared& sh, int32_t k) {
    const CudaSparseMatrixCSR& matrix = t.in->matrix;
    const int32_t begin = t.node_begin[k];
    const int32_t m = t.node_size[k];
    const int32_t* list = t.order + begin;
    const int32_t f = t.bestvar[k];
    const float split = t.xbestsplit[k];
    const int32_t part = (m + t.threads - 1) / t.threads;
    const int32_t lo = min(t.tid * part, m);
    const int32_t hi = min(lo + part, m);
    auto goes_left = [&](int32_t i) { return csr_entry(matrix, list[i], f) <= split; };
    sh.thread_counts[t.tid] = count_kept(lo, hi, goes_left);
    t.sync();
    if (t.tid == 0)
        sh.total = prefix_counts(sh.thread_counts, sh.thread_offsets, holders_of(m, t.threads));
    t.sync();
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
    t.sync();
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

// The whole block as one team, for the sorts of a wave of few nodes.
__device__ TreeBlock whole_block(const TreeBlock& t) {
    TreeBlock wide = t;
    wide.tid = t.thread;
    wide.threads = t.block_threads;
    wide.team = 0;
    wide.teams = 1;
    wide.team_base = 0;
    wide.warp_team = false;
    return wide;
}

// A wave of fewer nodes than teams, exact search: node by node, the whole
// block gathers and sorts each candidate's values, team 0 summarises the
// node, scans the cuts and keeps the best.
__device__ void search_wave_with_block(const TreeBlock& t, BlockShared& bs, CandidateDraws& draws,
                                       int32_t first, int32_t last) {
    const SparseGrowInputs& in = *t.in;
    const TreeBlock wide = whole_block(t);
    TeamShared& sh = bs.teams[0];
    for (int32_t k = first; k < last; ++k) {
        if (t.team == 0) {
            const bool searched = summarise_node(t, sh, k);
            if (searched && t.tid == 0) bs.search_wide = 1;
        }
        __syncthreads();
        const bool search = bs.search_wide != 0;
        __syncthreads();
        if (!search) continue;
        const int32_t m = t.node_size[k];
        const int32_t begin = t.node_begin[k];
        SplitSlot mine{t.init_score, -1, 0.0f, -1};
        curandStateXORWOW slot_state = draws.at_node(k, in.mtry);
        for (int32_t j = 0; j < in.mtry && m >= 2; ++j) {
            const int32_t f = feature_of(curand_uniform(&slot_state), in.p);
            const SortedPairs sorted = gather_and_sort(wide, begin, m, f);
            if (t.team == 0) scan_cuts(t, sh, sorted, m, f, mine);
            __syncthreads();
        }
        if (t.team == 0) {
            choose_split(t, sh, k, reduce_best_cut(t, mine, m));
            if (t.tid == 0) bs.search_wide = 0;
        }
        __syncthreads();
    }
}

// One block grows tree blockIdx.x wave by wave: the nodes made by the
// last wave are shared among the block's teams (each summarises, searches
// and partitions its nodes), and their children are numbered between the
// two steps as if the nodes had been grown one after another.
__device__ void grow_sparse_tree(const SparseGrowInputs& in, const SparseBinsView& bins,
                                 const SparseGrowOutputs& out, const SparseGrowScratch& scr) {
    __shared__ BlockShared shared;
    KAV_DYNAMIC_SHARED(SplitSlot, sparse_tree_slots);
    if (static_cast<int32_t>(blockIdx.x) >= in.trees || in.max_nodes < 1) return;
    const TreeBlock t = tree_block(in, bins, out, scr, sparse_tree_slots);
    TeamShared& team = shared.teams[t.team];
    if (t.tid == 0) {
        team.thread_counts = shared.thread_counts + t.team_base;
        team.thread_offsets = shared.thread_offsets + t.team_base;
        team.part_w = shared.part_w + t.team_base;
        team.part_s = shared.part_s + t.team_base;
        team.features = shared.features + t.team_base;
    }
    // Each thread meets the nodes of its team in increasing order.
    CandidateDraws draws{t.state, 0ull};

    clear_tree(t);
    collect_root_samples(t, shared);
    while (true) {
        __syncthreads();
        const int32_t first = shared.wave_begin;
        const int32_t last = shared.wave_end;
        if (first >= last) break;
        const bool wide = !bins.use_bins && last - first < t.teams;
        if (wide) search_wave_with_block(t, shared, draws, first, last);
        for (int32_t k = first + t.team; k < last && !wide; k += t.teams) {
            if (!summarise_node(t, team, k)) continue;
            choose_split(t, team, k, search_candidates(t, team, draws, k));
        }
        __syncthreads();
        number_children(t, shared);
        __syncthreads();
        for (int32_t k = first + t.team; k < last; k += t.teams)
            if (t.status[k] == 1) partition_node(t, team, k);
        __syncthreads();
        if (t.thread == 0) {
            shared.wave_begin = last;
            shared.wave_end = shared.nnode;
        }
    }
}

struct LaunchPlan {
    int32_t team = kWarp;
    int32_t block = kWarp;
    SparseGrowScratch scratch;
    DeviceBuffer<int32_t> order;
    DeviceBuffer<int32_t> order_tmp;
    DeviceBuffer<int32_t> nodes;  // begin, size, depth
    DeviceBuffer<float> floats;
    DeviceBuffer<int32_t> ints;
};

struct SearchMemory {
    int64_t floats;
    int64_t ints;
};

// Teams of a tree block whose team has `team` threads: a one-warp team
// shares its block with others, a wider team is the block.
int32_t teams_per_block(int32_t team, int32_t max_threads_per_block) {
    if (team != kWarp) return 1;
    int32_t teams = kWarpTeams;
    if (max_threads_per_block > 0) teams = std::min(teams, std::max(1, max_threads_per_block / kWarp));
    return teams;
}

// One tree's search memory. Exact: values and samples twice (the merge
// rounds), class weights per thread. Bins, per team: the class histogram,
// or the regression histograms of the sample groups and their sum.
SearchMemory search_memory(int32_t n, int32_t nclass, bool regression, int32_t team,
                           int32_t teams, const SparseBinsView& bins) {
    const int64_t samples = n > 0 ? n : 1;
    const int64_t threads = static_cast<int64_t>(team) * teams;
    if (!bins.use_bins) return {2 * samples, 2 * samples + threads * kSparseTreeClasses};
    const int64_t nb = bins.n_bins > 0 ? bins.n_bins : 1;
    if (regression) return {teams * (static_cast<int64_t>(team) + 1) * 2 * nb, 1};
    const int32_t C = nclass < kSparseTreeClasses ? nclass : kSparseTreeClasses;
    return {1, teams * nb * (C > 0 ? C : 1)};
}

cudaError_t plan_launch(const SparseGrowInputs& in, const SparseBinsView& bins, LaunchPlan& plan) {
    int device = 0;
    cudaDeviceProp props{};
    cudaError_t err = cudaGetDevice(&device);
    if (err == cudaSuccess) err = cudaGetDeviceProperties(&props, device);
    if (err != cudaSuccess) return err;
    plan.team = sparse_tree_block_size(in.mtry, props.maxThreadsPerBlock, props.sharedMemPerBlock);
    int32_t teams = teams_per_block(plan.team, props.maxThreadsPerBlock);
    while (teams > 1 && props.sharedMemPerBlock > 0 &&
           sizeof(SplitSlot) * static_cast<size_t>(plan.team * teams) > props.sharedMemPerBlock)
        --teams;
    plan.block = plan.team * teams;
    plan.scratch.team_threads = plan.team;

    const size_t trees = static_cast<size_t>(in.trees);
    const size_t n = static_cast<size_t>(in.n > 0 ? in.n : 1);
    const size_t M = static_cast<size_t>(in.max_nodes > 0 ? in.max_nodes : 1);
    SparseGrowScratch& s = plan.scratch;
    const SearchMemory memory = search_memory(in.n, in.nclass, in.task == 1 && in.targets != nullptr,
                                              plan.team, teams, bins);
    s.floats_per_tree = memory.floats;
    s.ints_per_tree = memory.ints;
    if ((err = plan.order.allocate(trees * n)) != cudaSuccess ||
        (err = plan.order_tmp.allocate(trees * n)) != cudaSuccess ||
        (err = plan.nodes.allocate(3 * trees * M)) != cudaSuccess ||
        (err = plan.floats.allocate(trees * static_cast<size_t>(memory.floats))) != cudaSuccess ||
        (err = plan.ints.allocate(trees * static_cast<size_t>(memory.ints))) != cudaSuccess)
        return err;
    s.order = plan.order.get();
    s.order_tmp = plan.order_tmp.get();
    s.node_begin = plan.nodes.get();
    s.node_size = plan.nodes.get() + trees * M;
    s.node_depth = plan.nodes.get() + 2 * trees * M;
    s.search_floats = plan.floats.get();
    s.search_ints = plan.ints.get();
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
    if (!cuda_succeeded(err)) return kTrainingFailed;
    const size_t shared = sizeof(SplitSlot) * static_cast<size_t>(plan.block);
    if (v2) {
        launch(gpu_sparse_tree_parallel_kernel_v2, static_cast<unsigned>(in.trees),
               static_cast<unsigned>(plan.block), shared, stream, in, bins, out, plan.scratch);
    } else {
        launch(gpu_sparse_tree_parallel_kernel, static_cast<unsigned>(in.trees),
               static_cast<unsigned>(plan.block), shared, stream, in, out, plan.scratch);
    }
    return launch_succeeded(stream) ? 0 : kTrainingFailed;
}

}  // namespace

int32_t sparse_tree_block_size(int32_t mtry, int32_t max_threads_per_block,
                               size_t shared_mem_per_block) {
    int32_t block = kWarp;
    if (mtry >= kWarp)
        block = std::min(static_cast<int32_t>(blocks_for(mtry, kWarp)) * kWarp,
                         kSparseTreeMaxThreads);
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
    const SearchMemory memory =
        search_memory(n, nclass, regression, block, teams_per_block(block, 0), bins);
    return 8ull * static_cast<uint64_t>(std::max(n, 1)) +
           12ull * static_cast<uint64_t>(std::max(max_nodes, 1)) +
           4ull * static_cast<uint64_t>(memory.floats + memory.ints);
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
