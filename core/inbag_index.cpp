#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "binning.hpp"
#include "bootstrap.hpp"
#include "category_rule.hpp"
#include "config.hpp"
#include "feature_blocks.hpp"
#include "team_threads.hpp"

namespace rf {

void build_sorted_inbag_index(const int32_t* presort, const int32_t* nin, const int32_t* cat,
                              int32_t n, int32_t mdim, int32_t* out) {
    if (n <= 0 || mdim <= 0) return;
    const size_t m = static_cast<size_t>(mdim);
    const FeatureBlocks plan = plan_feature_blocks(n, mdim, kFeatureBlock);
    for_feature_blocks(plan, mdim, [&](int32_t f0, int32_t width, int) {
        int32_t next[kFeatureBlock] = {};  // rows filled per numeric column
        for (int32_t r = 0; r < n; ++r) {
            const int32_t* in = presort + static_cast<size_t>(r) * m + f0;
            for (int32_t b = 0; b < width; ++b) {
                const int32_t f = f0 + b;
                const int32_t idx = in[b];
                const bool valid = idx >= 0 && idx < n;
                if (!is_categorical_count(cat[f])) {
                    if (valid && nin[idx] > 0) out[static_cast<size_t>(next[b]++) * m + f] = idx;
                } else {
                    out[static_cast<size_t>(r) * m + f] = valid ? idx : 0;
                }
            }
        }
        for (int32_t b = 0; b < width; ++b) {
            if (is_categorical_count(cat[f0 + b])) continue;
            for (int32_t j = next[b]; j < n; ++j) out[static_cast<size_t>(j) * m + f0 + b] = 0;
        }
    });
}

void build_sorted_inbag_index_from_bins(const float* x, const BinnedData& bins,
                                        const int32_t* nin, const int32_t* cat, int32_t n,
                                        int32_t mdim, int32_t* out) {
    if (n <= 0 || mdim <= 0) return;
    const size_t m = static_cast<size_t>(mdim);
    const size_t un = static_cast<size_t>(n);
    std::vector<int32_t> inbag;
    for (int32_t i = 0; i < n; ++i)
        if (nin[i] > 0) inbag.push_back(i);
    const int32_t count = static_cast<int32_t>(inbag.size());
    const int32_t threads = team_threads();
    // Per thread: the block's in-bag values column by column (gathered row
    // by row), its in-bag orders, and one column's keys.
    std::vector<std::vector<float>> values(static_cast<size_t>(threads));
    std::vector<std::vector<int32_t>> orders(static_cast<size_t>(threads));
    std::vector<std::vector<uint64_t>> keys(static_cast<size_t>(threads));
    const int32_t block = feature_block_width(count, mdim);
    for (auto& v : values) v.assign(static_cast<size_t>(block) * count, 0.0f);
    for (auto& o : orders) o.assign(static_cast<size_t>(block) * count, 0);
    for (auto& k : keys) k.assign(static_cast<size_t>(count), 0);

    const FeatureBlocks plan = plan_feature_blocks(n, mdim, block);
    for_feature_blocks(plan, mdim, [&](int32_t f0, int32_t width, int thread) {
        float* value = values[static_cast<size_t>(thread)].data();
        int32_t* order = orders[static_cast<size_t>(thread)].data();
        uint64_t* key = keys[static_cast<size_t>(thread)].data();
        for (int32_t j = 0; j < count; ++j) {
            // Rows lie a page or more apart: fetch a few ahead.
            if (j + kRowsAhead < count) __builtin_prefetch(x + static_cast<size_t>(inbag[j + kRowsAhead]) * m + f0);
            const float* row = x + static_cast<size_t>(inbag[j]) * m + f0;
            for (int32_t b = 0; b < width; ++b) value[static_cast<size_t>(b) * count + j] = row[b];
        }
        for (int32_t b = 0; b < width; ++b) {
            const int32_t f = f0 + b;
            if (is_categorical_count(cat[f])) continue;
            // The in-bag samples by bin (a code never falls as the value
            // grows), then each bin by (value, sample): the presort's order.
            const uint8_t* codes = bins.bins_by_feature.data() + static_cast<size_t>(f) * un;
            const float* v = value + static_cast<size_t>(b) * count;
            int32_t start[kMaxBins + 1] = {};
            for (int32_t j = 0; j < count; ++j) ++start[codes[inbag[j]] + 1];
            for (int32_t c = 0; c < kMaxBins; ++c) start[c + 1] += start[c];
            int32_t fill[kMaxBins];
            std::copy(start, start + kMaxBins, fill);
            for (int32_t j = 0; j < count; ++j) {
                const int32_t i = inbag[j];
                key[fill[codes[i]]++] =
                    (static_cast<uint64_t>(presort_key(v[j])) << 32) | static_cast<uint32_t>(i);
            }
            // Bins are in value order already: an insertion sort moves each
            // entry only within its bin (and would sort any order right).
            for (int32_t j = 1; j < count; ++j) {
                const uint64_t e = key[j];
                int32_t h = j;
                for (; h > 0 && key[h - 1] > e; --h) key[h] = key[h - 1];
                key[h] = e;
            }
            int32_t* col = order + static_cast<size_t>(b) * count;
            for (int32_t j = 0; j < count; ++j) col[j] = static_cast<int32_t>(key[j] & 0xFFFFFFFFu);
        }
        bool any_categorical = false;
        for (int32_t b = 0; b < width; ++b) any_categorical |= is_categorical_count(cat[f0 + b]);
        for (int32_t r = 0; r < n; ++r) {
            int32_t* row = out + static_cast<size_t>(r) * m + f0;
            if (r + kRowsAhead < n) __builtin_prefetch(row + kRowsAhead * m, 1);
            if (r < count) {
                for (int32_t b = 0; b < width; ++b) row[b] = order[static_cast<size_t>(b) * count + r];
            } else {
                std::fill(row, row + width, 0);
            }
            if (!any_categorical) continue;
            for (int32_t b = 0; b < width; ++b) {
                if (!is_categorical_count(cat[f0 + b])) continue;
                const int32_t c = category_of(x[static_cast<size_t>(r) * m + f0 + b]);
                row[b] = c >= 0 && c < n ? c : 0;
            }
        }
    });
}

}  // namespace rf
