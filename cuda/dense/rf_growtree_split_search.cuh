// Split searches of the device tree grower (included by its unit only): the
// histogram search over a feature's bins, the exact search over a node's
// samples ordered by value, the same scan over category codes for
// categorical features that the subset search does not tabulate, and the
// subset search of categorical classification features.
//
// Every thread of the team growing the node calls every search. The work is
// spread over the team's threads and their candidates meet in a team
// reduction that keeps the best score, ties going to the first candidate in
// scan order, so every thread ends with the same running best, the one a
// single thread scanning in order would have found. Sums go through the
// fixed-order steps of rf_growtree_block.cuh.
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"
#include "cuda/common/value_order.cuh"
#include "cuda/dense/rf_growtree_block.cuh"
#include "gpu_limits.hpp"
#include "split_value.hpp"

namespace rf {
namespace growtree {

constexpr int32_t kMaxCategories = 32;
constexpr int32_t kHistBins = 256;
constexpr float kClassificationStart = -2.0f;
constexpr float kRegressionStart = 1e20f;

enum class SplitKind : int32_t {
    Numeric = 0,        // value <= split goes left
    Subset = 1,         // categories flagged in the block's subset row go left
    CodeThreshold = 2,  // categories up to code_threshold go left
};

struct RunningBest {
    float score = 0.0f;
    int32_t var = 0;
    float split = 0.0f;
    SplitKind kind = SplitKind::Numeric;
    int32_t code_threshold = -1;
    uint32_t subset = 0u;  // go-left bits of a Subset split's categories
};

// The block's tree: sizes, inputs and the tree's rows of the work arrays.
struct TreeView {
    int32_t n = 0;
    int32_t m = 0;
    int32_t maxnode = 0;
    int32_t nclass = 0;
    int32_t minndsize = 0;
    int32_t maxcat = 0;
    int32_t ncsplit = 0;
    int32_t ncmax = 0;
    int32_t block = 0;  // b: slot of the tree's node arrays
    int32_t tree = 0;   // index of the tree in the forest
    uint32_t forest_seed = 0;  // the fit's iseed
    bool regression = false;
    const float* x = nullptr;
    const int32_t* labels = nullptr;
    const float* win = nullptr;  // the tree's row (null: weight 1)
    const float* y = nullptr;
    float y_reference = 0.0f;  // the fit's reference: where a node's mean is found from
    const int32_t* cat = nullptr;
    const int32_t* category_codes = nullptr;
    const int32_t* presorted = nullptr;
    int32_t* sample_node = nullptr;  // the tree's row
    int32_t* list = nullptr;         // the node's samples, index order
    int32_t* ordered = nullptr;      // search scratch: each node uses its own range
};

// Shared scratch of the subset search.
struct SubsetScratch {
    float* table = nullptr;   // kMaxCategories x kGpuMaxClasses, entry v*nclass + c
    float* totals = nullptr;  // kGpuMaxClasses
    int32_t* present = nullptr;     // kMaxCategories: category v has weight
    uint32_t* best_subset = nullptr;  // go-left bits of the best subset
};

// Totals of the node being split, the same in every thread.
struct NodeTotals {
    const float* classes = nullptr;  // kGpuMaxClasses
    float weight = 0.0f;
    // Regression: the node's mean, which its sums and searches measure y
    // from (target_of), and its sums of w*y and y*(w*y) about it.
    float reference = 0.0f;
    float sum = 0.0f;
    float sum2 = 0.0f;
    // Fixed-point scales of the node's weights, w*y and w*y*y.
    int32_t weight_scale = 0;
    int32_t sum_scale = 0;
    int32_t sum2_scale = 0;
};

// The node's samples and its search scratch.
struct NodeWork {
    const int32_t* rows = nullptr;  // the node's samples, index order
    int32_t count = 0;
    int32_t* ordered = nullptr;     // count entries: samples ordered for a scan
    // histogram_cells cells: a block's kHistBins x max(nclass, 3), a warp's share
    unsigned long long* histogram = nullptr;
    int32_t histogram_cells = 0;
    unsigned long long* bin_runs = nullptr;   // kHistBins / kBinChunk x kGpuMaxClasses cells
};

// Mixes the forest's seed with a node's coordinates, so that two fits with
// different seeds try different candidates while a tree's draws still
// follow its index in the forest, not its batch. The finaliser spreads
// neighbouring seeds apart; a zero state would stall the xorshift draws.
__device__ inline uint32_t mix_seed(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h != 0u ? h : 0x9e3779b9u;
}

// Start of the xorshift draws of node k's candidate features.
__device__ inline uint32_t candidate_seed(const TreeView& t, int32_t node) {
    return mix_seed(static_cast<uint32_t>(node) * 2246822519u +
                    static_cast<uint32_t>(t.tree) * 2654435761u + t.forest_seed * 3266489917u +
                    12345u);
}

// The node's next candidate feature; draw carries the node's draws from one
// candidate to the next. Every candidate is drawn, however many mtry asks
// for, so that no feature is favoured.
__device__ inline int32_t candidate_feature(const TreeView& t, uint32_t* draw) {
    *draw ^= *draw << 13;
    *draw ^= *draw >> 17;
    *draw ^= *draw << 5;
    return static_cast<int32_t>(*draw % static_cast<uint32_t>(t.m));
}

// Seed of the random category subsets of node k's candidate j.
__device__ inline unsigned long long subset_seed(const TreeView& t, int32_t node, int32_t j) {
    const unsigned long long base = static_cast<unsigned long long>(
        static_cast<long long>(node) * 1000033LL + static_cast<long long>(t.tree) * 1000003LL +
        static_cast<long long>(j) * 1000037LL);
    return base + static_cast<unsigned long long>(t.forest_seed) * 0x9e3779b97f4a7c15ull;
}

__device__ inline float weight_of(const TreeView& t, int32_t i) {
    return t.win != nullptr ? t.win[i] : 1.0f;
}

// Regression target of sample i less the fit's reference, from which a
// node's mean is found.
__device__ inline float fit_target_of(const TreeView& t, int32_t i) {
    return t.y[i] - t.y_reference;
}

// Regression target of sample i less its node's mean: the float sums of
// w*y and w*y*y that every split rule of the node reads then hold its rows'
// spread, not their distance from the fit's mean (s2/W - (s/W)^2 of rows
// 1e4 from the reference keeps nothing of a spread of 1). Node values are
// found on the host, in the user's units.
__device__ inline float target_of(const TreeView& t, const NodeTotals& node, int32_t i) {
    return t.y[i] - node.reference;
}

// Category of sample i in feature f: the code matrix when one is given, else
// the value's category under the descent rule.
__device__ inline int32_t sample_category(const TreeView& t, int32_t i, int32_t f) {
    if (t.category_codes != nullptr)
        return t.category_codes[static_cast<size_t>(i) * t.m + f];
    return category_of(t.x[static_cast<size_t>(i) * t.m + f]);
}

// Ordering key of a sample: its value, or, for a category-threshold search,
// its category with every category the walk cannot send left (out of range
// or beyond the go-left table) placed after all others.
struct SampleKey {
    const TreeView* t;
    int32_t f;
    int32_t categories;  // > 0: order by category, this many valid

