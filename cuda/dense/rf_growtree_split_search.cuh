// Split searches of the device tree grower (included by its unit only): the
// exact search over a node's samples ordered by value, the same scan over
// category codes for categorical features that the subset search does not
// tabulate, and the subset search of categorical classification features.
//
// Every search is evaluated by thread 0 of the block, which alone keeps the
// running best; the other threads only help to order the samples. The
// node's samples are listed in index order, so every sum is taken in the
// same order whatever the thread schedule.
#pragma once

#include <curand_kernel.h>

#include <cstdint>

#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"

namespace rf {
namespace growtree {

constexpr int32_t kMaxClasses = 32;
constexpr int32_t kMaxCategories = 32;
constexpr int32_t kInsertionSortMax = 64;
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
};

// The block's tree: sizes, inputs and the tree's rows of the work arrays.
struct TreeView {
    int32_t n = 0;
    int32_t m = 0;
    int32_t M = 0;
    int32_t C = 0;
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
    const int32_t* cat = nullptr;
    const int32_t* category_codes = nullptr;
    const int32_t* presorted = nullptr;
    int32_t* sample_node = nullptr;  // the tree's row
    int32_t* list = nullptr;         // the node's samples, index order
    int32_t* ordered = nullptr;      // samples ordered for the exact search
};

// Shared scratch of the subset search (block-wide, used by thread 0).
struct SubsetScratch {
    float* table = nullptr;   // kMaxCategories x kMaxClasses, entry v*C + c
    float* totals = nullptr;  // kMaxClasses
    int32_t* best_flags = nullptr;  // kMaxCategories: go-left row of the best subset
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

// Seed of the random category subsets of node k's candidate j.
__device__ inline unsigned long long subset_seed(const TreeView& t, int32_t node, int32_t j) {
    const unsigned long long base = static_cast<unsigned long long>(
        static_cast<long long>(node) * 1000033LL + static_cast<long long>(t.tree) * 1000003LL +
        static_cast<long long>(j) * 1000037LL);
    return base + static_cast<unsigned long long>(t.forest_seed) * 0x9e3779b97f4a7c15ull;
}

// The calling thread's index within the block.
__device__ inline int32_t thread_rank() { return static_cast<int32_t>(threadIdx.x); }

__device__ inline float weight_of(const TreeView& t, int32_t i) {
    return t.win != nullptr ? t.win[i] : 1.0f;
}

// Category of sample i in feature f: the code matrix when one is given, else
// the value's category under the descent rule.
__device__ inline int32_t sample_category(const TreeView& t, int32_t i, int32_t f) {
    if (t.category_codes != nullptr)
        return t.category_codes[static_cast<size_t>(i) * t.m + f];
    return cuda::category_of(t.x[static_cast<size_t>(i) * t.m + f]);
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
    const bool na = ka != ka;
    const bool nb = kb != kb;
    if (na != nb) return nb;
    if (!na && ka != kb) return ka < kb;
    return ia < ib;
}

// Fills t.ordered with the node's count samples ordered by key. Every thread
// of the block calls it; barriers inside.
__device__ inline void order_node_samples(const TreeView& t, const SampleKey& key,
                                          int32_t count, int32_t node, bool use_presorted) {
    const int32_t threads = blockDim.x;
    if (use_presorted) {
        // One pass over the feature's presorted column keeps the node's samples.
        if (thread_rank() == 0) {
            const int32_t* column = t.presorted + static_cast<size_t>(key.f) * t.n;
            int32_t k = 0;
            for (int32_t r = 0; r < t.n && k < count; ++r) {
                const int32_t i = column[r];
                if (i >= 0 && i < t.n && t.sample_node[i] == node) t.ordered[k++] = i;
            }
        }
        __syncthreads();
        return;
    }
    for (int32_t r = thread_rank(); r < count; r += threads) t.ordered[r] = t.list[r];
    __syncthreads();
    if (count <= kInsertionSortMax) {
        if (thread_rank() == 0) {
            for (int32_t r = 1; r < count; ++r) {
                const int32_t i = t.ordered[r];
                const float v = key(i);
                int32_t p = r;
                while (p > 0 && key_before(v, i, key(t.ordered[p - 1]), t.ordered[p - 1])) {
                    t.ordered[p] = t.ordered[p - 1];
                    --p;
                }
                t.ordered[p] = i;
            }
        }
        __syncthreads();
        return;
    }
    // Bitonic network in its all-ascending form: the first exchange of each
    // merge pairs mirrored positions, so positions from count on act as
    // +infinity and never need to take part.
    int32_t P = 1;
    while (P < count) P <<= 1;
    for (int32_t size = 2; size <= P; size <<= 1) {
        for (int32_t stride = size >> 1; stride > 0; stride >>= 1) {
            for (int32_t i = thread_rank(); i < P; i += threads) {
                const int32_t partner = stride == (size >> 1) ? (i ^ (size - 1)) : (i ^ stride);
                if (partner <= i || partner >= count) continue;
                const int32_t a = t.ordered[i];
                const int32_t b = t.ordered[partner];
                if (key_before(key(b), b, key(a), a)) {
                    t.ordered[i] = b;
                    t.ordered[partner] = a;
                }
            }
            __syncthreads();
        }
    }
}

// Thread 0: scan of the ordered samples. Every boundary between two
// different keys is a candidate; the split lies at the keys' midpoint.
// Ties between features go to the lower feature number.
__device__ inline void exact_scan(const TreeView& t, const SampleKey& key, int32_t count,
                                  const float* class_totals, float node_sum, float node_sum2,
                                  float node_weight, RunningBest& best) {
    const int32_t f = key.f;
    const float min_size = static_cast<float>(t.minndsize);
    const bool by_category = key.categories > 0;
    auto take = [&](float score, float a, float b) {
        best.score = score;
        best.var = f;
        if (by_category) {
            best.kind = SplitKind::CodeThreshold;
            best.code_threshold = static_cast<int32_t>(a);
            best.split = 0.0f;
        } else {
            best.kind = SplitKind::Numeric;
            best.split = (a + b) / 2.0f;
        }
    };
    if (!t.regression) {
        float left[kMaxClasses];
        float right[kMaxClasses];
        const int32_t held = t.C < kMaxClasses ? t.C : kMaxClasses;
        float Ln = 0.0f, Rn = 0.0f, Lw = 0.0f, Rw = 0.0f;
        for (int32_t c = 0; c < held; ++c) {
            left[c] = 0.0f;
            right[c] = class_totals[c];
            Rn += class_totals[c] * class_totals[c];
            Rw += class_totals[c];
        }
        for (int32_t r = 0; r + 1 < count; ++r) {
            const int32_t i = t.ordered[r];
            const float a = key(i);
            const float b = key(t.ordered[r + 1]);
            const int32_t c = t.labels[i];
            if (c >= 0 && c < held) {
                const float w = weight_of(t, i);
                Ln += w * (2.0f * left[c] + w);
                Rn += w * (w - 2.0f * right[c]);
                Lw += w;
                Rw -= w;
                left[c] += w;
                right[c] -= w;
            }
            // Equal keys share a side; a NaN (ordered last) always goes right.
            if (!(a < b)) continue;
            if (Lw < min_size || Rw < min_size) continue;
            const float score = Ln / Lw + Rn / Rw;
            if (score > best.score || (score == best.score && f < best.var)) take(score, a, b);
        }
        return;
    }
    float Ls = 0.0f, Ls2 = 0.0f, Lw = 0.0f;
    float Rs = node_sum, Rs2 = node_sum2, Rw = node_weight;
    for (int32_t r = 0; r + 1 < count; ++r) {
        const int32_t i = t.ordered[r];
        const float a = key(i);
        const float b = key(t.ordered[r + 1]);
        const float w = weight_of(t, i);
        const float yi = t.y[i];
        Ls += w * yi;
        Ls2 += yi * (w * yi);
        Lw += w;
        Rs -= w * yi;
        Rs2 -= yi * (w * yi);
        Rw -= w;
        if (!(a < b)) continue;
        if (Lw <= 1e-8f || Rw <= 1e-8f) continue;
        float varL = Ls2 / Lw - (Ls / Lw) * (Ls / Lw);
        float varR = Rs2 / Rw - (Rs / Rw) * (Rs / Rw);
        if (varL < 0.0f) varL = 0.0f;
        if (varR < 0.0f) varR = 0.0f;
        const float score = (Lw * varL + Rw * varR) / (Lw + Rw);
        if (!(Lw >= min_size) || !(Rw >= min_size)) continue;
        if (score < best.score || (score == best.score && f < best.var)) take(score, a, b);
    }
}

// Score of one category subset against the node's class totals; false when
// a side is (nearly) empty.
__device__ inline bool subset_score(const SubsetScratch& s, int32_t C, int32_t ncat,
                                    const int32_t* flags, float* score) {
    float L = 0.0f, R = 0.0f, Ln = 0.0f, Rn = 0.0f;
    for (int32_t c = 0; c < C; ++c) {
        float left = 0.0f;
        for (int32_t v = 0; v < ncat; ++v)
            if (flags[v]) left += s.table[v * C + c];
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

// Thread 0: subset search of categorical classification feature f (ncat
// categories, at most kMaxCategories) for node k, candidate j. Below ncmax
// categories each present category is tried alone on the left, otherwise
// ncsplit random subsets. The best subset's row goes to s.best_flags.
__device__ inline void subset_search(const TreeView& t, const SubsetScratch& s, int32_t count,
                                     int32_t node, int32_t f, int32_t j, int32_t ncat,
                                     RunningBest& best) {
    const int32_t C = t.C;
    for (int32_t e = 0; e < ncat * C; ++e) s.table[e] = 0.0f;
    for (int32_t c = 0; c < C; ++c) s.totals[c] = 0.0f;
    for (int32_t r = 0; r < count; ++r) {
        const int32_t i = t.list[r];
        const int32_t c = t.labels[i];
        const int32_t v = sample_category(t, i, f);
        if (v < 0 || v >= ncat || c < 0 || c >= C) continue;
        const float w = weight_of(t, i);
        s.table[v * C + c] += w;
        s.totals[c] += w;
    }
    int32_t present = 0;
    for (int32_t v = 0; v < ncat; ++v) {
        float row = 0.0f;
        for (int32_t c = 0; c < C; ++c) row += s.table[v * C + c];
        if (row > 0.0f) ++present;
    }
    if (present < 2) return;

    int32_t flags[kMaxCategories];
    float candidate = best.score;
    bool improved = false;
    auto consider = [&]() {
        float score = 0.0f;
        if (subset_score(s, C, ncat, flags, &score) && score > candidate) {
            candidate = score;
            improved = true;
            for (int32_t v = 0; v < ncat; ++v) s.best_flags[v] = flags[v];
        }
    };
    if (ncat < t.ncmax) {
        for (int32_t v = 0; v < ncat; ++v) {
            float row = 0.0f;
            for (int32_t c = 0; c < C; ++c) row += s.table[v * C + c];
            if (!(row > 0.0f)) continue;
            for (int32_t u = 0; u < ncat; ++u) flags[u] = u == v ? 1 : 0;
            consider();
        }
    } else if (t.ncsplit >= 1) {
        curandStateXORWOW state;
        curand_init(subset_seed(t, node, j), 0ull, 0ull, &state);
        for (int32_t draw = 0; draw < t.ncsplit; ++draw) {
            for (int32_t v = 0; v < ncat; ++v) flags[v] = curand_uniform(&state) > 0.5f ? 1 : 0;
            consider();
        }
    }
    if (!improved) return;
    best.score = candidate;
    best.var = f;
    best.kind = SplitKind::Subset;
    best.split = 0.0f;
    for (int32_t v = ncat; v < kMaxCategories; ++v) s.best_flags[v] = 0;
}

}  // namespace growtree
}  // namespace rf
