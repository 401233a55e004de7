#include "importance.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "mt_state.hpp"
#include "run_options.hpp"
#include "sparse_matrix.hpp"
#include "tree_builder.hpp"

namespace rf {

namespace {

constexpr uint32_t kPermutationSeed = 42;
// Fewer permuted walks than this per tree run on the calling thread.
constexpr int64_t kParallelWalks = 2048;

void shuffle_with_seed_42(int32_t* a, int32_t count) {
    MtState rng(kPermutationSeed);
    for (int32_t j = count - 1; j >= 1; --j) {
        const float u = static_cast<float>(rng.next_uniform());
        int32_t r = static_cast<int32_t>(u * static_cast<float>(j + 1));
        r = std::min(r, j);
        std::swap(a[j], a[r]);
    }
}

std::vector<int32_t> oob_list(const int32_t* nin, int32_t nsample) {
    std::vector<int32_t> oob;
    for (int32_t i = 0; i < nsample; ++i)
        if (nin[i] == 0) oob.push_back(i);
    return oob;
}

// A row of one sample with variable m read from a partner row.
struct DenseRow {
    const float* x;
    int32_t mdim, s, p, m;
    float operator()(int32_t var) const {
        const int32_t row = var == m ? p : s;
        return x[static_cast<size_t>(row) * static_cast<size_t>(mdim) + static_cast<size_t>(var)];
    }
};

struct CsrRow {
    const SparseMatrixCSR* x;
    int32_t s, p, m;
    float operator()(int32_t var) const { return x->csr_value_at(var == m ? p : s, var); }
};

// Nodes a walk may visit: the tree's own count.
int32_t node_count_of(const NodeArraysView& t) {
    return t.node_counts != nullptr ? *t.node_counts : 0;
}

bool is_categorical(const int32_t* cat, int32_t var) { return cat != nullptr && cat[var] > 2; }

// Where a walk stands: its node and the number of steps taken.
struct WalkPoint {
    int32_t node = 0;
    int32_t steps = 0;
};

// Ignores the reads of a walk.
struct NoReads {
    void operator()(int32_t, int32_t, int32_t) const {}
};

struct WalkRecord {
    int32_t cls = -1;  // -1: no record
    int32_t node = -1;
};

// Walk of the classification importance. `strict_categories`: the CSR form
// ends the walk without a record on a category outside the table (the dense
// form sends it left); a child outside the tree records the root in both.
// Every walk can start where another stood (`from`), and tells `on_read`
// (steps, node, variable) before it reads a value.
template <class Row, class OnRead = NoReads>
WalkRecord classify_walk(const NodeArraysView& t, const Row& row, const int32_t* cat, int32_t mdim,
                         bool strict_categories, WalkPoint from = {}, OnRead on_read = {}) {
    WalkRecord rec;
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    for (int32_t steps = from.steps; steps < nc; ++steps) {
        if (t.nodestatus[node] == kNodeTerminal) {
            rec.cls = t.nodeclass[node];
            rec.node = node;
            return rec;
        }
        const int32_t var = t.bestvar[node];
        if (var < 0 || var >= mdim) return rec;
        on_read(steps, node, var);
        const float v = row(var);
        bool left;
        if (is_categorical(cat, var)) {
            const int32_t c = category_index_f(v);
            const bool in_table = t.catgoleft != nullptr && c >= 0 && c < t.maxcat;
            if (!in_table) {
                if (strict_categories) return rec;
                left = true;
            } else {
                left = t.catgoleft[static_cast<size_t>(node) * t.maxcat + c] == 1;
            }
        } else {
            left = v <= t.xbestsplit[node];
        }
        const int32_t child = t.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        if (child < 1 || child >= nc) {
            rec.cls = t.nodeclass[0];
            rec.node = 0;
            return rec;
        }
        node = child;
    }
    return rec;
}

// Walk of the dense regression importance: the prediction reached, 0 for
// every invalid case and for running out of steps.
template <class Row, class OnRead = NoReads>
float regression_walk_dense(const NodeArraysView& t, const Row& row, const int32_t* cat,
                            int32_t mdim, WalkPoint from = {}, OnRead on_read = {}) {
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    for (int32_t steps = from.steps; steps < nc; ++steps) {
        if (t.nodestatus[node] == kNodeTerminal) return t.nodepred[node];
        const int32_t var = t.bestvar[node];
        if (var < 0 || var >= mdim) return 0.0f;
        on_read(steps, node, var);
        const float v = row(var);
        bool left;
        if (is_categorical(cat, var)) {
            const int32_t c = category_index_f(v);
            if (t.catgoleft == nullptr || c < 0 || c >= t.maxcat) return 0.0f;
            left = t.catgoleft[static_cast<size_t>(node) * t.maxcat + c] == 1;
        } else {
            left = v <= t.xbestsplit[node];
        }
        const int32_t child = t.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        if (child < 0 || child >= nc) return 0.0f;
        node = child;
    }
    return 0.0f;
}

// Walk of the CSR regression importance: a bad child (or running out of
// steps) gives the tree's own prediction, a bad variable or category the
// prediction of the node where the walk stands.
template <class Row, class OnRead = NoReads>
float regression_walk_csr(const NodeArraysView& t, const Row& row, const int32_t* cat,
                          int32_t mdim, float own, WalkPoint from = {}, OnRead on_read = {}) {
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    if (nc < 1) return own;
    for (int32_t steps = from.steps; steps < nc; ++steps) {
        if (t.nodestatus[node] == kNodeTerminal) return t.nodepred[node];
        const int32_t var = t.bestvar[node];
        if (var < 0 || var >= mdim) return t.nodepred[node];
        on_read(steps, node, var);
        const float v = row(var);
        bool left;
        if (is_categorical(cat, var)) {
            const int32_t c = category_index_f(v);
            if (t.catgoleft == nullptr || c < 0 || c >= t.maxcat) return t.nodepred[node];
            left = t.catgoleft[static_cast<size_t>(node) * t.maxcat + c] == 1;
        } else {
            left = v <= t.xbestsplit[node];
        }
        const int32_t child = t.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        if (child < 0 || child >= nc) return own;
        node = child;
    }
    return own;
}

// The walk of a sample with variable m taken from a partner is its own walk
// up to the first node that reads m, and the same walk when no node on the
// way reads m; a variable no split of the tree uses (`used`) never changes
// it. Each out-of-bag position keeps, per used variable, that first point
// (steps -1: never read), so a permuted walk starts there or is not walked
// again: the same answers for a fraction of the node visits.
struct WalkStarts {
    // Tables above this many entries are not kept (every walk starts at the root).
    static constexpr int64_t kMaxEntries = int64_t{1} << 22;

