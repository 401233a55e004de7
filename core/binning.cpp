#include "binning.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "category_rule.hpp"
#include "config.hpp"
#include "feature_blocks.hpp"
#include "run_options.hpp"
#include "size_on_threads.hpp"
#include "split_value.hpp"

namespace rf {

namespace {

// Edges of a numeric feature from its distinct non-NaN values in ascending
// order (`distinct` has room for one more entry: an all-NaN column takes 0),
// and the smallest and largest value (none when count is 0).
void numeric_edges(FeatureBins& fb, float* distinct, int64_t count, float lowest, float highest,
                   int32_t J) {
    fb.categorical = false;
    if (count == 0) {
        // Every value is NaN: one empty lower bin, NaN in the upper one.
        fb.min_value = fb.max_value = 0.0f;
        distinct[count++] = 0.0f;
    } else {
        fb.min_value = lowest;
        fb.max_value = highest;
    }
    const int64_t U = count;
    const float u0 = distinct[0];
    const float ulast = distinct[U - 1];
    if (U <= 2) {
        fb.two_valued = true;
        fb.n_bins = 2;
        fb.edges[0] = u0 - 1.0f;
        // The split midpoint: (ulast + u0) * 0.5f rounds up to ulast when the
        // two values are adjacent floats, and both would fall in bin 0.
        fb.edges[1] = split_midpoint(u0, ulast);
        fb.edges[2] = ulast + 1.0f;
        for (int32_t k = 3; k <= J; ++k) fb.edges[k] = ulast + 1.0f;
        return;
    }
    fb.two_valued = false;
    const int32_t nb = static_cast<int32_t>(std::min<int64_t>(J, U));
    fb.n_bins = nb;
    fb.edges[0] = u0 - 1.0f;
    for (int32_t k = 1; k <= nb; ++k) {
        int64_t idx = (static_cast<int64_t>(k) * U) / nb;
        if (idx >= U) idx = U - 1;
        fb.edges[k] = distinct[static_cast<size_t>(idx)];
    }
    for (int32_t k = nb + 1; k <= J; ++k) fb.edges[k] = fb.edges[nb];
    for (int32_t k = 1; k <= nb; ++k) {
        if (fb.edges[k - 1] >= fb.edges[k]) fb.edges[k] = fb.edges[k - 1] + 1e-7f;
    }
}

// Distinct values of an ascending run, in place; returns their count.
int64_t keep_distinct(float* v, int64_t count) {
    int64_t u = 0;
    for (int64_t i = 0; i < count; ++i)
        if (u == 0 || v[i] != v[u - 1]) v[u++] = v[i];
    return u;
}

// presort_key of the float with bits u, without branches.
inline uint32_t key_of_bits(uint32_t u) {
    const uint32_t a = u & 0x7FFFFFFFu;
    uint32_t k = u ^ ((0u - (u >> 31)) | 0x80000000u);  // ~u when negative, else u | sign
    k = a == 0 ? 0x80000000u : k;                       // -0 and 0 share a key
    return a > 0x7F800000u ? 0xFFFFFFFFu : k;           // NaN last
}

// The number a key stands for (-0 comes back as 0); NaN's key excepted.
inline float value_of_key(uint32_t k) {
    const uint32_t u = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// Counts of every key byte, gathered as the keys are made: a radix pass
// moves entries but changes no byte's count.
struct KeyCounts {
    int32_t c[4][257];
};

// Sorts entries (presort_key << 32 | sample) by their key, stably (LSD radix,
// one byte per pass): entries that start in sample order end in (value,
// sample) order. `tmp` holds n entries; `counts` are the keys' byte counts.
void sort_by_key(uint64_t* a, uint64_t* tmp, int32_t n, KeyCounts& counts) {
    if (n < 64) {
        std::sort(a, a + n);  // the samples are distinct: the same order
        return;
    }
    uint64_t* src = a;
    uint64_t* dst = tmp;
    for (int32_t pass = 0; pass < 4; ++pass) {
        const int32_t shift = 32 + 8 * pass;
        int32_t* count = counts.c[pass];
        if (count[((src[0] >> shift) & 0xFFu) + 1] == n) continue;  // one value: no move
        for (int32_t b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (int32_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & 0xFFu]++] = src[i];
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, static_cast<size_t>(n) * sizeof(uint64_t));
}

inline int32_t sample_of(uint64_t key) { return static_cast<int32_t>(key & 0xFFFFFFFFu); }

// One thread's buffers; sized before the parallel region so nothing in it
// allocates.
struct Scratch {
    std::vector<float> cols;       // width x n
    std::vector<uint64_t> keys;    // n
    std::vector<uint64_t> tmp;     // n
    std::vector<float> values;     // n + 1
    std::vector<int32_t> order;    // width x n
    std::vector<int32_t> ties;     // width x n
    void size_for(int32_t n, int32_t width, bool presort) {
        const size_t un = static_cast<size_t>(n);
        const size_t cells = static_cast<size_t>(width) * un;
        cols.assign(cells, 0.0f);
        keys.assign(un, 0);
        tmp.assign(un, 0);
        values.assign(un + 1, 0.0f);
        order.assign(presort ? cells : 0, 0);
        ties.assign(presort ? cells : 0, 0);
    }
};

struct Tables {
    const float* x;
    int32_t n, m;
    const std::vector<int32_t>* cat;
    int32_t J;
    int32_t* index;  // null: no presort
    int32_t* ties;
    BinnedData* bins;  // null: no bins
    bool categorical(int32_t f) const {
        return static_cast<size_t>(f) < cat->size() && is_categorical_count((*cat)[f]);
    }
};

// Tie flags of one sorted column: every member of a run of neighbours less
// than 1e-6 apart.
void mark_ties(const float* col, const int32_t* order, int32_t n, int32_t* ties) {
    std::fill(ties, ties + n, 0);
    int32_t l = 0;
    while (l < n - 1) {
        if (std::fabs(col[order[l]] - col[order[l + 1]]) < 1e-6) {
            int32_t j = l + 1;
            while (j < n - 1 && std::fabs(col[order[j]] - col[order[j + 1]]) < 1e-6) ++j;
            for (int32_t r = l; r <= j; ++r) ties[r] = 1;
            l = j + 1;
        } else {
            ++l;
        }
    }
}

// Bins of a numeric column from its sorted keys: edges from the sorted
// values, codes by one walk along the sorted order (a code never falls as
// the value grows, so the walk finds what bin_code's search finds).
// `numbers` is the column's count of non-NaN values (they sort first), and
// `negative_zero` whether one of them is -0.
void bin_numeric(const Tables& t, int32_t f, const float* col, const uint64_t* keys,
                 int32_t numbers, bool negative_zero, Scratch& s) {
    const int32_t n = t.n;
    FeatureBins& fb = t.bins->features[static_cast<size_t>(f)];
    float* v = s.values.data();
    int64_t distinct = 0;
    if (negative_zero) {
        // -0 and 0 compare equal: which one an edge or the minimum takes is
        // the column sort's own choice, so the column is sorted as it stands.
        numbers = 0;
        for (int32_t i = 0; i < n; ++i)
            if (!std::isnan(col[i])) v[numbers++] = col[i];
        std::sort(v, v + numbers);
        distinct = keep_distinct(v, numbers);
    } else {
        // The keys hold the values (no -0: every value comes back as it was),
        // and two numbers are equal exactly when their keys are, so the
        // distinct values come straight from the sorted keys. A repeat is
        // written past the last distinct value and overwritten.
        uint32_t previous = 0;
        for (int32_t r = 0; r < numbers; ++r) {
            const uint32_t k = static_cast<uint32_t>(keys[r] >> 32);
            v[distinct] = value_of_key(k);
            distinct += (r == 0) | (k != previous);
            previous = k;
        }
    }
    const float lowest = distinct > 0 ? v[0] : 0.0f;
    const float highest = distinct > 0 ? v[distinct - 1] : 0.0f;
    numeric_edges(fb, v, distinct, lowest, highest, t.J);

    uint8_t* codes = t.bins->bins_by_feature.data() + static_cast<size_t>(f) * n;
    if (fb.two_valued) {
        for (int32_t i = 0; i < n; ++i) codes[i] = bin_code(fb, col[i]);
        return;
    }
    const int32_t nb = fb.n_bins;
    const uint8_t top = static_cast<uint8_t>(nb - 1);
    int32_t k = 0;  // edges among edges[0 .. nb-1] at or below the value
    // NaN sorts last and takes the top bin.
    for (int32_t r = numbers; r < n; ++r) codes[sample_of(keys[r])] = top;
    for (int32_t r = 0; r < numbers; ++r) {
        const int32_t i = sample_of(keys[r]);
        // As the column's value: -0 and 0 compare alike against the edges.
        const float value = value_of_key(static_cast<uint32_t>(keys[r] >> 32));
        uint8_t code;
        if (value <= fb.edges[0]) {
            code = 0;
        } else if (value >= fb.edges[nb]) {
            code = top;
        } else {
            while (k < nb && fb.edges[k] <= value) ++k;
            code = static_cast<uint8_t>(k - 1);
        }
        codes[i] = code;
    }
}

void build_feature(const Tables& t, int32_t f, const float* col, int32_t slot, Scratch& s) {
    const int32_t n = t.n;
    const size_t base = static_cast<size_t>(slot) * n;
    if (t.categorical(f)) {
        if (t.index != nullptr) {
            for (int32_t r = 0; r < n; ++r) {
                s.order[base + r] = category_of(col[r]);
                s.ties[base + r] = 0;
            }
        }
        if (t.bins != nullptr) {
            FeatureBins& fb = t.bins->features[static_cast<size_t>(f)];
            fb.categorical = true;
            fb.two_valued = false;
            fb.n_bins = std::min((*t.cat)[f], kMaxBins);
            uint8_t* codes = t.bins->bins_by_feature.data() + static_cast<size_t>(f) * n;
            for (int32_t i = 0; i < n; ++i) codes[i] = bin_code(fb, col[i]);
        }
        return;
    }
    uint64_t* keys = s.keys.data();
    KeyCounts counts = {};
    int32_t nans = 0;
    bool negative_zero = false;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t u;
        std::memcpy(&u, col + i, sizeof u);
        const uint32_t k = key_of_bits(u);
        keys[i] = (static_cast<uint64_t>(k) << 32) | static_cast<uint32_t>(i);
        ++counts.c[0][(k & 0xFFu) + 1];
        ++counts.c[1][((k >> 8) & 0xFFu) + 1];
        ++counts.c[2][((k >> 16) & 0xFFu) + 1];
        ++counts.c[3][(k >> 24) + 1];
        nans += k == 0xFFFFFFFFu;
        negative_zero |= u == 0x80000000u;
    }
    sort_by_key(keys, s.tmp.data(), n, counts);
    if (t.index != nullptr) {
        int32_t* order = s.order.data() + base;
        for (int32_t r = 0; r < n; ++r) order[r] = sample_of(keys[r]);
        mark_ties(col, order, n, s.ties.data() + base);
    }
    if (t.bins != nullptr) bin_numeric(t, f, col, keys, n - nans, negative_zero, s);
}

// Features f0 .. f0 + width - 1: their columns are gathered row by row, and
// the presort rows are written back row by row.
void build_block(const Tables& t, int32_t f0, int32_t width, Scratch& s) {
    const int32_t n = t.n;
    const size_t m = static_cast<size_t>(t.m);
    float* cols = s.cols.data();
    for (int32_t i = 0; i < n; ++i) {
        // Rows lie a page or more apart: fetch a few ahead.
        if (i + kRowsAhead < n) __builtin_prefetch(t.x + static_cast<size_t>(i + kRowsAhead) * m + f0);
        const float* row = t.x + static_cast<size_t>(i) * m + f0;
        for (int32_t b = 0; b < width; ++b) cols[static_cast<size_t>(b) * n + i] = row[b];
    }
    for (int32_t b = 0; b < width; ++b)
        build_feature(t, f0 + b, cols + static_cast<size_t>(b) * n, b, s);
    if (t.bins != nullptr) {
        for (int32_t b = 0; b < width; ++b)
            t.bins->bin_counts[static_cast<size_t>(f0 + b)] =
                t.bins->features[static_cast<size_t>(f0 + b)].n_bins;
    }
    if (t.index != nullptr) {
        for (int32_t r = 0; r < n; ++r) {
            int32_t* index = t.index + static_cast<size_t>(r) * m + f0;
            int32_t* ties = t.ties + static_cast<size_t>(r) * m + f0;
            for (int32_t b = 0; b < width; ++b) {
                index[b] = s.order[static_cast<size_t>(b) * n + r];
                ties[b] = s.ties[static_cast<size_t>(b) * n + r];
            }
        }
    }
    if (t.bins != nullptr && !t.bins->bins.empty()) {
        const uint8_t* by_feature = t.bins->bins_by_feature.data() + static_cast<size_t>(f0) * n;
        for (int32_t i = 0; i < n; ++i) {
            uint8_t* row = t.bins->bins.data() + static_cast<size_t>(i) * m + f0;
            for (int32_t b = 0; b < width; ++b) row[b] = by_feature[static_cast<size_t>(b) * n + i];
        }
    }
}

}  // namespace

uint8_t bin_code(const FeatureBins& fb, float x) {
    const int32_t top = fb.n_bins > 0 ? fb.n_bins - 1 : 0;
    // NaN takes the top bin: every split sends NaN to the right, and the top
    // bin is never on the left of a histogram split.
    if (std::isnan(x)) return static_cast<uint8_t>(top);
    if (fb.categorical) {
        // A value that is no code goes right, as NaN does.
        const int32_t c = category_of(x);
        return static_cast<uint8_t>(c < 0 || c > top ? top : c);
    }
    if (fb.two_valued) return x > fb.edges[1] ? 1 : 0;
    if (x <= fb.edges[0]) return 0;
    if (x >= fb.edges[fb.n_bins]) return static_cast<uint8_t>(top);
    int32_t lo = 0;
    int32_t hi = fb.n_bins;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (fb.edges[mid] > x) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const int32_t code = lo - 1;
    return static_cast<uint8_t>(code < 0 ? 0 : code);
}

void build_feature_tables(const float* x, int32_t nsample, int32_t mdim,
                          const std::vector<int32_t>& cat, int32_t n_bins,
                          int32_t* presort_index, int32_t* presort_ties, BinnedData* bins) {
    const int32_t n = nsample > 0 ? nsample : 0;
    const int32_t m = mdim > 0 ? mdim : 0;
    const bool presort = presort_index != nullptr && presort_ties != nullptr;
    if (n == 0 || m == 0 || (!presort && bins == nullptr)) return;
    const Tables t{x,  n, m, &cat, std::max(1, std::min(n_bins, kMaxBins)),
                   presort ? presort_index : nullptr, presort ? presort_ties : nullptr, bins};
    const FeatureBlocks plan = plan_feature_blocks(n, m, feature_block_width(n, m));
    if (bins != nullptr) bins->bin_counts.assign(static_cast<size_t>(m), 0);
    std::vector<Scratch> scratch(static_cast<size_t>(plan.threads));
    size_on_threads(scratch, plan.threads, [&](Scratch& s) { s.size_for(n, plan.width, presort); });
    for_feature_blocks(plan, m, [&](int32_t f0, int32_t width, int thread) {
        build_block(t, f0, width, scratch[static_cast<size_t>(thread)]);
    });
}

BinnedData build_binned_data(const float* x, int32_t nsample, int32_t mdim,
                             const std::vector<int32_t>& cat, int32_t n_bins) {
    BinnedData bd;
    const int32_t n = nsample > 0 ? nsample : 0;
    const int32_t m = mdim > 0 ? mdim : 0;
    bd.bins.assign(static_cast<size_t>(n) * static_cast<size_t>(m), 0);
    bd.bins_by_feature.assign(bd.bins.size(), 0);
    bd.features.assign(static_cast<size_t>(m), FeatureBins());
    bd.n_samples = nsample;
    bd.n_features = mdim;
    bd.ready = true;
    build_feature_tables(x, nsample, mdim, cat, n_bins, nullptr, nullptr, &bd);
    return bd;
}

}  // namespace rf
