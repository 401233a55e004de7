#include "proximity.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "interrupt.hpp"
#include "run_options.hpp"
#include "sparse_matrix.hpp"
#include "team_threads.hpp"
#include "tree_builder.hpp"

namespace rf {

namespace {

constexpr int32_t kSmallPathRows = 5000;
// Below this many rows the loops run on the calling thread: a parallel region
// costs more than the work.
constexpr int32_t kParallelRows = 512;

// Samples grouped by terminal node (ascending sample order inside a group).
struct LeafGroups {
    int32_t n_terminal = 0;
    std::vector<int32_t> offsets;  // n_terminal + 1
};

LeafGroups group_by_leaf(const int32_t* nodestatus, const int32_t* nodextr, int32_t nsample,
                         int32_t node_count, int32_t* term_rank, int32_t* pos,
                         int32_t* sample_rank, int32_t* grouped) {
    LeafGroups g;
    for (int32_t j = 0; j < node_count; ++j) {
        term_rank[j] = -1;
        if (nodestatus[j] == kNodeTerminal) term_rank[j] = g.n_terminal++;
    }
    std::vector<int32_t> counts(static_cast<size_t>(g.n_terminal), 0);
    for (int32_t j = 0; j < nsample; ++j) {
        pos[j] = 0;
        sample_rank[j] = -1;
        const int32_t node = nodextr[j];
        if (node < 0 || node >= node_count) continue;
        const int32_t r = term_rank[node];
        if (r < 0) continue;
        counts[r] += 1;
        pos[j] = counts[r];
        sample_rank[j] = r;
    }
    g.offsets.assign(static_cast<size_t>(g.n_terminal) + 1, 0);
    for (int32_t r = 0; r < g.n_terminal; ++r) g.offsets[r + 1] = g.offsets[r] + counts[r];
    std::fill(grouped, grouped + nsample, -1);
    for (int32_t j = 0; j < nsample; ++j) {
        const int32_t r = sample_rank[j];
        if (r >= 0) grouped[g.offsets[r] + pos[j] - 1] = j;
    }
    return g;
}

// Weight of in-bag sample h in a node whose in-bag multiplicities sum to e.
inline double pair_weight(int32_t nin_h, int64_t e, bool casewise) {
    return casewise ? static_cast<double>(nin_h) / static_cast<double>(e) : 1.0;
}

}  // namespace

void update_proximity_tree(const int32_t* nodestatus, const int32_t* nodextr, const int32_t* nin,
                           int32_t nsample, int32_t node_count, double* prox,
                           int32_t* term_rank, int32_t* /*counts*/, int32_t* pos,
                           int32_t* sample_rank, int32_t* /*offsets*/, int32_t* grouped,
                           bool casewise) {
    if (nsample <= 0 || node_count <= 0) return;
    apply_thread_count();
    const LeafGroups g = group_by_leaf(nodestatus, nodextr, nsample, node_count, term_rank, pos,
                                       sample_rank, grouped);
    const size_t n = static_cast<size_t>(nsample);
    // Every entry (h, i) receives at most one addition per tree, from the
    // one thread that owns it, so the sums do not depend on the thread count.
    if (nsample <= kSmallPathRows && !run_options.sparse_proximity) {
#pragma omp parallel for num_threads(team_threads()) schedule(static) \
    if (nsample > kParallelRows && !omp_in_parallel())
        for (int32_t i = 0; i < nsample; ++i) {
            const int32_t r = sample_rank[i];
            if (nin[i] != 0 || r < 0) continue;
            const int32_t b = g.offsets[r], e_end = std::min(nsample, g.offsets[r + 1]);
            int64_t e = 0;
            for (int32_t q = b; q < e_end; ++q)
                if (nin[grouped[q]] > 0) e += nin[grouped[q]];
            if (e == 0) continue;
            for (int32_t q = b; q < e_end; ++q) {
                const int32_t h = grouped[q];
                if (nin[h] > 0) prox[static_cast<size_t>(h) * n + i] += pair_weight(nin[h], e, casewise);
            }
        }
        return;
    }
    // Large matrices: node by node, each in-bag sample's row segment at once.
#pragma omp parallel num_threads(team_threads()) if (nsample > kParallelRows && !omp_in_parallel())
    {
        std::vector<int32_t> oob_members;
#pragma omp for schedule(dynamic, 1)
        for (int32_t r = 0; r < g.n_terminal; ++r) {
            const int32_t b = g.offsets[r], e_end = std::min(nsample, g.offsets[r + 1]);
            oob_members.clear();
            int64_t e = 0;
            for (int32_t q = b; q < e_end; ++q) {
                const int32_t j = grouped[q];
                if (nin[j] == 0) {
                    oob_members.push_back(j);
                } else if (nin[j] > 0) {
                    e += nin[j];
                }
            }
            if (e == 0 || oob_members.empty()) continue;
            for (int32_t q = b; q < e_end; ++q) {
                const int32_t h = grouped[q];
                if (nin[h] <= 0) continue;
                const double w = pair_weight(nin[h], e, casewise);
                double* row = prox + static_cast<size_t>(h) * n;
                for (int32_t i : oob_members) row[i] += w;
            }
        }
    }
}

void update_proximity_batch(const NodeArraysView& nodes, const int32_t* nodextr,
                            const int32_t* nin, int32_t trees, int32_t nsample, double* prox,
                            bool casewise) {
    const int32_t maxnode = nodes.maxnode;
    if (trees < 1 || nsample < 1 || maxnode < 1) return;
    const size_t n = static_cast<size_t>(nsample);
    std::vector<int32_t> term_rank(static_cast<size_t>(maxnode)), pos(n), rank(n), grouped(n);
    for (int32_t t = 0; t < trees; ++t) {
        const size_t row = static_cast<size_t>(t) * n;
        const NodeArraysView tree = nodes.tree(t);
        update_proximity_tree(tree.nodestatus, nodextr + row, nin + row, nsample,
                              std::min(*tree.node_counts, maxnode), prox,
                              term_rank.data(), nullptr, pos.data(), rank.data(), nullptr,
                              grouped.data(), casewise);
    }
}

void finish_proximity(int32_t nsample, const int32_t* oob_counts, const double* src, double* dst) {
    if (nsample <= 0) return;
    const size_t n = static_cast<size_t>(nsample);
    std::copy(src, src + n * n, dst);
    for (size_t k = 0; k < n; ++k) dst[k * n + k] = oob_counts[k];
    // The copy holds src's off-diagonal entries, so averaging in place gives
    // the same pairs as averaging from src.
    symmetrize_proximity(dst, nsample);
    std::vector<double> inv(n, 1.0);
    std::vector<char> scale(n, 0);
    for (size_t k = 0; k < n; ++k) {
        if (oob_counts[k] > 0) {
            inv[k] = 1.0 / oob_counts[k];
            scale[k] = 1;
        }
    }
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (nsample > kParallelRows)
    for (int32_t r = 0; r < nsample; ++r) {
        double* row = dst + static_cast<size_t>(r) * n;
        for (size_t k = 0; k < n; ++k)
            if (scale[k]) row[k] *= inv[k];
    }
    for (size_t k = 0; k < n; ++k) dst[k * n + k] = 1.0;
    symmetrize_proximity(dst, nsample);
}

void compute_rfgap_proximity(double* prox, const int32_t* nin, const int32_t* leaf, int32_t ntree,
                             int32_t nsample) {
    if (nsample <= 0) return;
    apply_thread_count();
    const size_t n = static_cast<size_t>(nsample);
    std::vector<int32_t> oob_trees(n, 0);
    std::vector<std::pair<int32_t, int32_t>> inbag;  // (leaf, sample), sorted
    std::vector<int64_t> group_total;                // in-bag multiplicity per run
    std::vector<int32_t> run_start;
    // Trees in order, so every entry receives its additions in the order of
    // the trees in which its column's sample is out of bag.
    for (int32_t t = 0; t < ntree; ++t) {
        check_interrupt();
        const int32_t* nin_t = nin + static_cast<size_t>(t) * n;
        const int32_t* leaf_t = leaf + static_cast<size_t>(t) * n;
        inbag.clear();
        for (int32_t k = 0; k < nsample; ++k)
            if (nin_t[k] > 0 && leaf_t[k] >= 0) inbag.emplace_back(leaf_t[k], k);
        std::sort(inbag.begin(), inbag.end());
        run_start.clear();
        group_total.clear();
        for (size_t q = 0; q < inbag.size(); ++q) {
            if (q == 0 || inbag[q].first != inbag[q - 1].first) {
                run_start.push_back(static_cast<int32_t>(q));
                group_total.push_back(0);
            }
            group_total.back() += nin_t[inbag[q].second];
        }
        run_start.push_back(static_cast<int32_t>(inbag.size()));
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (nsample > kParallelRows)
        for (int32_t i = 0; i < nsample; ++i) {
            if (nin_t[i] != 0) continue;
            oob_trees[i] += 1;
            const int32_t o = leaf_t[i];
            if (o < 0) continue;
            // Find the run of leaf o.
            size_t lo = 0, hi = group_total.size();
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (inbag[run_start[mid]].first < o) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo >= group_total.size() || inbag[run_start[lo]].first != o) continue;
            const int64_t M = group_total[lo];
            if (M <= 0) continue;
            const double inv = 1.0 / static_cast<double>(M);
            for (int32_t q = run_start[lo]; q < run_start[lo + 1]; ++q) {
                const int32_t k = inbag[q].second;
                prox[static_cast<size_t>(k) * n + i] += nin_t[k] * inv;
            }
        }
    }
    std::vector<double> inv(n, 1.0);
    for (size_t i = 0; i < n; ++i)
        if (oob_trees[i] > 0) inv[i] = 1.0 / oob_trees[i];
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (nsample > kParallelRows)
    for (int32_t r = 0; r < nsample; ++r) {
        double* row = prox + static_cast<size_t>(r) * n;
        for (size_t i = 0; i < n; ++i)
            if (oob_trees[i] > 0) row[i] *= inv[i];
    }
    for (size_t i = 0; i < n; ++i)
        if (oob_trees[i] == 0) prox[i * n + i] = 1.0;
}