    __device__ float operator()(int32_t i) const {
        if (categories <= 0) return t->x[static_cast<size_t>(i) * t->m + f];
        const int32_t c = sample_category(*t, i, f);
        return static_cast<float>(c >= 0 && c < categories ? c : categories);
    }
};

// Strict order by key, NaN after every number, then by sample index.
__device__ inline bool key_before(float ka, int32_t ia, float kb, int32_t ib) {
    return cuda::value_then_sample_before(ka, ia, kb, ib);
}

// Order of two samples by their keys (value or category), NaN last, then by
// index.
struct KeyOrder {
    SampleKey key;
    __device__ bool operator()(int32_t a, int32_t b) const {
        return key_before(key(a), a, key(b), b);
    }
};

// Order of two samples by their rank in the feature's presorted column
// (value order, NaN last, ties by index).
struct RankOrder {
    const int32_t* rank;  // the feature's column of ranks
    __device__ bool operator()(int32_t a, int32_t b) const { return rank[a] < rank[b]; }
};

// Fills w.ordered with the node's samples in the given order.
template <typename Before>
__device__ inline void order_node_samples(const Team& team, const NodeWork& w,
                                          const Before& before) {
    for (int32_t r = team.rank; r < w.count; r += team.size) w.ordered[r] = w.rows[r];
    team.sync();
    team_sort(team, w.ordered, w.count, before);
}

// A thread's column of cells: entry c at first[c * stride].
struct StridedCells {
    float* first = nullptr;
    int32_t stride = 0;
    __device__ float& operator[](int32_t c) const { return first[c * stride]; }
};

// Exact scan of the ordered samples. Every boundary between two different
// keys is a candidate; a numeric split lies at the keys' midpoint
// (split_midpoint: never below the left key nor up to the right one). Each
// thread scans one stretch of boundaries from the sums of the stretches
// before it; ties between features go to the lower feature number.
__device__ inline void exact_scan(const Team& team, const TreeView& t, const SampleKey& key,
                                  const NodeWork& w, const NodeTotals& node,
                                  RunningBest& best) {
    const int32_t count = w.count;
    const int32_t f = key.f;
    const float min_size = static_cast<float>(t.minndsize);
    const int32_t boundaries = count > 1 ? count - 1 : 0;
    const int32_t stretch = (boundaries + team.size - 1) / team.size;
    const int32_t lo = team.rank * stretch < boundaries ? team.rank * stretch : boundaries;
    const int32_t hi = lo + stretch < boundaries ? lo + stretch : boundaries;
    const int32_t span = active_span(team, boundaries);
    float found = 0.0f;
    int32_t at = -1;
    auto consider = [&](float score, int32_t r) {
        if (score != score) return;
        if (beats(score, r, found, at, t.regression)) {
            found = score;
            at = r;
        }
    };
    if (!t.regression) {
        const int32_t held = t.nclass < kGpuMaxClasses ? t.nclass : kGpuMaxClasses;
        // Each thread's running class sums: held x team floats a side, in
        // the node's histogram cells (kHistBins cells a class, a warp its
        // eighth: room for both sides). Class-indexed arrays of a thread's
        // own would take the kernel's stack.
        float* cells = reinterpret_cast<float*>(w.histogram);
        const StridedCells left{cells + team.rank, team.size};
        const StridedCells right{cells + held * team.size + team.rank, team.size};
        for (int32_t c = 0; c < held; ++c) left[c] = 0.0f;
        for (int32_t r = lo; r < hi; ++r) {
            const int32_t i = w.ordered[r];
            const int32_t c = t.labels[i];
            if (c >= 0 && c < held) left[c] += weight_of(t, i);
        }
        float Ln = 0.0f, Rn = 0.0f, Lw = 0.0f, Rw = 0.0f;
        for (int32_t c = 0; c < held; ++c) {
            float total = 0.0f;
            left[c] = team_exclusive_scan(team, left[c], &total, span);
            right[c] = node.classes[c] - left[c];
            Ln += left[c] * left[c];
            Rn += right[c] * right[c];
            Lw += left[c];
            Rw += right[c];
        }
        for (int32_t r = lo; r < hi; ++r) {
            const int32_t i = w.ordered[r];
            const float a = key(i);
            const float b = key(w.ordered[r + 1]);
            const int32_t c = t.labels[i];
            if (c >= 0 && c < held) {
                const float wi = weight_of(t, i);
                Ln += wi * (2.0f * left[c] + wi);
                Rn += wi * (wi - 2.0f * right[c]);
                Lw += wi;
                Rw -= wi;
                left[c] += wi;
                right[c] -= wi;
            }
            // Equal keys share a side; a NaN (ordered last) always goes right.
            if (!(a < b)) continue;
            if (Lw < min_size || Rw < min_size) continue;
            consider(Ln / Lw + Rn / Rw, r);
        }
    } else {
        float Ls = 0.0f, Ls2 = 0.0f, Lw = 0.0f;
        for (int32_t r = lo; r < hi; ++r) {
            const int32_t i = w.ordered[r];
            const float wi = weight_of(t, i);
            const float yi = target_of(t, node, i);
            Ls += wi * yi;
            Ls2 += yi * (wi * yi);
            Lw += wi;
        }
        float total = 0.0f;
        Ls = team_exclusive_scan(team, Ls, &total, span);
        Ls2 = team_exclusive_scan(team, Ls2, &total, span);
        Lw = team_exclusive_scan(team, Lw, &total, span);
        float Rs = node.sum - Ls, Rs2 = node.sum2 - Ls2, Rw = node.weight - Lw;
        for (int32_t r = lo; r < hi; ++r) {
            const int32_t i = w.ordered[r];
            const float a = key(i);
            const float b = key(w.ordered[r + 1]);
            const float wi = weight_of(t, i);
            const float yi = target_of(t, node, i);
            Ls += wi * yi;
            Ls2 += yi * (wi * yi);
            Lw += wi;
            Rs -= wi * yi;
            Rs2 -= yi * (wi * yi);
            Rw -= wi;
            if (!(a < b)) continue;
            if (Lw <= 1e-8f || Rw <= 1e-8f) continue;
            float varL = Ls2 / Lw - (Ls / Lw) * (Ls / Lw);
            float varR = Rs2 / Rw - (Rs / Rw) * (Rs / Rw);
            if (varL < 0.0f) varL = 0.0f;
            if (varR < 0.0f) varR = 0.0f;
            const float score = (Lw * varL + Rw * varR) / (Lw + Rw);
            if (!(Lw >= min_size) || !(Rw >= min_size)) continue;
            consider(score, r);
        }
    }
    team_best(team, &found, &at, t.regression, span);
    if (at >= 0) {
        const bool better = t.regression ? found < best.score : found > best.score;
        if (better || (found == best.score && f < best.var)) {
            const float a = key(w.ordered[at]);
            const float b = key(w.ordered[at + 1]);
            best.score = found;
            best.var = f;
            if (key.categories > 0) {
                best.kind = SplitKind::CodeThreshold;
                best.code_threshold = static_cast<int32_t>(a);
                best.split = 0.0f;
            } else {
                best.kind = SplitKind::Numeric;
                best.split = split_midpoint(a, b);
            }
        }
    }
    // The list is not rebuilt for the next candidate while a thread reads it.
    team.sync();
}

// Bin code of sample i in feature f (codes are feature-major).
__device__ inline int32_t column_code(const uint8_t* codes, int32_t n, int32_t f, int32_t i) {
    return codes[static_cast<size_t>(f) * n + i];
}

// Score of threshold b of a histogram search from the cells of bins up to
// b (below(c)) and of all bins (all(c)); false when a side is too light or
// the score is not a number. The cells are read one at a time, so that no
// thread holds a row of them.
template <typename Below, typename All>
__device__ inline bool threshold_score(const TreeView& t, const NodeTotals& node,
                                       const Below& below, const All& all, float* score) {
    float found = 0.0f;
    bool valid = false;
    if (!t.regression) {
        const int32_t held = t.nclass < kGpuMaxClasses ? t.nclass : kGpuMaxClasses;
        float Ln = 0.0f, Rn = 0.0f, Lw = 0.0f, Rw = 0.0f;
        for (int32_t c = 0; c < held; ++c) {
            const unsigned long long left = below(c);
            const float L = from_fixed(left, node.weight_scale);
            const float R = from_fixed(all(c) - left, node.weight_scale);
            Ln += L * L;
            Rn += R * R;
            Lw += L;
            Rw += R;
        }
        if (!(Lw < 1.0f || Rw < 1.0f || Lw <= 1e-5f || Rw <= 1e-5f)) {
            found = Ln / Lw + Rn / Rw;
            valid = true;
        }
    } else {
        const unsigned long long b0 = below(0), b1 = below(1), b2 = below(2);
        const float L = from_fixed(b0, node.sum_scale);
        const float L2 = from_fixed(b1, node.sum2_scale);
        const float Lw = from_fixed(b2, node.weight_scale);
        const float R = from_fixed(all(0) - b0, node.sum_scale);
        const float R2 = from_fixed(all(1) - b1, node.sum2_scale);
        const float Rw = from_fixed(all(2) - b2, node.weight_scale);
        if (!(Lw < 1.0f || Rw < 1.0f)) {
            const float varL = L2 / Lw - (L / Lw) * (L / Lw);
            const float varR = R2 / Rw - (R / Rw) * (R / Rw);
            found = (Lw * varL + Rw * varR) / (Lw + Rw);
            valid = true;
        }
    }
    *score = found;
    return valid && found == found;
}

// Bins per run of the histogram search's two-step prefix.
constexpr int32_t kBinChunk = 16;

// A node with at most this many samples skips the histogram: its thresholds
// are scored straight from its samples' bins.
constexpr int32_t kDirectSearchRows = 256;
// direct_bin_search packs a row's bin and its rank in the node into the
// two bytes of a sort key.
static_assert(kDirectSearchRows <= 256 && kHistBins <= 256, "bin and row in 16-bit keys");

// Binned numeric candidates of a node searched together: feature and bin
// count of each, in candidate order.
struct CandidateList {
    const int32_t* features = nullptr;
    const int32_t* bins = nullptr;
    int32_t count = 0;
};

// A team's list of up to kMost binned candidates, in its shared memory (a
// node's candidates are searched in groups of at most kMost).
struct BinnedCandidates {
    static constexpr int32_t kMost = 32;
    int32_t features[kMost];
    int32_t bins[kMost];
    int32_t count;

