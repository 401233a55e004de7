// The device tree grower (see the header for layouts and the routing rule).
//
// A block grows its tree level by level in creation order, one node at a
// time with every thread. A node's in-bag samples are a range of the tree's
// row list, kept in index order: a split partitions the range stably into
// its children's ranges, so no step reads the n samples again. Totals,
// histograms, searches and the partition are spread over the block and
// summed in a fixed order or as integers (rf_growtree_block.cuh), so a tree
// does not depend on how the block's threads are scheduled.
// CPU counterpart: core/tree_builder.cpp.
#include "cuda/dense/rf_growtree_kernel.cuh"

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_split_search.cuh"
#include "cuda/common/tree_descent.cuh"

namespace rf {

namespace {

using growtree::block_exclusive_scan;
using growtree::block_sum;
using growtree::BlockScratch;
using growtree::fixed_scale;
using growtree::kClassificationStart;
using growtree::kHistBins;
using growtree::kMaxCategories;
using growtree::kMaxClasses;
using growtree::kRegressionStart;
using growtree::NodeTotals;
using growtree::NodeWork;
using growtree::RunningBest;
using growtree::SampleKey;
using growtree::SplitKind;
using growtree::SubsetScratch;
using growtree::thread_rank;
using growtree::TreeView;

constexpr int32_t kStatusWaiting = 2;
constexpr int32_t kStatusInternal = 1;
constexpr int32_t kStatusTerminal = -1;
constexpr int32_t kSharedHistClasses = 10;
constexpr int32_t kMaxCandidates = 32;

// Shared memory of the block (about 34 KB).
struct TreeShared {
    BlockScratch scratch;
    unsigned long long histogram[kHistBins * kSharedHistClasses];
    unsigned long long bin_runs[kHistBins / growtree::kBinChunk * kMaxClasses];
    float class_totals[kMaxClasses];
    float table[kMaxCategories * kMaxClasses];
    float table_totals[kMaxClasses];
    int32_t best_flags[kMaxCategories];
    int32_t present[kMaxCategories];
    uint32_t best_subset;
    int32_t node_count;
    int32_t root_count;
    int32_t split;
    int32_t var;
    float value;
    int32_t left;
    int32_t right;
};

// The tree's node arrays (block b's slices).
struct TreeNodes {
    int32_t* status;
    int32_t* cls;
    int32_t* var;
    float* split;
    int32_t* map;
    int32_t* catgoleft;   // maxcat per node, or null
    int32_t* ranges;      // begin, end of each node's rows
    int32_t* node_count;  // tree_node_counts[b]
};

// Where a candidate feature is searched.
struct SearchInputs {
    bool binned = false;
    const uint8_t* codes = nullptr;  // feature-major
    const float* edges = nullptr;
    const int32_t* bins_used = nullptr;
    int32_t edge_stride = 0;
    const int32_t* ranks = nullptr;  // m x n, or null
    bool categories_routable = false;
};

// Step: clear the tree's node arrays and open the root.
__device__ void clear_tree(const TreeView& t, const TreeNodes& nodes, TreeShared& sh) {
    for (int32_t k = thread_rank(); k < t.M; k += kTreeBlockThreads) {
        nodes.status[k] = 0;
        nodes.cls[k] = 0;
        nodes.var[k] = 0;
        nodes.split[k] = 0.0f;
        nodes.map[2 * k] = 0;
        nodes.map[2 * k + 1] = 0;
    }
    __syncthreads();
    if (thread_rank() == 0) {
        sh.node_count = t.M >= 1 ? 1 : 0;
        if (t.M >= 1) nodes.status[0] = kStatusWaiting;
        *nodes.node_count = sh.node_count;
    }
    __syncthreads();
}

// Step: the root's rows, the in-bag samples in index order (each thread
// lists one stretch of samples at the offset the scan gives it).
__device__ void list_root_rows(const TreeView& t, const TreeNodes& nodes, TreeShared& sh) {
    const int32_t stretch = (t.n + kTreeBlockThreads - 1) / kTreeBlockThreads;
    const int32_t lo = thread_rank() * stretch < t.n ? thread_rank() * stretch : t.n;
    const int32_t hi = lo + stretch < t.n ? lo + stretch : t.n;
    int32_t mine = 0;
    for (int32_t i = lo; i < hi; ++i) {
        const bool in_bag = growtree::weight_of(t, i) > 0.0f;
        t.sample_node[i] = in_bag ? 0 : -1;
        mine += in_bag ? 1 : 0;
    }
    int32_t total = 0;
    int32_t at = block_exclusive_scan(mine, sh.scratch, &total);
    for (int32_t i = lo; i < hi; ++i)
        if (t.sample_node[i] == 0) t.list[at++] = i;
    if (thread_rank() == 0 && t.M >= 1) {
        nodes.ranges[0] = 0;
        nodes.ranges[1] = total;
    }
    __syncthreads();
}

// Step: the node's totals, each thread summing its share of the rows and
// the block adding the shares in a fixed tree, all sums in the same steps
// over the span of threads that hold rows (sh.table as their cells while
// they fit).
__device__ NodeTotals node_totals(const TreeView& t, const NodeWork& w, TreeShared& sh) {
    constexpr int32_t kCells = kMaxCategories * kMaxClasses;
    const int32_t r = thread_rank();
    const int32_t span = growtree::active_span(w.count);
    NodeTotals node;
    node.classes = sh.class_totals;
    if (!t.regression) {
        const int32_t held = t.C < kMaxClasses ? t.C : kMaxClasses;
        float mine[kMaxClasses];
        for (int32_t c = 0; c < held; ++c) mine[c] = 0.0f;
        for (int32_t k = r; k < w.count; k += kTreeBlockThreads) {
            const int32_t i = w.rows[k];
            const int32_t c = t.labels[i];
            if (c >= 0 && c < held) mine[c] += growtree::weight_of(t, i);
        }
        float weight = 0.0f;
        if (held * span <= kCells) {
            if (r < span)
                for (int32_t c = 0; c < held; ++c) sh.table[c * span + r] = mine[c];
            float totals[kMaxClasses];
            growtree::block_sums_over(sh.table, held, span, totals);
            for (int32_t c = 0; c < held; ++c) {
                const float total = totals[c];
                if (r == 0) sh.class_totals[c] = total;
                weight += total;
            }
        } else {
            for (int32_t c = 0; c < held; ++c) {
                const float total = block_sum(mine[c], sh.scratch, span);
                if (r == 0) sh.class_totals[c] = total;
                weight += total;
            }
        }
        node.weight = weight;
        node.weight_scale = fixed_scale(weight);
        __syncthreads();
        return node;
    }
    float sum = 0.0f, sum2 = 0.0f, weight = 0.0f, magnitude = 0.0f;
    for (int32_t k = r; k < w.count; k += kTreeBlockThreads) {
        const int32_t i = w.rows[k];
        const float wi = growtree::weight_of(t, i);
        const float yi = t.y[i];
        sum += wi * yi;
        sum2 += yi * (wi * yi);
        weight += wi;
        magnitude += fabsf(wi * yi);
    }
    float* cells = sh.table;
    if (r < span) {
        cells[r] = sum;
        cells[span + r] = sum2;
        cells[2 * span + r] = weight;
        cells[3 * span + r] = magnitude;
    }
    float totals[4];
    growtree::block_sums_over(cells, 4, span, totals);
    node.sum = totals[0];
    node.sum2 = totals[1];
    node.weight = totals[2];
    node.weight_scale = fixed_scale(node.weight);
    node.sum_scale = fixed_scale(totals[3]);
    node.sum2_scale = fixed_scale(node.sum2);
    __syncthreads();
    return node;
}

// Step: close a node that is too small or pure (thread 0 writes); answers
// whether the node is to be searched, the same in every thread. majority
// gets the node's class.
__device__ bool node_is_open(const TreeView& t, const NodeTotals& node, int32_t count,
                             const TreeNodes& nodes, int32_t k, float* crit0,
                             int32_t* majority) {
    const int32_t minimum = t.regression ? 2 * t.minndsize : t.minndsize;
    *majority = 0;
    if (!t.regression) {
        const int32_t held = t.C < kMaxClasses ? t.C : kMaxClasses;
        int32_t present = 0;
        float top = 0.0f, total = 0.0f, squares = 0.0f;
        for (int32_t c = 0; c < held; ++c) {
            const float v = node.classes[c];
            if (v > top) {
                top = v;
                *majority = c;
            }
            if (v > 0.0f) ++present;
            total += v;
            squares += v * v;
        }
        *crit0 = total > 0.0f ? squares / total : 0.0f;
        if (count < minimum || present <= 1) {
            if (thread_rank() == 0) {
                nodes.status[k] = kStatusTerminal;
                nodes.cls[k] = *majority;
            }
            return false;
        }
        return true;
    }
    if (count < minimum) {
        if (thread_rank() == 0) {
            nodes.status[k] = kStatusTerminal;
            nodes.cls[k] = 0;
        }
        return false;
    }
    const float W = node.weight, S = node.sum;
    const float var = W > 0.0f ? node.sum2 / W - (S / W) * (S / W) : 0.0f;
    if (var < 1e-6f) {
        if (thread_rank() == 0) {
            nodes.status[k] = kStatusTerminal;
            nodes.cls[k] = 0;
        }
        return false;
    }
    *crit0 = var;
    return true;
}

// Candidate j's feature; draw carries the node's draws from one candidate
// to the next.
__device__ int32_t candidate_feature(const TreeView& t, int32_t j, uint32_t* draw) {
    if (j >= kMaxCandidates) return j % t.m;
    *draw ^= *draw << 13;
    *draw ^= *draw >> 17;
    *draw ^= *draw << 5;
    return static_cast<int32_t>(*draw % static_cast<uint32_t>(t.m));
}

// A small node whose candidates are all binned numeric features (or
// categorical ones the walk cannot route, which are skipped) searches them
// all in one pass; answers false, having done nothing, for any other node.
__device__ bool search_joined(const TreeView& t, const SearchInputs& in, const NodeWork& w,
                              const NodeTotals& node, const TreeNodes& nodes, int32_t k,
                              int32_t mtry, RunningBest& best) {
    growtree::BinnedCandidates cand;
    // One (candidate, row) pair a thread at most, so that joining the
    // searches does not lengthen the node's path.
    if (mtry > growtree::BinnedCandidates::kMost || mtry * w.count > kTreeBlockThreads ||
        !growtree::direct_search_fits(t, w, mtry))
        return false;
    uint32_t draw = growtree::candidate_seed(t, k);
    for (int32_t j = 0; j < mtry; ++j) {
        const int32_t f = candidate_feature(t, j, &draw);
        const int32_t ncat = cuda::category_count(t.cat, f, t.m);
        if (ncat > 2) {
            if (in.categories_routable) return false;
            continue;
        }
        const int32_t nb = in.bins_used[f];
        if (nb < 2 || nb > kHistBins) return false;
        cand.features[cand.count] = f;
        cand.bins[cand.count] = nb;
        ++cand.count;
    }
    if (cand.count > 0 &&
        growtree::direct_bin_search(t, w, node, cand, in.codes, in.edges, in.edge_stride, best) &&
        thread_rank() == 0)
        nodes.split[k] = best.split;
    return true;
}

// Step: every candidate feature of node k searched by the block; each
// thread ends with the same running best.
__device__ RunningBest search_candidates(const TreeView& t, const SearchInputs& in,
                                         const NodeWork& w, const NodeTotals& node,
                                         const TreeNodes& nodes, int32_t k, int32_t mtry,
                                         TreeShared& sh) {
    RunningBest best;
    best.score = t.regression ? kRegressionStart : kClassificationStart;
    const SubsetScratch subsets{sh.table, sh.table_totals, sh.best_flags, sh.present,
                                 &sh.best_subset};
    const bool histogram_storage = t.regression || w.histogram != nullptr;
    if (in.binned && histogram_storage &&
        search_joined(t, in, w, node, nodes, k, mtry, best))
        return best;
    uint32_t draw = growtree::candidate_seed(t, k);
    for (int32_t j = 0; j < mtry; ++j) {
        const int32_t f = candidate_feature(t, j, &draw);
        const int32_t ncat = cuda::category_count(t.cat, f, t.m);
        if (ncat > 2) {
            // Only splits the walk can follow: a go-left row per node.
            if (!in.categories_routable) continue;
            if (!t.regression && ncat <= kMaxCategories && ncat <= t.maxcat && histogram_storage) {
                growtree::subset_search(t, subsets, w, node, k, f, j, ncat, best);
            } else {
                const int32_t routable = ncat < t.maxcat ? ncat : t.maxcat;
                const SampleKey key{&t, f, routable};
                growtree::order_node_samples(w, growtree::KeyOrder{key});
                growtree::exact_scan(t, key, w, node, best);
            }
            continue;
        }
        if (in.binned) {
            const int32_t nb = in.bins_used[f];
            if (nb >= 2 && nb <= kHistBins && histogram_storage) {
                if (growtree::histogram_search(t, w, node, f, nb, in.codes, in.edges,
                                               in.edge_stride, best) &&
                    thread_rank() == 0)
                    nodes.split[k] = best.split;
                continue;
            }
        }
        const SampleKey key{&t, f, 0};
        if (in.ranks != nullptr)
            growtree::order_node_samples(
                w, growtree::RankOrder{in.ranks + static_cast<size_t>(f) * t.n});
        else
            growtree::order_node_samples(w, growtree::KeyOrder{key});
        const RunningBest before = best;
        growtree::exact_scan(t, key, w, node, best);
        if (thread_rank() == 0 && (best.var != before.var || best.score != before.score))
            nodes.split[k] = best.split;
    }
    return best;
}

// Step (thread 0): split node k into the next two node numbers, or close it
// when no split was found or the node table is full.
__device__ void decide(const TreeView& t, const TreeNodes& nodes, int32_t k,
                       const RunningBest& best, float crit0, int32_t majority, TreeShared& sh) {
    if (thread_rank() != 0) return;
    sh.split = 0;
    bool split = t.regression ? !(crit0 - best.score < 1e-6f) : !(best.score < -1.0f);
    const int32_t c0 = sh.node_count;
    if (split && c0 + 2 > t.M) split = false;
    if (!split) {
        nodes.status[k] = kStatusTerminal;
        nodes.cls[k] = t.regression ? 0 : majority;
        return;
    }
    nodes.status[k] = kStatusInternal;
    nodes.var[k] = best.var;
    if (best.kind == SplitKind::Numeric) {
        nodes.split[k] = best.split;
    } else {
        nodes.split[k] = 0.0f;
        int32_t* row = nodes.catgoleft + static_cast<size_t>(k) * t.maxcat;
        const int32_t ncat = cuda::category_count(t.cat, best.var, t.m);
        for (int32_t v = 0; v < t.maxcat; ++v) {
            int32_t left = 0;
            if (best.kind == SplitKind::Subset)
                left = v < kMaxCategories && v < ncat ? sh.best_flags[v] : 0;
            else
                left = v < ncat && v <= best.code_threshold ? 1 : 0;
            row[v] = left;
        }
    }
    nodes.map[2 * k] = c0;
    nodes.map[2 * k + 1] = c0 + 1;
    nodes.status[c0] = kStatusWaiting;
    nodes.status[c0 + 1] = kStatusWaiting;
    sh.node_count = c0 + 2;
    *nodes.node_count = c0 + 2;
    sh.split = 1;
    sh.var = best.var;
    sh.value = nodes.split[k];
    sh.left = c0;
    sh.right = c0 + 1;
}

// Thread 0: the children's ranges, the left one's rows first.
__device__ void set_child_ranges(const TreeNodes& nodes, int32_t begin, int32_t count,
                                 int32_t lefts, const TreeShared& sh) {
    if (thread_rank() != 0) return;
    nodes.ranges[2 * sh.left] = begin;
    nodes.ranges[2 * sh.left + 1] = begin + lefts;
    nodes.ranges[2 * sh.right] = begin + lefts;
    nodes.ranges[2 * sh.right + 1] = begin + count;
}

// Step: partition the node's rows stably into the left child's range and
// then the right child's, through the search scratch.
__device__ void partition_rows(const TreeView& t, const TreeNodes& nodes, int32_t k,
                               int32_t begin, const NodeWork& w, TreeShared& sh) {
    const int32_t v = sh.var;
    const float value = sh.value;
    const int32_t ncat = cuda::category_count(t.cat, v, t.m);
    const int32_t* row =
        nodes.catgoleft != nullptr ? nodes.catgoleft + static_cast<size_t>(k) * t.maxcat : nullptr;
    auto goes_left = [&](int32_t i) {
        return cuda::split_side(t.x[static_cast<size_t>(i) * t.m + v], ncat, value, row,
                                t.maxcat) == 0;
    };
    const int32_t count = w.count;
    const int32_t span = growtree::active_span(count);
    auto place = [&](int32_t i, bool left, int32_t at) {
        t.list[begin + at] = i;
        t.sample_node[i] = left ? sh.left : sh.right;
    };
    if (count <= kTreeBlockThreads) {
        // One row a thread, held through the scan: written straight into
        // the range, as every read of it is behind the scan's barriers.
        const int32_t r = thread_rank();
        const int32_t i = r < count ? w.rows[r] : 0;
        const bool left = r < count && goes_left(i);
        int32_t lefts = 0;
        const int32_t left_at = block_exclusive_scan(left ? 1 : 0, sh.scratch, &lefts, span);
        if (r < count) place(i, left, left ? left_at : lefts + (r - left_at));
        set_child_ranges(nodes, begin, count, lefts, sh);
        __syncthreads();
        return;
    }
    const int32_t stretch = (count + kTreeBlockThreads - 1) / kTreeBlockThreads;
    const int32_t lo = thread_rank() * stretch < count ? thread_rank() * stretch : count;
    const int32_t hi = lo + stretch < count ? lo + stretch : count;
    int32_t mine = 0;
    for (int32_t r = lo; r < hi; ++r) mine += goes_left(w.rows[r]) ? 1 : 0;
    int32_t lefts = 0;
    int32_t left_at = block_exclusive_scan(mine, sh.scratch, &lefts);
    int32_t right_at = lefts + (lo - left_at);
    for (int32_t r = lo; r < hi; ++r) {
        const int32_t i = w.rows[r];
        if (goes_left(i)) {
            w.ordered[left_at++] = i;
            t.sample_node[i] = sh.left;
        } else {
            w.ordered[right_at++] = i;
            t.sample_node[i] = sh.right;
        }
    }
    __syncthreads();
    for (int32_t r = thread_rank(); r < count; r += kTreeBlockThreads)
        t.list[begin + r] = w.ordered[r];
    set_child_ranges(nodes, begin, count, lefts, sh);
    __syncthreads();
}

// Grows node k: totals, closing, search, decision and partition.
__device__ void grow_node(const TreeView& t, const SearchInputs& in, const TreeNodes& nodes,
                          unsigned long long* histogram, int32_t k, int32_t mtry,
                          TreeShared& sh) {
    const int32_t begin = nodes.ranges[2 * k];
    NodeWork w;
    w.rows = t.list + begin;
    w.count = nodes.ranges[2 * k + 1] - begin;
    w.ordered = t.ordered;
    w.histogram = histogram;
    w.histogram_cells = t.regression || t.C <= kSharedHistClasses ? kHistBins * kSharedHistClasses
                                                                  : kHistBins * t.C;
    w.scratch = &sh.scratch;
    w.bin_runs = sh.bin_runs;

    const NodeTotals node = node_totals(t, w, sh);
    // Every thread reaches the same answer from the totals; thread 0 writes.
    float crit0 = 0.0f;
    int32_t majority = 0;
    if (!node_is_open(t, node, w.count, nodes, k, &crit0, &majority)) return;

    const RunningBest best = search_candidates(t, in, w, node, nodes, k, mtry, sh);
    decide(t, nodes, k, best, crit0, majority, sh);
    __syncthreads();
    if (sh.split != 0) partition_rows(t, nodes, k, begin, w, sh);
}

}  // namespace

__global__ void gpu_full_tree_kernel(
    int32_t T, int32_t n, int32_t m, int32_t M, int32_t C, int32_t minndsize, int32_t mtry,
    const float* x, int32_t* nodestatus, int32_t* nodeclass, int32_t* tree_node_counts,
    int32_t* bestvar, float* xbestsplit, int32_t* treemap, int32_t* /*jinbag_unused*/,
    const int32_t* labels, const float* win, const int32_t* cat, const int32_t* category_codes,
    int32_t* catgoleft, int32_t maxcat, int32_t ncsplit, int32_t ncmax,
    int32_t /*unused_option*/, float /*unused_f1*/, int32_t first_tree,
    const int32_t* /*unused_p*/, int32_t forest_seed, float /*unused_f2*/,
    float /*unused_f3*/, bool /*unused_batch_parallel*/, curandStateXORWOW* /*unused_states*/,
    const float* y, int32_t* sample_node, const int32_t* presorted_rank, bool use_bins,
    const uint8_t* bin_codes, const float* bin_edges, const int32_t* bins_used,
    int32_t edge_stride_bins, unsigned long long* histogram_workspace,
    int32_t* node_samples) {
    __shared__ TreeShared sh;
    const int32_t b = blockIdx.x;
    if (b >= T || static_cast<int32_t>(blockDim.x) != kTreeBlockThreads) return;
    const bool regression = C == 1;
    const size_t node_base = static_cast<size_t>(b) * (M > 0 ? M : 0);

    TreeView t;
    t.n = n;
    t.m = m;
    t.M = M;
    t.C = C;
    t.minndsize = minndsize;
    t.maxcat = maxcat;
    t.ncsplit = ncsplit;
    t.ncmax = ncmax;
    t.block = b;
    t.tree = first_tree + b;
    t.forest_seed = static_cast<uint32_t>(forest_seed);
    t.regression = regression;
    t.x = x;
    t.labels = labels;
    t.win = win != nullptr ? win + static_cast<size_t>(b) * n : nullptr;
    t.y = y;
    t.cat = cat;
    t.category_codes = category_codes;
    t.presorted = presorted_rank;
    t.sample_node = sample_node + static_cast<size_t>(b) * n;
    int32_t* work = node_samples + static_cast<size_t>(b) * dense_tree_work_entries(n, M);
    t.list = work;
    t.ordered = work + n;

    TreeNodes nodes;
    nodes.status = nodestatus + node_base;
    nodes.cls = nodeclass + node_base;
    nodes.var = bestvar + node_base;
    nodes.split = xbestsplit + node_base;
    nodes.map = treemap + 2 * node_base;
    nodes.catgoleft = catgoleft != nullptr && maxcat >= 1
                          ? catgoleft + node_base * static_cast<size_t>(maxcat)
                          : nullptr;
    nodes.ranges = work + 2 * static_cast<size_t>(n);
    nodes.node_count = tree_node_counts + b;

    SearchInputs in;
    in.binned = use_bins && bin_codes != nullptr && bin_edges != nullptr && bins_used != nullptr;
    in.codes = bin_codes;
    in.edges = bin_edges;
    in.bins_used = bins_used;
    in.edge_stride = edge_stride_bins;
    in.ranks = presorted_rank;
    in.categories_routable = nodes.catgoleft != nullptr;

    // Class histograms above kSharedHistClasses classes live in the block's
    // slice of the workspace.
    unsigned long long* histogram = nullptr;
    if (regression || C <= kSharedHistClasses)
        histogram = sh.histogram;
    else if (histogram_workspace != nullptr)
        histogram = histogram_workspace + static_cast<size_t>(b) * C * kHistBins;

    clear_tree(t, nodes, sh);
    list_root_rows(t, nodes, sh);
    // Level by level: the nodes of a level are the numbers created by the
    // level before, taken in creation order.
    int32_t level_begin = 0;
    while (level_begin < sh.node_count) {
        const int32_t level_end = sh.node_count;
        __syncthreads();
        for (int32_t k = level_begin; k < level_end; ++k)
            grow_node(t, in, nodes, histogram, k, mtry, sh);
        level_begin = level_end;
    }
}

__global__ void gpu_simple_tree_kernel(int32_t T, int32_t n, int32_t /*m_unused*/, int32_t M,
                                       int32_t C, int32_t /*unused1*/, int32_t /*unused2*/,
                                       const float* /*x_unused*/, int32_t* nodestatus,
                                       int32_t* nodeclass, int32_t* tree_node_counts,
                                       int32_t* bestvar, float* xbestsplit, int32_t* treemap,
                                       const int32_t* jinbag, const int32_t* labels,
                                       const float* /*unused3*/) {
    const int32_t b = blockIdx.x;
    if (b >= T || threadIdx.x != 0 || M < 1) return;
    const size_t base = static_cast<size_t>(b) * M;
    for (int32_t k = 0; k < M; ++k) {
        nodestatus[base + k] = 0;
        nodeclass[base + k] = 0;
        bestvar[base + k] = 0;
        xbestsplit[base + k] = 0.0f;
        treemap[2 * base + 2 * k] = 0;
        treemap[2 * base + 2 * k + 1] = 0;
    }
    const int32_t* row = jinbag + static_cast<size_t>(b) * n;
    int32_t listed = 0;
    while (listed < n && row[listed] >= 0 && row[listed] < n) ++listed;
    if (listed == 0) return;
    int32_t votes[kMaxClasses] = {};
    const int32_t held = C < kMaxClasses ? C : kMaxClasses;
    for (int32_t r = 0; r < listed; ++r) {
        const int32_t c = labels[row[r]];
        if (c >= 0 && c < held) ++votes[c];
    }
    int32_t winner = 0;
    if (C >= 2) {
        for (int32_t c = 0; c < held; ++c)
            if (votes[c] >= votes[winner]) winner = c;
    }
    nodestatus[base] = kStatusTerminal;
    nodeclass[base] = winner;
    tree_node_counts[b] = 1;
}

}  // namespace rf
