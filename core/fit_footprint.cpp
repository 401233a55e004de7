#include "fit_footprint.hpp"

#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>

#include "binning.hpp"
#include "host_memory.hpp"
#include "team_threads.hpp"
#include "unsupervised.hpp"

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

// An unsupervised forest not yet fitted is sized again by its fit, for its
// real and synthetic rows: its footprint is that of the fitted forest.
bool unsupervised_as_grown(const RandomForestConfig& c, RandomForestConfig& fitted) {
    fitted = c;
    if (c.task_type != TaskType::UNSUPERVISED || c.n_real_samples != 0 || c.nsample < 1)
        return false;
    int32_t synthetic = 0;
    try {
        synthetic = synthetic_row_count(c.nsample, c.synthetic_ratio);
    } catch (const std::runtime_error&) {
        return false;
    }
    fitted.nsample = c.nsample + synthetic;
    fitted.n_real_samples = c.nsample;
    fitted.nclass = 2;
    fitted.maxnode = default_maxnode(fitted.nsample, c.minndsize);
    if (fitted.mtry == 0) fitted.mtry = unsupervised_mtry(c.mdim, c.unsupervised_mode);
    return true;
}

std::vector<FootprintPart> fit_host_footprint(const RandomForestConfig& asked, bool csr,
                                              int32_t threads) {
    RandomForestConfig c;
    const bool synthetic = unsupervised_as_grown(asked, c);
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
    const std::string classes = named("classes in y", K);
    const std::string rows =
        synthetic ? named("X's rows and their synthetic rows by synthetic_ratio", n)
                  : named("X's rows", n);
    const std::string columns = named("X's columns", m);
    const std::string growing = named("trees growing at once", records);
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
    // classpop_ and spare_catclass_.
    add("class populations of the nodes: " + maxnode + " x " + classes, 4, {N, K});
    add("class tables of the categories: " + named("maxcat", C) + " x " + classes, 4, {C, K});
    if (cpu) {
        // Each growing tree's class histograms (double) over the bins of a
        // histogram search and the categories of a categorical split.
        const uint64_t bins = std::min<uint64_t>(C, kMaxCategories) +
                              (dense_cpu && c.use_histogram ? kMaxBins : 0);
        add("class histograms of the growing trees: " + growing + " x " +
                named("bins and categories", bins) + " x " + classes,
            8, {records, bins, K});
    }

    // cat_, the importance sums, the CSR column offsets, the histogram edges
    // and each work record's importance sums. A CPU CSR fit also makes its
    // column copy's offsets (with a cursor while it is built), and each
    // growing tree spreads its out-of-bag rows over every column.
    uint64_t per_column = 4;
    if (importance) per_column += 12 + records * 8;
    if (csr) per_column += 4 + (cpu ? 4 * records : 0);
    if (dense_cpu && c.use_histogram) per_column += sizeof(FeatureBins) + 4;
    add("per-column arrays: " + columns, per_column, {m});

    const uint64_t real = count(asked.nsample);
    if (!csr && synthetic && !cpu) {
        // The device makes the synthetic rows itself.
        add("training copy of X: " + named("X's rows", real) + " x " + columns, 4, {real, m});
    } else if (!csr) {
        // The training copy, and on the CPU the bins or the presort (two
        // int32 a cell).
        const uint64_t per_cell = 4 + (dense_cpu ? (c.use_histogram ? 1 : 8) : 0);
        const char* with = !dense_cpu ? "" : c.use_histogram ? " and its bins" : " and its presort";
        add(std::string("training copy of X") + with + ": " + rows + " x " + columns, per_cell,
            {n, m});
        // The real rows as given, beside the copy of all rows.
        if (synthetic)
            add("real rows of X: " + named("X's rows", real) + " x " + columns, 4, {real, m});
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
        // The int16 leaf of every row in every tree, and each row's list of
        // the trees it is out of bag in (at most every tree).
        add("leaf assignments and out-of-bag tree lists (compute_leaf_assignments): " + rows +
                " x " + ntree,
            6, {n, T});
    }
    if (c.compute_proximity && c.use_rfgap) {
        add("RF-GAP in-bag counts and terminal nodes (use_rfgap): " + rows + " x " + ntree, 8,
            {n, T});
    }
    // The OOB votes and probabilities.
    add("out-of-bag votes and probabilities: " + rows + " x " + classes, 8, {n, K});
    // OOB counts, the forest's per-row work arrays and each work record's.
    add("per-row arrays: " + rows, 40 + records * 24, {n});
    return parts;
}

namespace {

uint64_t total(const std::vector<FootprintPart>& parts) {
    uint64_t sum = 0;
    for (const FootprintPart& p : parts)
        sum = p.bytes > UINT64_MAX - sum ? UINT64_MAX : sum + p.bytes;
    return sum;
}

// Throws HostMemoryShortage naming the largest of `parts` when their bytes
// are more than the memory left.
void require_parts(std::vector<FootprintPart> parts, const char* arrays) {
    const uint64_t required = total(parts);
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
        return std::string("Not enough memory for this fit: ") + arrays + " need " +
               gb(required) + " (" + std::to_string(required) + " bytes) and only " +
               gb(available) + " is available. The largest: " + largest +
               ". Fit with smaller values of these, or on fewer rows or columns.";
    });
}

}  // namespace

void require_fit_memory(const RandomForestConfig& c, bool csr) {
    require_parts(fit_host_footprint(c, csr, team_threads()), "its arrays");
}

void require_class_memory(const RandomForestConfig& c, bool csr) {
    const int32_t threads = team_threads();
    RandomForestConfig classless = c;
    classless.nclass = 0;
    const std::vector<FootprintPart> with = fit_host_footprint(c, csr, threads);
    const std::vector<FootprintPart> without = fit_host_footprint(classless, csr, threads);
    // The parts are listed in the same order whatever the class count.
    std::vector<FootprintPart> per_class;
    for (size_t i = 0; i < with.size() && i < without.size(); ++i)
        if (with[i].bytes > without[i].bytes) per_class.push_back(with[i]);
    require_parts(per_class, "its class-sized arrays");
}

}  // namespace rf
