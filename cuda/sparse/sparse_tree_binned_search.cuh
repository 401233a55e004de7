// The CSR tree kernel's histogram searches (included by its unit only):
// a candidate's histogram over the node's samples and the cuts between its
// bins, and the searches of small nodes that score every candidate at once
// straight from their samples, with the histogram's sums. A cut's value
// here is the upper edge of the bin below it, which decides the sides; the
// partition then stores the midpoint between the sides' members instead.
#pragma once

#include <cstdint>

#include "cuda/sparse/sparse_tree_block.cuh"

namespace rf {
namespace cuda {
namespace {

// Bin of sample s for feature f.
__device__ inline int32_t bin_of(const TreeBlock& t, int32_t s, int32_t f, int32_t nb) {
    const int32_t pos = csr_position(t.in->matrix, s, f);
    int32_t code = pos >= 0 ? static_cast<int32_t>(t.bins->bins[pos]) : t.bins->zero_bins[f];
    return code >= nb ? nb - 1 : code;
}

// A regression histogram holds (weighted target, weight) per bin, the
// targets measured from the node's mean (`reference`).
// Adds the node's samples [lo, hi), in order, into hist; code(i) is sample
// i's bin.
template <typename Code>
__device__ inline void fill_regression_histogram(const TreeBlock& t, const int32_t* list,
                                                 int32_t lo, int32_t hi, float reference,
                                                 const Code& code, float* hist) {
    for (int32_t i = lo; i < hi; ++i) {
        const int32_t s = list[i];
        const float w = t.win[s];
        const int32_t b = code(i);
        hist[2 * b] += w * target_of(*t.in, reference, s);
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

// Where a regression search of `groups` sample groups stages its m
// samples' bins: in the team's histogram memory, after the groups'
// histograms and their sum, where they fit; else, for a node the team
// searches alone, in the node's range of the partition buffer, which is
// free until the node is partitioned (the blocks of a group would share
// it). Null: each group finds its own bins.
__device__ inline uint8_t* regression_staging(const TreeBlock& t, const int32_t* list, int32_t m,
                                              int32_t groups, int32_t nb, bool node_alone) {
    const int64_t used = (static_cast<int64_t>(groups) + 1) * 2 * nb;
    const int64_t held = (static_cast<int64_t>(t.threads) + 1) * 2 * t.bins->n_bins;
    if (4 * used + m <= 4 * held) return reinterpret_cast<uint8_t*>(t.group_hist + used);
    if (node_alone) return reinterpret_cast<uint8_t*>(t.order_tmp + (list - t.order));
    return nullptr;
}

// Histogram search of feature f over the node's m samples by the whole
// block. Cuts run over the feature's used bins only: a cut above the last
// one would put its NaN values left, where routing never sends them.
// node_alone: no other team searches the node's candidates. Regression
// targets are measured from `reference`, the node's mean.
__device__ void search_binned(const TreeBlock& t, TeamShared& sh, const int32_t* list, int32_t m,
                              int32_t f, float reference, SplitSlot& best,
                              bool node_alone = true) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    int32_t nb = bins.bins_per_feature[f];
    if (nb > bins.n_bins) nb = bins.n_bins;
    if (nb < 2 || (!t.regression && t.nclass < 1)) return;
    const float* edges = bins.edges + static_cast<int64_t>(f) * (bins.n_bins + 1);
    const float min_size = static_cast<float>(in.min_node_size);
    if (t.regression) {
        // Groups of samples fill their own histograms, summed in group order.
        // With fewer groups than threads the team clears the histograms and
        // finds the samples' bins (a search in each sample's row) first, so
        // that a group's thread only adds, in sample order; with a group for
        // every thread the groups find their own bins. The same bins either
        // way, so the same sums.
        int32_t groups = m / kSamplesPerRegressionHistogram;
        groups = groups < 1 ? 1 : (groups > t.threads ? t.threads : groups);
        float* sum = t.group_hist + static_cast<int64_t>(groups) * 2 * nb;
        uint8_t* codes =
            groups < t.threads ? regression_staging(t, list, m, groups, nb, node_alone) : nullptr;
        for (int32_t e = t.tid; e < groups * 2 * nb; e += t.threads) t.group_hist[e] = 0.0f;
        for (int32_t i = t.tid; i < m && codes != nullptr; i += t.threads)
            codes[i] = static_cast<uint8_t>(bin_of(t, list[i], f, nb));
        t.sync();
        if (t.tid < groups) {
            const Share mine = share_of(m, t.tid, groups);
            fill_regression_histogram(
                t, list, mine.lo, mine.hi, reference,
                [&](int32_t i) {
                    return codes != nullptr ? static_cast<int32_t>(codes[i])
                                            : bin_of(t, list[i], f, nb);
                },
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
    // histogram in any order, and a cut's left weights are the same
    // integers however the bins are shared among the threads.
    const int32_t nclass = t.nclass;
    int32_t* hist = t.class_hist;
    for (int32_t e = t.tid; e < nb * nclass; e += t.threads) hist[e] = 0;
    t.sync();
    for (int32_t i = t.tid; i < m; i += t.threads) {
        const int32_t s = list[i];
        const int32_t c = in.labels[s];
        if (c < 0 || c >= nclass) continue;
        atomicAdd(&hist[bin_of(t, s, f, nb) * nclass + c], static_cast<int32_t>(t.win[s]));
    }
    t.sync();
    // Each thread's class weights over its share of the bins, then per
    // class (a thread each) their prefix in thread order; row `holders`
    // gets the node's totals.
    int32_t* prefix = hist + static_cast<int64_t>(bins.n_bins) * nclass;
    const Share bins_mine = share_of(nb, t.tid, t.threads);
    const int32_t holders = holders_of(nb, t.threads);
    for (int32_t c = 0; c < nclass && t.tid < holders; ++c) {
        int32_t weight = 0;
        for (int32_t b = bins_mine.lo; b < bins_mine.hi; ++b) weight += hist[b * nclass + c];
        prefix[t.tid * nclass + c] = weight;
    }
    t.sync();
    for (int32_t c = t.tid; c < nclass; c += t.threads) {
        int32_t running = 0;
        for (int32_t r = 0; r <= holders; ++r) {
            const int32_t weight = r < holders ? prefix[r * nclass + c] : 0;
            prefix[r * nclass + c] = running;
            running += weight;
        }
    }
    t.sync();
    int32_t left[kGpuMaxClasses];
    const int32_t* total = prefix + holders * nclass;
    for (int32_t c = 0; c < nclass && t.tid < holders; ++c) left[c] = prefix[t.tid * nclass + c];
    for (int32_t b = bins_mine.lo; b < bins_mine.hi && b + 1 < nb; ++b) {
        for (int32_t c = 0; c < nclass; ++c) left[c] += hist[b * nclass + c];
        const GiniSides g = gini_sides(left, total, nclass);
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
                                     float reference, SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    const JoinedSums js = joined_sums(t, candidates);
    auto bins_of = [&](int32_t j) { return searched_bins(bins, features[j]); };
    for (int32_t e = t.tid; e < candidates * js.stride; e += t.threads) js.hist[e] = 0.0f;
    stage_codes(t, list, m, features, candidates, js.codes);
    t.sync();
    if (t.tid < candidates && bins_of(t.tid) >= 2) {
        const uint8_t* codes = js.codes + static_cast<int64_t>(t.tid) * m;
        fill_regression_histogram(t, list, 0, m, reference, [&](int32_t i) { return codes[i]; },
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
    const int64_t cells = static_cast<int64_t>(t.bins->n_bins) * (t.nclass > 0 ? t.nclass : 1);
    return !t.regression && t.bins->use_bins && t.nclass >= 1 && m >= 2 && m <= kDirectClassRows &&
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
    const int32_t nclass = t.nclass;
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
    int32_t total[kGpuMaxClasses];
    for (int32_t c = 0; c < nclass; ++c) total[c] = 0;
    for (int32_t e = 0; e < m; ++e)
        if (st.cls[e] >= 0 && st.cls[e] < nclass) total[st.cls[e]] += st.weight[e];
    const float min_size = static_cast<float>(in.min_node_size);
    for (int32_t p = t.tid; p < candidates * m; p += t.threads) {
        const int32_t j = p / m;
        const int32_t q = p - j * m;
        const int32_t nb = bins_of(j);
        const uint8_t* column = st.codes + static_cast<int64_t>(j) * m;
        const int32_t bin = column[q];
        if (nb < 2 || bin + 1 >= nb) continue;
        int32_t left[kGpuMaxClasses];
        for (int32_t c = 0; c < nclass; ++c) left[c] = 0;
        bool first = true;
        for (int32_t e = 0; e < m && first; ++e) {
            const int32_t other = column[e];
            if (other > bin) continue;
            if (other == bin && e < q) first = false;
            const int32_t c = st.cls[e];
            if (c >= 0 && c < nclass) left[c] += st.weight[e];
        }
        if (!first) continue;
        const GiniSides g = gini_sides(left, total, nclass);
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
                                                int32_t candidates, float reference,
                                                SplitSlot& best) {
    const SparseGrowInputs& in = *t.in;
    const SparseBinsView& bins = *t.bins;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(t.group_hist + 2 * m);
    const DirectRegressionStage st{t.group_hist, t.group_hist + m, bytes,
                                   bytes + static_cast<int64_t>(candidates) * m};
    for (int32_t q = t.tid; q < m; q += t.threads) {
        const int32_t s = list[q];
        const float w = t.win[s];
        st.w[q] = w;
        st.wy[q] = w * target_of(in, reference, s);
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

}  // namespace
}  // namespace cuda
}  // namespace rf
