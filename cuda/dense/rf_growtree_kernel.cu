// The device tree grower (see the header for layouts and the routing rule).
//
// Thread 0 of a block makes every decision and writes every node array; the
// other threads list the node's samples, build large histograms, order
// samples for the exact search and partition the node. The node's samples
// are listed in index order and summed by one thread, so a tree does not
// depend on how the block's threads are scheduled (only the atomic
// histogram build of nodes above 512 samples adds in schedule order, which
// is exact for whole-number weights).
#include "cuda/dense/rf_growtree_kernel.cuh"

#include "cuda/common/launch.cuh"
#include "cuda/dense/rf_growtree_split_search.cuh"
#include "cuda/common/tree_descent.cuh"

namespace rf {

namespace {

using growtree::kClassificationStart;
using growtree::kMaxCategories;
using growtree::kMaxClasses;
using growtree::kRegressionStart;
using growtree::RunningBest;
using growtree::SampleKey;
using growtree::SplitKind;
using growtree::SubsetScratch;
using growtree::thread_rank;
using growtree::TreeView;

constexpr int32_t kStatusWaiting = 2;
constexpr int32_t kStatusInternal = 1;
constexpr int32_t kStatusTerminal = -1;
constexpr int32_t kHistBins = 256;
constexpr int32_t kSharedHistClasses = 10;
constexpr int32_t kMaxCandidates = 32;
constexpr int32_t kSerialHistogramMax = 512;

// Histogram storage of the block.
struct Histograms {
    float* classes = nullptr;  // bins x C, bin-major
    float* sum = nullptr;
    float* sum2 = nullptr;
    float* count = nullptr;
};

// Node totals kept by thread 0 for the node being split.
struct NodeState {
    float* class_totals = nullptr;  // kMaxClasses
    float sum = 0.0f;
    float sum2 = 0.0f;
    float weight = 0.0f;
    float crit0 = 0.0f;
    int32_t majority = 0;
};

// Thread 0: totals of the node's listed samples; closes nodes that are too
// small or pure and answers whether the node is to be searched.
__device__ bool open_node(const TreeView& t, int32_t count, int32_t* nodestatus,
                          int32_t* nodeclass, int32_t k, NodeState& s) {
    const int32_t minimum = t.regression ? 2 * t.minndsize : t.minndsize;
    const int32_t held = t.C < kMaxClasses ? t.C : kMaxClasses;
    if (!t.regression) {
        for (int32_t c = 0; c < held; ++c) s.class_totals[c] = 0.0f;
        for (int32_t r = 0; r < count; ++r) {
            const int32_t i = t.list[r];
            const int32_t c = t.labels[i];
            if (c >= 0 && c < held) s.class_totals[c] += growtree::weight_of(t, i);
        }
        int32_t present = 0;
        int32_t majority = 0;
        float top = 0.0f;
        float total = 0.0f;
        float squares = 0.0f;
        for (int32_t c = 0; c < held; ++c) {
            const float v = s.class_totals[c];
            if (v > top) {
                top = v;
                majority = c;
            }
            if (v > 0.0f) ++present;
            total += v;
            squares += v * v;
        }
        s.majority = majority;
        s.crit0 = total > 0.0f ? squares / total : 0.0f;
        if (count < minimum || present <= 1) {
            nodestatus[k] = kStatusTerminal;
            nodeclass[k] = majority;
            return false;
        }
        return true;
    }
    s.majority = 0;
    if (count < minimum) {
        nodestatus[k] = kStatusTerminal;
        nodeclass[k] = 0;
        return false;
    }
    float sum = 0.0f, sum2 = 0.0f, weight = 0.0f;
    for (int32_t r = 0; r < count; ++r) {
        const int32_t i = t.list[r];
        const float w = growtree::weight_of(t, i);
        const float yi = t.y[i];
        sum += w * yi;
        sum2 += yi * (w * yi);
        weight += w;
    }
    s.sum = sum;
    s.sum2 = sum2;
    s.weight = weight;
    const float var = weight > 0.0f ? sum2 / weight - (sum / weight) * (sum / weight) : 0.0f;
    if (var < 1e-6f) {
        nodestatus[k] = kStatusTerminal;
        nodeclass[k] = 0;
        return false;
    }
    s.crit0 = var;
    return true;
}

// Histogram search of feature f over its nb bins. Every thread calls it;
// nodes above kSerialHistogramMax samples build with all threads.
__device__ void histogram_search(const TreeView& t, const Histograms& h, int32_t count,
                                 int32_t f, int32_t nb, const uint8_t* codes,
                                 const float* edges, int32_t stride, float* xbestsplit_k,
                                 RunningBest& best) {
    const int32_t threads = blockDim.x;
    const int32_t C = t.C;
    const int32_t cells = t.regression ? nb : nb * C;
    auto bin_of = [&](int32_t i) {
        const int32_t code = codes[static_cast<size_t>(i) * t.m + f];
        return code < nb ? code : nb - 1;
    };
    auto add = [&](int32_t i, bool atomic) {
        const int32_t bin = bin_of(i);
        const float w = growtree::weight_of(t, i);
        if (!t.regression) {
            const int32_t c = t.labels[i];
            if (c < 0 || c >= C) return;
            if (atomic)
                atomicAdd(&h.classes[bin * C + c], w);
            else
                h.classes[bin * C + c] += w;
            return;
        }
        const float yi = t.y[i];
        if (atomic) {
            atomicAdd(&h.sum[bin], w * yi);
            atomicAdd(&h.sum2[bin], yi * yi * w);
            atomicAdd(&h.count[bin], w);
        } else {
            h.sum[bin] += w * yi;
            h.sum2[bin] += yi * yi * w;
            h.count[bin] += w;
        }
    };
    auto zero = [&](int32_t from, int32_t step) {
        for (int32_t e = from; e < cells; e += step) {
            if (!t.regression) {
                h.classes[e] = 0.0f;
            } else {
                h.sum[e] = 0.0f;
                h.sum2[e] = 0.0f;
                h.count[e] = 0.0f;
            }
        }
    };
    const bool parallel = count > kSerialHistogramMax;
    if (parallel) {
        zero(thread_rank(), threads);
        __syncthreads();
        for (int32_t r = thread_rank(); r < count; r += threads) add(t.list[r], true);
        __syncthreads();
    } else if (thread_rank() == 0) {
        zero(0, 1);
        for (int32_t r = 0; r < count; ++r) add(t.list[r], false);
    }

    if (thread_rank() == 0) {
        float cand = t.regression ? kRegressionStart : kClassificationStart;
        int32_t threshold = 0;
        if (!t.regression) {
            const int32_t held = C < kMaxClasses ? C : kMaxClasses;
            float totals[kMaxClasses];
            float left[kMaxClasses];
            float Ln = 0.0f, Rn = 0.0f, Lw = 0.0f, Rw = 0.0f;
            for (int32_t c = 0; c < held; ++c) {
                float s = 0.0f;
                for (int32_t bin = 0; bin < nb; ++bin) s += h.classes[bin * C + c];
                totals[c] = s;
                left[c] = 0.0f;
                Rn += s * s;
                Rw += s;
            }
            for (int32_t bin = 0; bin + 1 < nb; ++bin) {
                for (int32_t c = 0; c < held; ++c) {
                    const float v = h.classes[bin * C + c];
                    if (!(v > 0.0f)) continue;
                    Ln += v * (2.0f * left[c] + v);
                    Rn += v * (v - 2.0f * (totals[c] - left[c]));
                    Lw += v;
                    Rw -= v;
                    left[c] += v;
                }
                if (Lw < 1.0f || Rw < 1.0f || Lw <= 1e-5f || Rw <= 1e-5f) continue;
                const float score = Ln / Lw + Rn / Rw;
                if (score > cand) {
                    cand = score;
                    threshold = bin;
                }
            }
        } else {
            float S = 0.0f, S2 = 0.0f, W = 0.0f;
            for (int32_t bin = 0; bin < nb; ++bin) {
                S += h.sum[bin];
                S2 += h.sum2[bin];
                W += h.count[bin];
            }
            float L = 0.0f, L2 = 0.0f, Lw = 0.0f;
            for (int32_t bin = 0; bin + 1 < nb; ++bin) {
                L += h.sum[bin];
                L2 += h.sum2[bin];
                Lw += h.count[bin];
                const float R = S - L, R2 = S2 - L2, Rw = W - Lw;
                if (Lw < 1.0f || Rw < 1.0f) continue;
                const float varL = L2 / Lw - (L / Lw) * (L / Lw);
                const float varR = R2 / Rw - (R / Rw) * (R / Rw);
                const float score = (Lw * varL + Rw * varR) / (Lw + Rw);
                if (score < cand) {
                    cand = score;
                    threshold = bin;
                }
            }
        }
        const float split = edges[static_cast<size_t>(f) * (stride + 1) + threshold + 1];
        const bool better = t.regression ? cand < best.score : cand > best.score;
        if (better) {
            best.score = cand;
            best.var = f;
            best.split = split;
            best.kind = SplitKind::Numeric;
            *xbestsplit_k = split;
        }
    }
    // The next build must not start while thread 0 still reads this one.
    if (parallel) __syncthreads();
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
    const float* y, int32_t* sample_node, const int32_t* presorted_index, bool use_bins,
    const uint8_t* bin_codes, const float* bin_edges, const int32_t* bins_used,
    int32_t edge_stride_bins, float* split_workspace, int32_t* node_samples) {
    __shared__ int32_t s_chunk[kTreeBlockThreads];
    __shared__ int32_t s_count;
    __shared__ int32_t s_node_count;
    __shared__ int32_t s_search;
    __shared__ int32_t s_split;
    __shared__ int32_t s_var;
    __shared__ float s_value;
    __shared__ int32_t s_left;
    __shared__ int32_t s_right;
    __shared__ float s_totals[kMaxClasses];
    __shared__ float s_hist_class[kHistBins * kSharedHistClasses];
    __shared__ float s_hist_sum[kHistBins];
    __shared__ float s_hist_sum2[kHistBins];
    __shared__ float s_hist_count[kHistBins];
    __shared__ float s_table[kMaxCategories * kMaxClasses];
    __shared__ float s_table_totals[kMaxClasses];
    __shared__ int32_t s_best_flags[kMaxCategories];

    const int32_t b = blockIdx.x;
    if (b >= T) return;
    const int32_t threads = blockDim.x;
    const int32_t workers = threads < kTreeBlockThreads ? threads : kTreeBlockThreads;
    const bool regression = C == 1;

    const size_t node_base = static_cast<size_t>(b) * (M > 0 ? M : 0);
    int32_t* ns = nodestatus + node_base;
    int32_t* nc = nodeclass + node_base;
    int32_t* bv = bestvar + node_base;
    float* xs = xbestsplit + node_base;
    int32_t* tm = treemap + 2 * node_base;

    if (thread_rank() == 0) {
        for (int32_t k = 0; k < M; ++k) {
            ns[k] = 0;
            nc[k] = 0;
            bv[k] = 0;
            xs[k] = 0.0f;
            tm[2 * k] = 0;
            tm[2 * k + 1] = 0;
        }
        s_node_count = M >= 1 ? 1 : 0;
        if (M >= 1) ns[0] = kStatusWaiting;
        tree_node_counts[b] = s_node_count;
    }
    __syncthreads();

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
    t.presorted = presorted_index;
    t.sample_node = sample_node + static_cast<size_t>(b) * n;
    t.list = node_samples + static_cast<size_t>(b) * 2 * n;
    t.ordered = t.list + n;

    for (int32_t i = thread_rank(); i < n; i += threads)
        t.sample_node[i] = growtree::weight_of(t, i) <= 0.0f ? -1 : 0;
    __syncthreads();
    if (s_node_count < 1) return;

    Histograms hist;
    if (regression) {
        hist.sum = s_hist_sum;
        hist.sum2 = s_hist_sum2;
        hist.count = s_hist_count;
    } else if (C <= kSharedHistClasses) {
        hist.classes = s_hist_class;
    } else if (split_workspace != nullptr) {
        hist.classes = split_workspace + static_cast<size_t>(b) * C * kHistBins;
    }
    const bool binned = use_bins && bin_codes != nullptr && bin_edges != nullptr &&
                        bins_used != nullptr;
    const bool categories_routable = catgoleft != nullptr && maxcat >= 1;
    SubsetScratch subsets{s_table, s_table_totals, s_best_flags};
    NodeState node_state;
    node_state.class_totals = s_totals;

    const int32_t chunk = (n + workers - 1) / workers;
    for (int32_t k = 0; k < s_node_count && k < 2 * M; ++k) {
        if (ns[k] != kStatusWaiting) continue;

        // The node's samples, in index order: each worker counts its own
        // stretch of samples, thread 0 turns the counts into offsets.
        const int32_t lo = thread_rank() < workers ? thread_rank() * chunk : n;
        const int32_t hi = lo + chunk < n ? lo + chunk : n;
        int32_t mine = 0;
        for (int32_t i = lo; i < hi; ++i)
            if (t.sample_node[i] == k) ++mine;
        if (thread_rank() < workers) s_chunk[thread_rank()] = mine;
        __syncthreads();
        if (thread_rank() == 0) {
            int32_t total = 0;
            for (int32_t w = 0; w < workers; ++w) {
                const int32_t c = s_chunk[w];
                s_chunk[w] = total;
                total += c;
            }
            s_count = total;
        }
        __syncthreads();
        if (thread_rank() < workers) {
            int32_t pos = s_chunk[thread_rank()];
            for (int32_t i = lo; i < hi; ++i)
                if (t.sample_node[i] == k) t.list[pos++] = i;
        }
        __syncthreads();
        const int32_t count = s_count;

        if (thread_rank() == 0) s_search = open_node(t, count, ns, nc, k, node_state) ? 1 : 0;
        __syncthreads();
        if (s_search == 0) continue;

        RunningBest best;
        best.score = regression ? kRegressionStart : kClassificationStart;
        uint32_t draw = growtree::candidate_seed(t, k);
        for (int32_t j = 0; j < mtry; ++j) {
            int32_t f = 0;
            if (j < kMaxCandidates) {
                draw ^= draw << 13;
                draw ^= draw >> 17;
                draw ^= draw << 5;
                f = static_cast<int32_t>(draw % static_cast<uint32_t>(m));
            } else {
                f = j % m;
            }
            const int32_t ncat = cuda::category_count(cat, f, m);
            if (ncat > 2) {
                // Only splits the walk can follow: a go-left row per node.
                if (!categories_routable) continue;
                if (!regression && ncat <= kMaxCategories && ncat <= maxcat) {
                    if (thread_rank() == 0) growtree::subset_search(t, subsets, count, k, f, j, ncat, best);
                } else {
                    const int32_t routable = ncat < maxcat ? ncat : maxcat;
                    const SampleKey key{&t, f, routable};
                    growtree::order_node_samples(t, key, count, k, false);
                    if (thread_rank() == 0)
                        growtree::exact_scan(t, key, count, s_totals, node_state.sum,
                                             node_state.sum2, node_state.weight, best);
                    __syncthreads();
                }
                continue;
            }
            if (binned) {
                const int32_t nb = bins_used[f];
                const bool storage = regression || hist.classes != nullptr;
                if (nb >= 2 && nb <= kHistBins && storage) {
                    histogram_search(t, hist, count, f, nb, bin_codes, bin_edges,
                                     edge_stride_bins, &xs[k], best);
                    continue;
                }
            }
            const SampleKey key{&t, f, 0};
            growtree::order_node_samples(t, key, count, k, presorted_index != nullptr);
            if (thread_rank() == 0) {
                const RunningBest before = best;
                growtree::exact_scan(t, key, count, s_totals, node_state.sum, node_state.sum2,
                                     node_state.weight, best);
                if (best.var != before.var || best.score != before.score) xs[k] = best.split;
            }
            __syncthreads();
        }

        if (thread_rank() == 0) {
            s_split = 0;
            bool split = regression ? !(node_state.crit0 - best.score < 1e-6f)
                                    : !(best.score < -1.0f);
            const int32_t c0 = s_node_count;
            if (split && c0 + 2 > M) split = false;
            if (split) {
                ns[k] = kStatusInternal;
                bv[k] = best.var;
                if (best.kind == SplitKind::Numeric) {
                    xs[k] = best.split;
                } else {
                    xs[k] = 0.0f;
                    int32_t* row = catgoleft + (node_base + k) * static_cast<size_t>(maxcat);
                    const int32_t ncat = cuda::category_count(cat, best.var, m);
                    for (int32_t v = 0; v < maxcat; ++v) {
                        int32_t left = 0;
                        if (best.kind == SplitKind::Subset)
                            left = v < kMaxCategories && v < ncat ? s_best_flags[v] : 0;
                        else
                            left = v < ncat && v <= best.code_threshold ? 1 : 0;
                        row[v] = left;
                    }
                }
                tm[2 * k] = c0;
                tm[2 * k + 1] = c0 + 1;
                ns[c0] = kStatusWaiting;
                ns[c0 + 1] = kStatusWaiting;
                s_node_count = c0 + 2;
                tree_node_counts[b] = c0 + 2;
                s_split = 1;
                s_var = best.var;
                s_value = xs[k];
                s_left = c0;
                s_right = c0 + 1;
            } else {
                ns[k] = kStatusTerminal;
                nc[k] = regression ? 0 : node_state.majority;
            }
        }
        __syncthreads();

        if (s_split != 0) {
            const int32_t v = s_var;
            const int32_t ncat = cuda::category_count(cat, v, m);
            const int32_t* row = categories_routable
                                     ? catgoleft + (node_base + k) * static_cast<size_t>(maxcat)
                                     : nullptr;
            for (int32_t r = thread_rank(); r < count; r += threads) {
                const int32_t i = t.list[r];
                const int32_t side =
                    cuda::split_side(x[static_cast<size_t>(i) * m + v], ncat, s_value, row, maxcat);
                t.sample_node[i] = side == 0 ? s_left : s_right;
            }
        }
        __syncthreads();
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