void symmetrize_proximity(double* prox, int32_t nsample) {
    if (nsample <= 0) return;
    const size_t n = static_cast<size_t>(nsample);
#pragma omp parallel for num_threads(team_threads()) schedule(static) if (nsample > kParallelRows)
    for (int32_t a = 0; a < nsample; ++a) {
        for (size_t b = static_cast<size_t>(a) + 1; b < n; ++b) {
            const double m = (prox[a * n + b] + prox[b * n + a]) * 0.5;
            prox[a * n + b] = m;
            prox[b * n + a] = m;
        }
    }
}

namespace {

// Terminal node of a row with variable v replaced; stops at the first slot
// that is not an internal node or has an invalid index or split variable.
template <class Row>
int32_t replaced_walk(const ProximityImportanceInput& in, const Row& row, int32_t v,
                      float replacement) {
    const int32_t nc = *in.tree.node_counts;
    if (nc < 1 || in.tree.nodestatus[0] != kNodeInternal || in.tree.bestvar[0] < 0 ||
        in.tree.bestvar[0] >= in.samples.m)
        return 0;
    int32_t node = 0;
    for (int32_t steps = 0; steps < nc; ++steps) {
        const int32_t var = in.tree.bestvar[node];
        const float x = var == v ? replacement : row(var);
        bool left;
        if (in.samples.cat != nullptr && in.samples.cat[var] > 2) {
            left = category_split_goes_left(in.tree, node, in.samples.cat[var], x);
        } else {
            left = x <= in.tree.xbestsplit[node];
        }
        const int32_t child = in.tree.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        if (child < 0 || child >= nc) return child;
        if (in.tree.nodestatus[child] != kNodeInternal) return child;
        if (in.tree.bestvar[child] < 0 || in.tree.bestvar[child] >= in.samples.m) return child;
        node = child;
    }
    return node;
}

}  // namespace