    __device__ CandidateList list() const { return CandidateList{features, bins, count}; }
};

// The team's best threshold (score at position candidate * kHistBins +
// bin, or at < 0 for none) taken into the running best when it beats it.
// Answers whether it did. Its value is the bin's upper edge, which sends
// the node's rows to the same sides as their bins do; the partition of a
// node that splits replaces it with the midpoint of the two sides' rows
// (partition_rows).
__device__ inline bool take_threshold(const TreeView& t, const CandidateList& cand,
                                      float score, int32_t at, const float* edges,
                                      int32_t stride, RunningBest& best) {
    if (at < 0) return false;
    const bool better = t.regression ? score < best.score : score > best.score;
    if (!better) return false;
    const int32_t f = cand.features[at / kHistBins];
    best.score = score;
    best.var = f;
    best.split = edges[static_cast<size_t>(f) * (stride + 1) + at % kHistBins + 1];
    best.kind = SplitKind::Numeric;
    return true;
}

// Fixed-point values direct_bin_search stages per row: w*y, y*y*w and w
// for regression, the weight for weighted classification (an unweighted
// row's is the same for all).
__device__ inline int32_t direct_values_per_row(const TreeView& t) {
    return t.regression ? 3 : (t.win != nullptr ? 1 : 0);
}

// Keys a thread of direct_bin_search may read to sort by rank: each of its
// keys' places is counted over its whole run, in one barrier rather than
// the network's log^2 stages. Up to this bound a thread reads about as
// many keys as its scan of a run reads rows.
constexpr int32_t kRankSortReads = 256;

// Bytes direct_bin_search stages in the histogram's cells for a node of
// `count` samples: the rows' values, a 16-bit sort key per (candidate, row)
// (key_copies of them) and, for classification, a byte per row for its
// class.
__device__ inline int64_t direct_staging_bytes(const TreeView& t, int32_t count,
                                               int32_t candidates, int32_t key_copies) {
    const int64_t rows = count;
    return 8 * rows * direct_values_per_row(t) + 2 * rows * candidates * key_copies +
           (t.regression ? 0 : rows);
}

// Whether direct_bin_search sorts a node's keys by rank: few keys a thread
// and room for their sorted copy.
__device__ inline bool direct_sorts_by_rank(const Team& team, const TreeView& t,
                                            const NodeWork& w, int32_t candidates) {
    const int32_t per_thread = (candidates * w.count + team.size - 1) / team.size;
    return per_thread * w.count <= kRankSortReads && w.count <= kDirectSearchRows &&
           direct_staging_bytes(t, w.count, candidates, 2) <=
               8 * static_cast<int64_t>(w.histogram_cells);
}

// Candidates, at most `group`, whose direct_bin_search a node of w.count
// samples stages at once in the histogram's cells: 0 when not even one.
__device__ inline int32_t direct_search_group(const TreeView& t, const NodeWork& w,
                                              int32_t group) {
    if (w.count > kDirectSearchRows) return 0;
    if (w.count < 1) return group;
    const int64_t room = 8 * static_cast<int64_t>(w.histogram_cells) -
                         direct_staging_bytes(t, w.count, 0, 1);
    const int64_t most = room / (2 * static_cast<int64_t>(w.count));
    return most < group ? static_cast<int32_t>(most > 0 ? most : 0) : group;
}

// Whether direct_bin_search can stage the candidates of a node of w.count
// samples in the histogram's cells.
__device__ inline bool direct_search_fits(const TreeView& t, const NodeWork& w,
                                          int32_t candidates) {
    return direct_search_group(t, w, candidates) >= candidates;
}

// A thread of direct_bin_search scores at least this many sorted positions
// of a candidate: a stretch costs its rows twice (its sums, then its scan)
// and the running totals one step a stretch, so shorter stretches would
// lengthen the totals' chain more than they shorten the scans.
constexpr int32_t kDirectStretch = 16;

// Class byte of a row that is not counted (label out of range).
constexpr uint8_t kUncounted = 0xff;

// A node's rows as direct_bin_search stages them in the histogram cells.
struct DirectRows {
    const unsigned long long* values = nullptr;  // direct_values_per_row per row
    const uint8_t* classes = nullptr;            // classification: class or kUncounted
    unsigned long long unit = 0ull;              // unweighted classification: weight 1
    bool regression = false;
    bool weighted = false;

