#include "fit_footprint.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "binning.hpp"
#include "host_memory.hpp"

namespace rf {

namespace {

// Product of counts, saturating at UINT64_MAX: ntree x maxnode x maxcat can
// pass 2^63.
uint64_t times(std::initializer_list<uint64_t> factors) {
    unsigned __int128 product = 1;
    for (uint64_t f : factors) {
        product *= f;
        if (product > UINT64_MAX) return UINT64_MAX;
    }
    return static_cast<uint64_t>(product);
}

uint64_t count(int32_t v) { return static_cast<uint64_t>(std::max(v, 0)); }

std::string named(const char* name, uint64_t value) {
    return std::string(name) + " (" + std::to_string(value) + ")";
}

std::string gb(uint64_t bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f GB", gib(bytes));
    return text;
}

}  // namespace

std::vector<FootprintPart> fit_host_footprint(const RandomForestConfig& c, bool csr,
                                              int32_t threads) {
    const uint64_t n = count(c.nsample);
    const uint64_t m = count(c.mdim);
    const uint64_t T = count(c.ntree);
    const uint64_t N = count(c.maxnode);
    const uint64_t C = count(c.maxcat);
    const uint64_t K = count(c.nclass);
    const bool cpu = !c.use_gpu;
    // Trees growing at once on the CPU each keep their own work record.
    const uint64_t records = cpu ? std::max<uint64_t>(1, std::min<uint64_t>(count(threads), T)) : 0;
    const bool importance = c.compute_importance;
    const bool dense_cpu = cpu && !csr;

    const std::string ntree = named("ntree", T);
    const std::string maxnode = named("maxnode", N);
    const std::string rows = named("X's rows", n);
    const std::string columns = named("X's columns", m);
    std::vector<FootprintPart> parts;
    // `sizes` x bytes_each bytes, described as `what` x bytes_each bytes.
    auto add = [&](const std::string& what, uint64_t bytes_each,
                   std::initializer_list<uint64_t> sizes) {
        uint64_t bytes = bytes_each;
        for (uint64_t size : sizes) bytes = times({bytes, size});
        parts.push_back({what + " x " + std::to_string(bytes_each) + " bytes", bytes});
    };

    // tnodewt_, nodepred_, xbestsplit_, nodestatus_, bestvar_, nodeclass_
    // and two treemap_ entries.
    add("node arrays: " + ntree + " x " + maxnode, 32, {T, N});
    add("go-left tables of categorical splits: " + ntree + " x " + maxnode + " x " +
            named("maxcat", C),
        4, {T, N, C});

    // cat_, the importance sums, the CSR column offsets, the histogram edges
    // and each work record's importance sums.
    uint64_t per_column = 4;
    if (importance) per_column += 12 + records * 8;
    if (csr) per_column += 4;
    if (dense_cpu && c.use_histogram) per_column += sizeof(FeatureBins) + 4;
    add("per-column arrays: " + columns, per_column, {m});

    if (!csr) {
        // The training copy, and on the CPU the bins or the presort (two
        // int32 a cell).
        const uint64_t per_cell = 4 + (dense_cpu ? (c.use_histogram ? 1 : 8) : 0);
        const char* with = !dense_cpu ? "" : c.use_histogram ? " and its bins" : " and its presort";
        add(std::string("training copy of X") + with + ": " + rows + " x " + columns, per_cell,
            {n, m});
    }
    if (importance && c.compute_local_importance) {
        add("local importance (compute_local_importance): " + rows + " x " + columns,
            4 * (1 + records), {n, m});
    }
    if (c.compute_proximity_importance) {
        add("proximity importance (compute_proximity_importance): " + rows + " x " + columns,
            4 * (1 + records), {n, m});
    }
    if (c.compute_leaf_assignments) {
        add("leaf assignments (compute_leaf_assignments): " + rows + " x " + ntree, 2, {n, T});
    }
    if (c.compute_proximity && c.use_rfgap) {
        add("RF-GAP in-bag counts and terminal nodes (use_rfgap): " + rows + " x " + ntree, 8,
            {n, T});
    }
    // OOB votes and counts, the forest's per-row work arrays and each work
    // record's.
    add("per-row arrays: " + rows, 4 * K + 40 + records * 24, {n});
    return parts;
}

void require_fit_memory(const RandomForestConfig& c, bool csr) {
    std::vector<FootprintPart> parts = fit_host_footprint(c, csr, omp_get_max_threads());
    uint64_t required = 0;
    for (const FootprintPart& p : parts)
        required = p.bytes > UINT64_MAX - required ? UINT64_MAX : required + p.bytes;
    require_host_memory(required, [&](uint64_t available) {
        std::stable_sort(parts.begin(), parts.end(),
                         [](const FootprintPart& a, const FootprintPart& b) {
                             return a.bytes > b.bytes;
                         });
        // The parts that make the size: the largest, and any other of at
        // least a quarter of it.
        std::string largest;
        for (const FootprintPart& p : parts) {
            if (p.bytes < parts.front().bytes / 4) break;
            largest += (largest.empty() ? "" : "; ") + p.what + " = " + gb(p.bytes);
        }
        return "Not enough memory for this fit: its arrays need " + gb(required) + " (" +
               std::to_string(required) + " bytes) and only " + gb(available) +
               " is available. The largest: " + largest +
               ". Fit with smaller values of these, or on fewer rows or columns.";
    });
}

}  // namespace rf