void proximity_importance_tree(const ProximityImportanceInput& in, float* out) {
    const int32_t n = in.samples.n;
    const int32_t mdim = in.samples.m;
    const int32_t node_count = in.tree.node_counts != nullptr ? *in.tree.node_counts : 0;
    if (n <= 0 || mdim <= 0 || node_count <= 0) return;
    if (in.samples.x == nullptr && in.samples.csr == nullptr) return;
    const size_t md = static_cast<size_t>(mdim);
    const bool canonical = in.samples.csr != nullptr && in.samples.csr->is_canonical();
#pragma omp parallel num_threads(team_threads()) if (n > 64 && !omp_in_parallel())
    {
        std::vector<float> scratch;
        if (in.samples.csr != nullptr) scratch.resize(md);
#pragma omp for schedule(dynamic, 32)
        for (int32_t s = 0; s < n; ++s) {
            if (in.samples.nin[s] != 0) continue;
            const int32_t o = in.samples.nodextr[s];
            if (o < 0 || o >= node_count) continue;
            const int32_t* labels = in.samples.labels;
            if (labels != nullptr && labels[s] != in.tree.nodeclass[o]) continue;
            const float* rowp;
            if (in.samples.csr == nullptr) {
                rowp = in.samples.x + static_cast<size_t>(s) * md;
            } else {
                const SparseMatrixCSR& m = *in.samples.csr;
                if (canonical && s < m.n_rows) {
                    std::fill(scratch.begin(), scratch.end(), 0.0f);
                    for (int32_t q = m.indptr[s]; q < m.indptr[s + 1]; ++q) {
                        const int32_t c = m.indices[q];
                        if (c >= 0 && c < mdim) scratch[c] = m.data[q];
                    }
                } else {
                    for (int32_t c = 0; c < mdim; ++c) scratch[c] = m.csr_value_at(s, c);
                }
                rowp = scratch.data();
            }
            auto row = [rowp](int32_t var) { return rowp[var]; };
            for (int32_t v = 0; v < mdim; ++v) {
                int64_t q = (static_cast<int64_t>(in.tree_index) * 17 + s +
                             static_cast<int64_t>(v) * 31) % n;
                if (q < 0) q += n;
                if (q == s) q = (q + 1) % n;
                const float replacement =
                    in.samples.csr == nullptr
                        ? in.samples.x[static_cast<size_t>(q) * md + static_cast<size_t>(v)]
                        : in.samples.csr->csr_value_at(static_cast<int32_t>(q), v);
                if (replaced_walk(in, row, v, replacement) != o)
                    out[static_cast<size_t>(s) * md + static_cast<size_t>(v)] += in.inv_noob;
            }
        }
    }
}

}  // namespace rf