    // Adds row q's values into sums (a class's cell, or the three sums).
    __device__ void add(int32_t q, unsigned long long* sums) const {
        if (regression) {
            sums[0] += values[3 * q + 0];
            sums[1] += values[3 * q + 1];
            sums[2] += values[3 * q + 2];
            return;
        }
        const uint8_t c = classes[q];
        if (c != kUncounted) sums[c] += weighted ? values[q] : unit;
    }
};

// Histogram search of a small node's binned candidates without the
// histogram. A threshold whose bin holds none of the node's samples has the
// cells of the occupied bin below it (or none on its left), so the search
// scores only the occupied bins, each from the fixed-point sums of the
// samples at or below it: the same integers, so the same scores, as the
// histogram's prefix. Every candidate's (bin, row) keys are sorted at once
// (by rank when few, else in one network); a threshold's left side is then
// the prefix of its sorted run up to the bin's last row, an integer sum, so
// the order of the rows within a bin does not change it. The threads of a
// candidate take one stretch of its sorted run each, starting from the
// running total of the stretches before it (integer sums in the thread's
// own cells, so no order of theirs changes a bit). Thresholds meet in one
// team reduction ordered by (score, candidate, bin), the order in which
// the candidates' searches one after another would keep them. Answers
// whether the running best changed.
__device__ inline bool direct_bin_search(const Team& team, const TreeView& t, const NodeWork& w,
                                         const NodeTotals& node, const CandidateList& cand,
                                         const uint8_t* codes, const float* edges,
                                         int32_t stride, RunningBest& best) {
    const int32_t held = t.nclass < kGpuMaxClasses ? t.nclass : kGpuMaxClasses;
    const int32_t width = t.regression ? 3 : held;
    const int32_t per_row = direct_values_per_row(t);
    const int32_t count = w.count;
    const int32_t r = team.rank;
    unsigned long long* values = w.histogram;
    uint16_t* keys = reinterpret_cast<uint16_t*>(w.histogram + static_cast<size_t>(count) * per_row);
    const bool by_rank = direct_sorts_by_rank(team, t, w, cand.count);
    const size_t key_count = static_cast<size_t>(cand.count) * count;
    uint16_t* sorted = by_rank ? keys + key_count : keys;
    uint8_t* classes = reinterpret_cast<uint8_t*>(sorted + key_count);
    DirectRows rows;
    rows.values = values;
    rows.classes = classes;
    rows.unit = to_fixed(1.0f, node.weight_scale);
    rows.regression = t.regression;
    rows.weighted = t.win != nullptr;
    for (int32_t q = r; q < count; q += team.size) {
        const int32_t i = w.rows[q];
        const float wi = weight_of(t, i);
        if (t.regression) {
            const float yi = target_of(t, node, i);
            values[3 * q + 0] = to_fixed(wi * yi, node.sum_scale);
            values[3 * q + 1] = to_fixed(yi * yi * wi, node.sum2_scale);
            values[3 * q + 2] = to_fixed(wi, node.weight_scale);
            continue;
        }
        const int32_t c = t.labels[i];
        classes[q] = c >= 0 && c < held ? static_cast<uint8_t>(c) : kUncounted;
        if (rows.weighted) values[q] = to_fixed(wi, node.weight_scale);
    }
    // Key of (candidate j, row q): the row's bin above its rank in the node
    // (bins and rows both fit in a byte), so sorted keys run by bin.
    const int32_t pairs = cand.count * count;
    for (int32_t p = r; p < pairs; p += team.size) {
        const int32_t j = p / count;
        const int32_t q = p - j * count;
        const int32_t nb = cand.bins[j];
        const int32_t code = column_code(codes, t.n, cand.features[j], w.rows[q]);
        const int32_t bin = code < nb ? code : nb - 1;
        keys[p] = static_cast<uint16_t>((bin << 8) | q);
    }
    team.sync();
    if (by_rank)
        team_rank_sort_runs(team, keys, sorted, cand.count, count);
    else
        team_sort_runs(team, keys, cand.count, count);

    // Threads that scan: as many as the sum cells hold a left side for,
    // after the node's sums over all its rows (the right side's start for
    // every threshold: each candidate's run holds the same rows). Each
    // threshold's sums are integers, so how the runs are cut into
    // stretches does not change a score.
    const int32_t held_sides = (team.sum_cells - width) / width;
    const int32_t scanners = held_sides < team.size ? held_sides : team.size;
    const int32_t by_size = scanners / cand.count > 1 ? scanners / cand.count : 1;
    const int32_t by_rows = (count + kDirectStretch - 1) / kDirectStretch;
    const int32_t per_candidate = by_size < by_rows ? by_size : by_rows;
    const int32_t stretch = (count + per_candidate - 1) / per_candidate;
    const int32_t pieces = cand.count * per_candidate;
    unsigned long long* all = team.sums;
    unsigned long long* below = all + width + r * width;
    // Each stretch's scan starts from the sums of its run before it. With
    // one stretch a run a thread may scan several runs, each from zero.
    // Otherwise every piece is one thread's: each sums its stretch into its
    // cells, then one thread per (candidate, value) turns its candidate's
    // stretch sums into running totals in place, the last one being the
    // node's sums.
    const bool stretches = per_candidate > 1;
    if (stretches ? r < pieces : r == 0) {
        for (int32_t c = 0; c < width; ++c) below[c] = 0ull;
        const int32_t j = stretches ? r / per_candidate : 0;
        const int32_t lo = stretches ? (r - j * per_candidate) * stretch : 0;
        const int32_t hi = lo + stretch < count ? lo + stretch : count;
        const uint16_t* run = sorted + static_cast<size_t>(j) * count;
        for (int32_t s = lo; s < hi; ++s) rows.add(run[s] & 0xff, below);
    }
    team.sync();
    if (!stretches) {
        if (r < width) all[r] = all[width + r];
    } else {
        for (int32_t e = r; e < cand.count * width; e += team.size) {
            const int32_t j = e / width;
            const int32_t c = e - j * width;
            unsigned long long* cell = all + width + j * per_candidate * width + c;
            unsigned long long sum = 0ull;
            for (int32_t piece = 0; piece < per_candidate; ++piece, cell += width) {
                const unsigned long long own = *cell;
                *cell = sum;
                sum += own;
            }
            if (j == 0) all[c] = sum;
        }
    }
    team.sync();
    float score = 0.0f;
    int32_t at = -1;
    for (int32_t p = r; p < pieces && r < scanners; p += scanners) {
        const int32_t j = p / per_candidate;
        const int32_t lo = (p - j * per_candidate) * stretch;
        const int32_t hi = lo + stretch < count ? lo + stretch : count;
        if (lo >= count) continue;
        const uint16_t* run = sorted + static_cast<size_t>(j) * count;
        const int32_t nb = cand.bins[j];
        if (!stretches)
            for (int32_t c = 0; c < width; ++c) below[c] = 0ull;
        for (int32_t s = lo; s < hi; ++s) {
            rows.add(run[s] & 0xff, below);
            // A bin is scored at its last row; the feature's last bin
            // leaves the right side empty.
            const int32_t bin = run[s] >> 8;
            if (s + 1 < count && (run[s + 1] >> 8) == bin) continue;
            if (bin + 1 >= nb) continue;
            float found = 0.0f;
            const int32_t position = j * kHistBins + bin;
            if (threshold_score(
                    t, node, [&](int32_t c) { return below[c]; },
                    [&](int32_t c) { return all[c]; }, &found) &&
                beats(found, position, score, at, t.regression)) {
                score = found;
                at = position;
            }
        }
    }
    const int32_t holders = pieces < scanners ? pieces : scanners;
    team_best(team, &score, &at, t.regression, active_span(team, holders));
    return take_threshold(t, cand, score, at, edges, stride, best);
}

// Candidates whose histograms a block team's cells hold at once (each
// kHistBins x width cells; the bin runs hold them too): 1 when only one.
__device__ inline int32_t histograms_at_once(const TreeView& t, const NodeWork& w) {
    const int32_t width = t.regression ? 3 : t.nclass;
    const int32_t scored =
        t.regression ? 3 : (t.nclass < kGpuMaxClasses ? t.nclass : kGpuMaxClasses);
    const int32_t by_cells = w.histogram_cells / (kHistBins * width);
    const int32_t by_runs = kGpuMaxClasses / scored;
    const int32_t most = by_cells < by_runs ? by_cells : by_runs;
    return most > 1 ? most : 1;
}

// Histogram search of binned candidates [first, first + count) (each with
// 2 <= nb <= kHistBins bins) by a block team, their histograms side by
// side: all threads add the node's samples into the fixed-point
// histograms, a prefix over each one's bins gives every threshold's left
// side, and thread b scores threshold b of each. The thresholds meet in
// one team reduction ordered by (score, candidate, bin), the order in which
// the candidates' searches one after another would keep them, so searching
// them together takes the barriers of one. Answers whether the running
// best changed.
__device__ inline bool histogram_search_group(const Team& team, const TreeView& t,
                                              const NodeWork& w, const NodeTotals& node,
                                              const CandidateList& cand, int32_t first,
                                              int32_t count, const uint8_t* codes,
                                              const float* edges, int32_t stride,
                                              RunningBest& best) {
    const int32_t nclass = t.nclass;
    const int32_t width = t.regression ? 3 : nclass;
    const int32_t cells = kHistBins * width;  // one candidate's
    constexpr int32_t kRuns = kHistBins / kBinChunk;
    unsigned long long* h = w.histogram;
    for (int32_t e = team.rank; e < count * cells; e += team.size) h[e] = 0ull;
    team.sync();
    for (int32_t r = team.rank; r < w.count; r += team.size) {
        const int32_t i = w.rows[r];
        const float wi = weight_of(t, i);
        const int32_t c = t.regression ? 0 : t.labels[i];
        if (!t.regression && (c < 0 || c >= nclass)) continue;
        const float yi = t.regression ? target_of(t, node, i) : 0.0f;
        for (int32_t g = 0; g < count; ++g) {
            const int32_t nb = cand.bins[first + g];
            const int32_t code = column_code(codes, t.n, cand.features[first + g], i);
            const int32_t bin = code < nb ? code : nb - 1;
            unsigned long long* own = h + g * cells;
            if (!t.regression) {
                atomicAdd(&own[bin * nclass + c], to_fixed(wi, node.weight_scale));
                continue;
            }
            atomicAdd(&own[bin * 3 + 0], to_fixed(wi * yi, node.sum_scale));
            atomicAdd(&own[bin * 3 + 1], to_fixed(yi * yi * wi, node.sum2_scale));
            atomicAdd(&own[bin * 3 + 2], to_fixed(wi, node.weight_scale));
        }
    }
    team.sync();
    // Left sides as integer sums in two steps: the runs of kBinChunk bins
    // summed and turned into running totals, then each threshold from the
    // runs before its own and its own run's bins up to it.
    const int32_t scored = t.regression ? 3 : (nclass < kGpuMaxClasses ? nclass : kGpuMaxClasses);
    unsigned long long* runs = w.bin_runs;  // (candidate, run, value)
    for (int32_t e = team.rank; e < count * kRuns * scored; e += team.size) {
        const int32_t g = e / (kRuns * scored);
        const int32_t chunk = (e / scored) % kRuns;
        const int32_t c = e % scored;
        const int32_t nb = cand.bins[first + g];
        const int32_t last = (chunk + 1) * kBinChunk < nb ? (chunk + 1) * kBinChunk : nb;
        unsigned long long sum = 0ull;
        for (int32_t bin = chunk * kBinChunk; bin < last; ++bin) sum += h[g * cells + bin * width + c];
        runs[e] = sum;
    }
    team.sync();
    if (team.rank < count * scored) {
        const int32_t g = team.rank / scored;
        const int32_t c = team.rank % scored;
        const int32_t chunks = (cand.bins[first + g] + kBinChunk - 1) / kBinChunk;
        unsigned long long* own = runs + g * kRuns * scored;
        for (int32_t chunk = 1; chunk < chunks; ++chunk)
            own[chunk * scored + c] += own[(chunk - 1) * scored + c];
    }
    team.sync();

    // One threshold of each candidate a thread: only a block team takes
    // this search. An empty bin's threshold has the sums, so the score, of
    // the one below it, which wins the tie: it is not scored.
    const int32_t b = team.rank;
    float score = 0.0f;
    int32_t at = -1;
    int32_t widest = 0;
    for (int32_t g = 0; g < count; ++g) {
        const int32_t nb = cand.bins[first + g];
        widest = nb - 1 > widest ? nb - 1 : widest;
        const unsigned long long* own = h + g * cells;
        const unsigned long long* own_runs = runs + g * kRuns * scored;
        bool occupied = false;
        if (b + 1 < nb)
            for (int32_t c = 0; c < width && !occupied; ++c) occupied = own[b * width + c] != 0ull;
        if (!occupied) continue;
        const int32_t run = b / kBinChunk;
        const int32_t chunks = (nb + kBinChunk - 1) / kBinChunk;
        auto below = [&](int32_t c) {
            unsigned long long left = run > 0 ? own_runs[(run - 1) * scored + c] : 0ull;
            for (int32_t bin = run * kBinChunk; bin <= b; ++bin) left += own[bin * width + c];
            return left;
        };
        auto all = [&](int32_t c) { return own_runs[(chunks - 1) * scored + c]; };
        float found = 0.0f;
        const int32_t position = (first + g) * kHistBins + b;
        if (threshold_score(t, node, below, all, &found) &&
            beats(found, position, score, at, t.regression)) {
            score = found;
            at = position;
        }
    }
    team_best(team, &score, &at, t.regression, active_span(team, widest));
    return take_threshold(t, cand, score, at, edges, stride, best);
}

// Histogram search of a block team's binned candidates, as many at once as
// its cells hold. Answers whether the running best changed.
__device__ inline bool histogram_search_joined(const Team& team, const TreeView& t,
                                               const NodeWork& w, const NodeTotals& node,
                                               const CandidateList& cand,
                                               const uint8_t* codes, const float* edges,
                                               int32_t stride, RunningBest& best) {
    const int32_t group = histograms_at_once(t, w);
    bool changed = false;
    for (int32_t first = 0; first < cand.count; first += group) {
        const int32_t count = cand.count - first < group ? cand.count - first : group;
        changed = histogram_search_group(team, t, w, node, cand, first, count, codes, edges,
                                         stride, best) ||
                  changed;
    }
    return changed;
}

// Histogram search of feature f over its nb bins (2 <= nb <= kHistBins).
// Answers whether the running best changed.
__device__ inline bool histogram_search(const Team& team, const TreeView& t, const NodeWork& w,
                                        const NodeTotals& node, int32_t f, int32_t nb,
                                        const uint8_t* codes, const float* edges,
                                        int32_t stride, RunningBest& best) {
    const CandidateList one{&f, &nb, 1};
    // One candidate's keys take the block a rank sort, one barrier; through
    // the network or the histogram, more barriers than reads.
    if (direct_sorts_by_rank(team, t, w, 1))
        return direct_bin_search(team, t, w, node, one, codes, edges, stride, best);
    return histogram_search_group(team, t, w, node, one, 0, 1, codes, edges, stride, best);
}

// Score of one category subset against the node's class totals; false when
// a side is (nearly) empty.
__device__ inline bool subset_score(const SubsetScratch& s, int32_t nclass, int32_t ncat,
                                    uint32_t flags, float* score) {
    float L = 0.0f, R = 0.0f, Ln = 0.0f, Rn = 0.0f;
    for (int32_t c = 0; c < nclass; ++c) {
        float left = 0.0f;
        for (int32_t v = 0; v < ncat; ++v)
            if ((flags >> v) & 1u) left += s.table[v * nclass + c];
        const float right = s.totals[c] - left;
        L += left;
        R += right;
        Ln += left * left;
        Rn += right * right;
    }
    if (L <= 1e-5f || R <= 1e-5f) return false;
    *score = Ln / L + Rn / R;
    return true;
}

// Go-left flags of the candidate's next random subset: the next run of
// ncat uniforms of its generator, so subset d is the d-th run.
__device__ inline uint32_t next_random_subset(curandStateXORWOW& state, int32_t ncat) {
    uint32_t flags = 0u;
    for (int32_t v = 0; v < ncat; ++v)
        if (curand_uniform(&state) > 0.5f) flags |= 1u << v;
    return flags;
}

// Subset search of categorical classification feature f (ncat categories,
// at most kMaxCategories) for node k, candidate j. Below ncmax categories
// each present category is tried alone on the left, otherwise ncsplit
// random subsets; each thread scores its share of the subsets.
__device__ inline void subset_search(const Team& team, const TreeView& t, const SubsetScratch& s,
                                     const NodeWork& w, const NodeTotals& node, int32_t k,
                                     int32_t f, int32_t j, int32_t ncat, RunningBest& best) {
    const int32_t nclass = t.nclass;
    unsigned long long* h = w.histogram;
    for (int32_t e = team.rank; e < ncat * nclass; e += team.size) h[e] = 0ull;
    team.sync();
    for (int32_t r = team.rank; r < w.count; r += team.size) {
        const int32_t i = w.rows[r];
        const int32_t c = t.labels[i];
        const int32_t v = sample_category(t, i, f);
        if (v < 0 || v >= ncat || c < 0 || c >= nclass) continue;
        atomicAdd(&h[v * nclass + c], to_fixed(weight_of(t, i), node.weight_scale));
    }
    team.sync();
    for (int32_t e = team.rank; e < ncat * nclass; e += team.size)
        s.table[e] = from_fixed(h[e], node.weight_scale);
    if (team.rank < nclass) {
        const int32_t c = team.rank;
        unsigned long long total = 0ull;
        for (int32_t v = 0; v < ncat; ++v) total += h[v * nclass + c];
        s.totals[c] = from_fixed(total, node.weight_scale);
    }
    team.sync();
    if (team.rank < ncat) {
        const int32_t v = team.rank;
        float row = 0.0f;
        for (int32_t c = 0; c < nclass; ++c) row += s.table[v * nclass + c];
        s.present[v] = row > 0.0f ? 1 : 0;
    }
    team.sync();
    int32_t present = 0;
    for (int32_t v = 0; v < ncat; ++v) present += s.present[v];
    if (present < 2) {
        team.sync();
        return;
    }

    const bool one_against_rest = ncat < t.ncmax;
    const int32_t subsets = one_against_rest ? ncat : (t.ncsplit > 0 ? t.ncsplit : 0);
    // Random subsets come from one generator in sequence: rank 0 draws a
    // chunk of them into the histogram cells (free once the table is read)
    // and the team scores it. A skip-ahead per subset would cost each
    // thread far more than the draws.
    unsigned long long* drawn = h;
    const int32_t chunk = one_against_rest ? subsets : (w.histogram_cells > 0 ? w.histogram_cells : 1);
    curandStateXORWOW state{};
    if (!one_against_rest && team.rank == 0) curand_init(subset_seed(t, k, j), 0ull, 0ull, &state);
    float found = 0.0f;
    int32_t at = -1;
    uint32_t own_flags = 0u;
    for (int32_t first = 0; first < subsets; first += chunk) {
        const int32_t count = subsets - first < chunk ? subsets - first : chunk;
        if (!one_against_rest) {
            team.sync();
            if (team.rank == 0)
                for (int32_t e = 0; e < count; ++e) drawn[e] = next_random_subset(state, ncat);
            team.sync();
        }
        for (int32_t d = first + team.rank; d < first + count; d += team.size) {
            if (one_against_rest && s.present[d] == 0) continue;
            const uint32_t flags =
                one_against_rest ? (1u << d) : static_cast<uint32_t>(drawn[d - first]);
            float score = 0.0f;
            if (!subset_score(s, nclass, ncat, flags, &score) || score != score) continue;
            if (beats(score, d, found, at, false)) {
                found = score;
                at = d;
                own_flags = flags;
            }
        }
    }
    const int32_t own_at = at;
    team_best(team, &found, &at, false, team.size);
    if (at < 0 || !(found > best.score)) return;
    best.score = found;
    best.var = f;
    best.kind = SplitKind::Subset;
    best.split = 0.0f;
    if (own_at == at) *s.best_subset = own_flags;
    team.sync();
    best.subset = *s.best_subset;
    // The bits are not rewritten by the next search while a thread reads them.
    team.sync();
}

}  // namespace growtree
}  // namespace rf