    std::vector<int32_t> column;  // mdim: the table column of a used variable, else -1
    int32_t used = 0;
    bool resume = false;
    std::vector<WalkPoint> first;  // noob x used

    // Every variable a walk can read: the split variable of an internal node
    // below the walk's node bound.
    WalkStarts(const NodeArraysView& t, int32_t noob, int32_t mdim)
        : column(static_cast<size_t>(std::max(mdim, 0)), -1) {
        for (int32_t j = 0; j < node_count_of(t); ++j) {
            const int32_t v = t.bestvar[j];
            if (t.nodestatus[j] != kNodeTerminal && v >= 0 && v < mdim && column[v] < 0)
                column[v] = used++;
        }
        resume = int64_t{noob} * used <= kMaxEntries;
        if (resume) first.assign(static_cast<size_t>(noob) * static_cast<size_t>(used), WalkPoint{0, -1});
    }
    bool is_used(int32_t m) const { return column[static_cast<size_t>(m)] >= 0; }
    // Recorder of position k's own walk.
    auto recorder(int32_t k) {
        WalkPoint* row = first.data() + static_cast<size_t>(k) * static_cast<size_t>(used);
        const int32_t* col = column.data();
        return [row, col](int32_t steps, int32_t node, int32_t var) {
            WalkPoint& p = row[col[var]];
            if (p.steps < 0) p = WalkPoint{node, steps};
        };
    }
    // Where the permuted walk of position k for used variable m starts.
    WalkPoint at(int32_t k, int32_t m) const {
        if (!resume) return WalkPoint{};
        return first[static_cast<size_t>(k) * static_cast<size_t>(used) +
                     static_cast<size_t>(column[static_cast<size_t>(m)])];
    }
};

// The out-of-bag rows' values at the used variables, read once from the CSR
// rows (absent entries 0): a walk then reads a cell where it would scan a
// row. Kept with the walk-start table, and only for canonical rows, where
// each column occurs once, as csr_value_at finds it.
struct UsedValues {
    bool ready = false;
    int32_t used = 0;
    const int32_t* column = nullptr;
    std::vector<float> cells;        // noob x used
    std::vector<int32_t> position;   // nsample: OOB position of a sample, -1 in bag

    UsedValues() = default;
    UsedValues(const SparseMatrixCSR& x, const std::vector<int32_t>& oob, const WalkStarts& starts,
               int32_t nsample) {
        if (!starts.resume || x.n_rows < nsample || !x.is_canonical()) return;
        ready = true;
        used = starts.used;
        column = starts.column.data();
        const int32_t width = static_cast<int32_t>(starts.column.size());
        cells.assign(oob.size() * static_cast<size_t>(used), 0.0f);
        position.assign(static_cast<size_t>(std::max(nsample, 0)), -1);
        for (size_t k = 0; k < oob.size(); ++k) {
            const int32_t s = oob[k];
            position[static_cast<size_t>(s)] = static_cast<int32_t>(k);
            float* row = cells.data() + k * static_cast<size_t>(used);
            for (int32_t e = x.indptr[s]; e < x.indptr[s + 1]; ++e) {
                const int32_t var = x.indices[e];
                if (var >= 0 && var < width && column[var] >= 0) row[column[var]] = x.data[e];
            }
        }
    }
};

// Sample k's row with variable m read from partner kp (OOB positions).
struct TableRow {
    const float* own;
    const float* partner;
    const int32_t* column;
    int32_t m;
    float operator()(int32_t var) const { return (var == m ? partner : own)[column[var]]; }
};

inline TableRow table_row(const UsedValues& v, int32_t k, int32_t kp, int32_t m) {
    const size_t u = static_cast<size_t>(v.used);
    return TableRow{v.cells.data() + static_cast<size_t>(k) * u,
                    v.cells.data() + static_cast<size_t>(kp) * u, v.column, m};
}

// OOB weight of sample i: its terminal node's weight with casewise weighting.
float oob_weight(const NodeArraysView& t, const int32_t* nodextr, int32_t i, bool casewise) {
    if (!casewise) return 1.0f;
    const int32_t node = nodextr[i];
    return node >= 0 && node < node_count_of(t) ? t.tnodewt[node] : 1.0f;
}

void zero_outputs(const TreeImportance& out, int32_t nsample, int32_t mdim) {
    const size_t n = static_cast<size_t>(std::max(nsample, 0));
    const size_t m = static_cast<size_t>(std::max(mdim, 0));
    if (out.qimp) std::fill(out.qimp, out.qimp + n, 0.0f);
    if (out.qimpm) std::fill(out.qimpm, out.qimpm + n * m, 0.0f);
    if (out.avimp) std::fill(out.avimp, out.avimp + m, 0.0f);
    if (out.sqsd) std::fill(out.sqsd, out.sqsd + m, 0.0f);
}

// Zeroes the outputs and lists the out-of-bag samples of the tree; empty when
// there is nothing to measure (no rows, no features or no OOB sample).
std::vector<int32_t> start_regression_importance(const TreeImportance& out, const int32_t* nin,
                                                 int32_t nsample, int32_t mdim) {
    zero_outputs(out, nsample, mdim);
    if (nsample <= 0 || mdim <= 0) return {};
    return oob_list(nin, nsample);
}

struct RegressionArgs {
    int32_t nsample, mdim;
    const float* y;
    const int32_t* nin;
    const float* pred;
    bool local;
    TreeImportance out;
    NodeArraysView tree;
    const int32_t* cat;
    const int32_t* nodextr;
};

// Shared body of the two regression routines; `walk_of(m, k, s)` is the
// prediction of OOB position k (sample s) with used variable m permuted,
// own[k] its prediction unpermuted, which every unused variable gets.
template <class Walk>
void regression_importance(const RegressionArgs& a, const std::vector<int32_t>& oob,
                           const WalkStarts& starts, const std::vector<float>& own,
                           const Walk& walk_of) {
    const int32_t noob = static_cast<int32_t>(oob.size());
    const bool casewise = run_options.use_casewise;
    const size_t md = static_cast<size_t>(a.mdim);
    double base = 0.0;
    for (int32_t i : oob) {
        const float d = a.pred[i] - a.y[i];
        const float e = d * d * oob_weight(a.tree, a.nodextr, i, casewise);
        base += e;
        if (a.local && a.out.qimp) a.out.qimp[i] += e / static_cast<float>(noob);
    }
    // An unused variable's sum is the unpermuted one, summed here once in the
    // order every variable sums its positions.
    std::vector<float> own_loss(static_cast<size_t>(noob));
    double own_sum = 0.0;
    for (int32_t k = 0; k < noob; ++k) {
        const int32_t s = oob[k];
        const float r = own[k] - a.y[s];
        own_loss[k] = r * r * oob_weight(a.tree, a.nodextr, s, casewise);
        own_sum += own_loss[k];
    }
    const float own_d = static_cast<float>(own_sum / noob - base / noob);
    // Variables are independent: each sums its positions in order on one
    // thread and writes only its own entries.
#pragma omp parallel for schedule(dynamic, 1) \
    if (a.mdim > 1 && int64_t(noob) * starts.used > kParallelWalks && !omp_in_parallel())
    for (int32_t m = 0; m < a.mdim; ++m) {
        if (!starts.is_used(m)) {
            if (a.local && a.out.qimpm)
                for (int32_t k = 0; k < noob; ++k)
                    a.out.qimpm[static_cast<size_t>(oob[k]) * md + m] +=
                        own_loss[k] / static_cast<float>(noob);
            a.out.avimp[m] += own_d;
            a.out.sqsd[m] += own_d * own_d;
            continue;
        }
        double sum = 0.0;
        for (int32_t k = 0; k < noob; ++k) {
            const int32_t s = oob[k];
            const float P = walk_of(m, k, s);
            const float r = P - a.y[s];
            const float q = r * r * oob_weight(a.tree, a.nodextr, s, casewise);
            sum += q;
            if (a.local && a.out.qimpm)
                a.out.qimpm[static_cast<size_t>(s) * md + m] += q / static_cast<float>(noob);
        }
        const float d = static_cast<float>(sum / noob - base / noob);
        a.out.avimp[m] += d;
        a.out.sqsd[m] += d * d;
    }
}

}  // namespace

void init_sample_permutation(int32_t n) {
    if (n < 0) n = 0;
    if (sample_permutation_count == n && sample_permutation.size() == static_cast<size_t>(n))
        return;
    sample_permutation.resize(static_cast<size_t>(n));
    std::iota(sample_permutation.begin(), sample_permutation.end(), 0);
    shuffle_with_seed_42(sample_permutation.data(), n);
    sample_permutation_count = n;
}

void permuted_copy(const int32_t* src, int32_t* dst, int32_t count) {
    if (count <= 0) return;
    std::copy(src, src + count, dst);
    shuffle_with_seed_42(dst, count);
}

void permutation_importance_classification(const ClassImportanceInput& in,
                                           const TreeImportance& out) {
    const SampleRecord& rows = in.samples;
    const int32_t n = rows.n;
    const int32_t mdim = rows.m;
    zero_outputs(out, n, mdim);
    if (n <= 0 || mdim <= 0) return;
    const NodeArraysView& t = in.tree;
    const bool casewise = run_options.use_casewise;
    const bool local = in.local && out.qimpm != nullptr;
    const size_t md = static_cast<size_t>(mdim);
    const std::vector<int32_t> oob = oob_list(rows.nin, n);
    const int32_t noob = static_cast<int32_t>(oob.size());
    const float fnoob = static_cast<float>(noob);

    double right = 0.0;
    for (int32_t i : oob)
        if (rows.labels[i] == in.jtr[i]) right += oob_weight(t, rows.nodextr, i, casewise);
    if (in.local && out.qimp)
        for (int32_t i : oob)
            if (rows.labels[i] == in.jtr[i])
                out.qimp[i] += oob_weight(t, rows.nodextr, i, casewise) / fnoob;

    if (noob == 0) return;

    // Partners: the process-wide permutation of all samples for dense input,
    // a permutation of the OOB list for CSR input.
    std::vector<int32_t> partner(static_cast<size_t>(noob));
    if (rows.csr == nullptr) {
        init_sample_permutation(n);
        for (int32_t k = 0; k < noob; ++k) partner[k] = sample_permutation[oob[k]];
    } else {
        permuted_copy(oob.data(), partner.data(), noob);
    }

    WalkStarts starts(t, noob, mdim);
    const bool resume = starts.resume;
    const UsedValues table =
        rows.csr != nullptr ? UsedValues(*rows.csr, oob, starts, n) : UsedValues();
    std::vector<WalkRecord> own(resume ? static_cast<size_t>(noob) : 0);
    for (int32_t k = 0; resume && k < noob; ++k) {
        const int32_t s = oob[k];
        own[k] = rows.csr == nullptr
                     ? classify_walk(t, DenseRow{rows.x, mdim, s, s, -1}, rows.cat, mdim, false,
                                     WalkPoint{}, starts.recorder(k))
                 : table.ready ? classify_walk(t, table_row(table, k, k, -1), rows.cat, mdim,
                                               true, WalkPoint{}, starts.recorder(k))
                               : classify_walk(t, CsrRow{rows.csr, s, s, -1}, rows.cat, mdim,
                                               true, WalkPoint{}, starts.recorder(k));
    }

#pragma omp parallel for schedule(dynamic, 1) \
    if (mdim > 1 && int64_t(noob) * starts.used > kParallelWalks && !omp_in_parallel())
    for (int32_t m = 0; m < mdim; ++m) {
        if (!starts.is_used(m)) {
            // The permuted walk cannot change: the sample keeps its class.
            if (local)
                for (int32_t s : oob)
                    if (rows.labels[s] == in.jtr[s])
                        out.qimpm[static_cast<size_t>(s) * md + m] +=
                            oob_weight(t, rows.nodextr, s, casewise) / fnoob;
            continue;
        }
        double G = 0.0;
        for (int32_t k = 0; k < noob; ++k) {
            const int32_t s = oob[k];
            const WalkPoint from = starts.at(k, m);
            const WalkRecord rec =
                from.steps < 0 ? own[k]
                : rows.csr == nullptr
                    ? classify_walk(t, DenseRow{rows.x, mdim, s, partner[k], m}, rows.cat, mdim,
                                    false, from)
                : table.ready
                    ? classify_walk(t, table_row(table, k, table.position[partner[k]], m),
                                    rows.cat, mdim, true, from)
                    : classify_walk(t, CsrRow{rows.csr, s, partner[k], m}, rows.cat, mdim, true,
                                    from);
            if (rec.cls < 0 || rec.cls != rows.labels[s]) continue;
            const float w = casewise && rec.node >= 0 && rec.node < node_count_of(t)
                                ? t.tnodewt[rec.node]
                                : 1.0f;
            G += w;
            if (local) out.qimpm[static_cast<size_t>(s) * md + m] += w / fnoob;
        }
        const float f = static_cast<float>((right - G) / noob);
        out.avimp[m] += f;
        out.sqsd[m] += f * f;
    }
}

void permutation_importance_regression(const float* x, int32_t nsample, int32_t mdim,
                                       const float* y, const int32_t* nin, const float* pred,
                                       int32_t local, float* qimp, float* qimpm, float* avimp,
                                       float* sqsd, const int32_t* treemap,
                                       const int32_t* nodestatus, const float* xbestsplit,
                                       const int32_t* bestvar, const float* nodepred,
                                       const float* tnodewt, int32_t node_count,
                                       const int32_t* cat, int32_t maxcat,
                                       const int32_t* catgoleft, const int32_t* nodextr) {
    apply_thread_count();
    const TreeImportance out{qimp, qimpm, avimp, sqsd};
    const std::vector<int32_t> oob = start_regression_importance(out, nin, nsample, mdim);
    if (oob.empty()) return;
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    const RegressionArgs a{nsample, mdim, y, nin, pred, local != 0, out, t, cat, nodextr};
    init_sample_permutation(nsample);
    std::vector<int32_t> partner(oob.size());
    for (size_t k = 0; k < oob.size(); ++k) partner[k] = sample_permutation[oob[k]];
    const int32_t noob = static_cast<int32_t>(oob.size());
    WalkStarts starts(t, noob, mdim);
    std::vector<float> own(oob.size());
    for (int32_t k = 0; k < noob; ++k) {
        const DenseRow row{x, mdim, oob[k], oob[k], -1};
        own[k] = starts.resume
                     ? regression_walk_dense(t, row, cat, mdim, WalkPoint{}, starts.recorder(k))
                     : regression_walk_dense(t, row, cat, mdim);
    }
    regression_importance(a, oob, starts, own, [&](int32_t m, int32_t k, int32_t s) {
        const WalkPoint from = starts.at(k, m);
        if (from.steps < 0) return own[k];
        return regression_walk_dense(t, DenseRow{x, mdim, s, partner[k], m}, cat, mdim, from);
    });
}

void permutation_importance_regression_csr(const SparseMatrixCSR& x, int32_t nsample,
                                           int32_t mdim, const float* y, const int32_t* nin,
                                           const float* pred, int32_t local, float* qimp,
                                           float* qimpm, float* avimp, float* sqsd,
                                           const int32_t* treemap, const int32_t* nodestatus,
                                           const float* xbestsplit, const int32_t* bestvar,
                                           const float* nodepred, const float* tnodewt,
                                           int32_t node_count, const int32_t* cat,
                                           int32_t maxcat, const int32_t* catgoleft,
                                           const int32_t* nodextr) {
    const TreeImportance out{qimp, qimpm, avimp, sqsd};
    const std::vector<int32_t> oob = start_regression_importance(out, nin, nsample, mdim);
    if (oob.empty()) return;
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    const RegressionArgs a{nsample, mdim, y, nin, pred, local != 0, out, t, cat, nodextr};
    std::vector<int32_t> partner(oob.size());
    permuted_copy(oob.data(), partner.data(), static_cast<int32_t>(oob.size()));
    const int32_t noob = static_cast<int32_t>(oob.size());
    WalkStarts starts(t, noob, mdim);
    const UsedValues table(x, oob, starts, nsample);
    std::vector<float> own(oob.size());
    for (int32_t k = 0; k < noob; ++k) {
        const CsrRow row{&x, oob[k], oob[k], -1};
        const float mine = pred[oob[k]];
        own[k] = table.ready   ? regression_walk_csr(t, table_row(table, k, k, -1), cat, mdim,
                                                     mine, WalkPoint{}, starts.recorder(k))
                 : starts.resume ? regression_walk_csr(t, row, cat, mdim, mine, WalkPoint{},
                                                       starts.recorder(k))
                                 : regression_walk_csr(t, row, cat, mdim, mine);
    }
    regression_importance(a, oob, starts, own, [&](int32_t m, int32_t k, int32_t s) {
        const WalkPoint from = starts.at(k, m);
        if (from.steps < 0) return own[k];
        if (table.ready)
            return regression_walk_csr(t, table_row(table, k, table.position[partner[k]], m), cat,
                                       mdim, pred[s], from);
        return regression_walk_csr(t, CsrRow{&x, s, partner[k], m}, cat, mdim, pred[s], from);
    });
}

}  // namespace rf
