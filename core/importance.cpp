#include "importance.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "importance_known_paths.hpp"
#include "importance_tables.hpp"
#include "importance_walks.hpp"
#include "index_draw.hpp"
#include "mt_state.hpp"
#include "run_options.hpp"
#include "sparse_matrix.hpp"
#include "team_threads.hpp"
#include "tree_builder.hpp"

namespace rf {

using namespace importance_walks;

namespace {

// Fewer permuted walks than this per tree run on the calling thread.
constexpr int64_t kParallelPermutedWalks = 2048;

void shuffle_with_seed(int32_t* a, int32_t count, uint32_t seed) {
    MtState rng(seed);
    for (int32_t j = count - 1; j >= 1; --j) std::swap(a[j], a[mt_draw_index(rng, j + 1)]);
}

std::vector<int32_t> oob_list(const int32_t* nin, int32_t nsample) {
    std::vector<int32_t> oob;
    for (int32_t i = 0; i < nsample; ++i)
        if (nin[i] == 0) oob.push_back(i);
    return oob;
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
    bool casewise;
    TreeImportance out;
    NodeArraysView tree;
    const int32_t* cat;
    const int32_t* nodextr;
};

// Used variables summed side by side: each variable's sum still adds its
// positions one by one in position order (the same double as alone), and the
// independent sums of a group overlap instead of waiting on one another.
constexpr int32_t kSumGroup = 8;

// Calls f(k, at) for each position whose walk with variable m permuted may
// differ from its own (every position without the tables), in position order;
// `at` is where its own walk first reads m.
template <class F>
void each_reader(WalkStarts::Cursor readers, int32_t noob, const F& f) {
    for (int32_t k = 0; k < noob; ++k) {
        WalkPoint at;
        if (!readers.reads(k, at)) {
            k = readers.resume ? readers.next_position(noob) - 1 : k;
            continue;
        }
        f(k, at);
    }
}

// Shared body of the two regression routines; predictions(m, readers, set)
// calls set(k, prediction) for each of used variable m's readers (OOB
// position k, its own walk reading m first where the cursor says), in any
// order, with its prediction with m permuted; own[k] is its prediction
// unpermuted, which every unused variable and every other position gets.
template <class Predictions>
void regression_importance(const RegressionArgs& a, const std::vector<int32_t>& oob,
                           const WalkStarts& starts, const std::vector<float>& own,
                           const Predictions& predictions) {
    const int32_t noob = static_cast<int32_t>(oob.size());
    const bool casewise = a.casewise;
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
    std::vector<int32_t> used;
    used.reserve(static_cast<size_t>(starts.used));
    for (int32_t m = 0; m < a.mdim; ++m) {
        if (starts.is_used(m)) {
            used.push_back(m);
        } else {
            a.out.avimp[m] += own_d;
            a.out.sqsd[m] += own_d * own_d;
        }
    }
    if (a.local && a.out.qimpm) {
#pragma omp parallel for num_threads(team_threads()) schedule(static) \
    if (a.mdim > 1 && int64_t(noob) * a.mdim > kParallelPermutedWalks && !omp_in_parallel())
        for (int32_t m = 0; m < a.mdim; ++m) {
            if (starts.is_used(m)) continue;
            for (int32_t k = 0; k < noob; ++k)
                a.out.qimpm[static_cast<size_t>(oob[k]) * md + m] +=
                    own_loss[k] / static_cast<float>(noob);
        }
    }
    const int32_t groups = (static_cast<int32_t>(used.size()) + kSumGroup - 1) / kSumGroup;
    // Groups are independent: each sums its variables' positions on one
    // thread and writes only its variables' entries.
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (groups > 1 && int64_t(noob) * starts.used > kParallelPermutedWalks && !omp_in_parallel())
    for (int32_t g = 0; g < groups; ++g) {
        const int32_t first = g * kSumGroup;
        const int32_t width = std::min(kSumGroup, static_cast<int32_t>(used.size()) - first);
        // Every position's loss for each variable of the group (noob x kSumGroup):
        // the unpermuted loss, replaced where the permuted walk may differ.
        std::vector<float> loss;
        Kept<float, 1>::take(loss);
        loss.resize(static_cast<size_t>(noob) * kSumGroup);
        for (int32_t k = 0; k < noob; ++k)
            std::fill_n(loss.data() + static_cast<size_t>(k) * kSumGroup, kSumGroup, own_loss[k]);
        for (int32_t j = 0; j < width; ++j) {
            const int32_t m = used[static_cast<size_t>(first + j)];
            predictions(m, starts.cursor(m), [&](int32_t k, float prediction) {
                const int32_t s = oob[k];
                const float r = prediction - a.y[s];
                loss[static_cast<size_t>(k) * kSumGroup + j] =
                    r * r * oob_weight(a.tree, a.nodextr, s, casewise);
            });
        }
        double sum[kSumGroup] = {};
        for (int32_t k = 0; k < noob; ++k) {
            const float* q = loss.data() + static_cast<size_t>(k) * kSumGroup;
            for (int32_t j = 0; j < kSumGroup; ++j) sum[j] += q[j];
        }
        for (int32_t j = 0; j < width; ++j) {
            const int32_t m = used[static_cast<size_t>(first + j)];
            if (a.local && a.out.qimpm)
                for (int32_t k = 0; k < noob; ++k)
                    a.out.qimpm[static_cast<size_t>(oob[k]) * md + m] +=
                        loss[static_cast<size_t>(k) * kSumGroup + j] / static_cast<float>(noob);
            const float d = static_cast<float>(sum[j] / noob - base / noob);
            a.out.avimp[m] += d;
            a.out.sqsd[m] += d * d;
        }
        Kept<float, 1>::give(loss);
    }
}

// The permuted walks of used variable m's readers on the CSR table route (OOB
// position k's partner at OOB position partner_position(k)): a reader whose
// walk never leaves its own gets own(k); the others walk side by side from
// where they leave it, their results starting as initial(k), one `step` at a
// time. done(k, result) is told for every reader, in no particular order.
template <class PartnerPosition, class Own, class Initial, class Step, class Done>
void table_walks(const WalkStarts& starts, const NodeArraysView& t, const int32_t* cat,
                 const UsedValues& table, const PartnerPosition& partner_position, int32_t m,
                 const Own& own, const Initial& initial, const Step& step, const Done& done) {
    const auto row_of = [&](int32_t k) { return table_row(table, k, partner_position(k), m); };
    std::vector<int32_t> walk_position;
    std::vector<WalkPoint> walk_from;
    const WalkStarts::Cursor readers = starts.cursor(m);
    for (const WalkStarts::Reader* r = readers.next; r != readers.end; ++r) {
        const WalkPoint from = leaves_own_walk(starts, t, cat, r->k, m, r->first, row_of(r->k));
        if (from.steps < 0) {
            done(r->k, own(r->k));
        } else {
            walk_position.push_back(r->k);
            walk_from.push_back(from);
        }
    }
    const auto position = [&](int32_t i) { return walk_position[static_cast<size_t>(i)]; };
    walk_side_by_side(
        node_count_of(t), static_cast<int32_t>(walk_position.size()),
        [&](int32_t i) { return row_of(position(i)); }, walk_from.data(),
        [&](int32_t i) { return initial(position(i)); }, step,
        [&](int32_t i, const auto& result) { done(position(i), result); });
}

}  // namespace

uint32_t importance_partner_seed(int32_t tree_seed) {
    uint32_t h = static_cast<uint32_t>(tree_seed) + 0x9E3779B9u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

void permuted_copy(const int32_t* src, int32_t* dst, int32_t count, uint32_t seed) {
    if (count <= 0) return;
    std::copy(src, src + count, dst);
    shuffle_with_seed(dst, count, seed);
}

namespace {

// The tree's partners: its OOB list shuffled by its own generator, so every
// tree compares a sample with another partner, whatever the thread count.
std::vector<int32_t> tree_partners(const std::vector<int32_t>& oob, int32_t tree_seed) {
    std::vector<int32_t> partner(oob.size());
    permuted_copy(oob.data(), partner.data(), static_cast<int32_t>(oob.size()),
                  importance_partner_seed(tree_seed));
    return partner;
}

// The baseline: the weight of the OOB samples the tree classifies right
// (their qimp entries too, with local importance).
double classification_baseline(const ClassImportanceInput& in, const TreeImportance& out,
                               const std::vector<int32_t>& oob) {
    const SampleRecord& rows = in.samples;
    const float fnoob = static_cast<float>(oob.size());
    double right = 0.0;
    for (int32_t i : oob)
        if (rows.labels[i] == in.jtr[i])
            right += oob_weight(in.tree, rows.nodextr, i, in.casewise);
    if (in.local && out.qimp)
        for (int32_t i : oob)
            if (rows.labels[i] == in.jtr[i])
                out.qimp[i] += oob_weight(in.tree, rows.nodextr, i, in.casewise) / fnoob;
    return right;
}

// The walks of one tree's OOB positions: each position's own walk (recorded
// where the variable-wise walks may leave it) and its walk with one variable
// read from its partner, on dense rows, the CSR table or CSR rows.
struct ClassWalks {
    const SampleRecord& rows;
    const NodeArraysView& t;
    const std::vector<int32_t>& oob;
    const std::vector<int32_t>& partner;
    const int32_t noob;
    WalkStarts starts;
    const UsedValues table;
    std::vector<WalkRecord> own;
    KnownPaths paths;

    ClassWalks(const ClassImportanceInput& in, const std::vector<int32_t>& oob_list,
               const std::vector<int32_t>& partners)
        : rows(in.samples),
          t(in.tree),
          oob(oob_list),
          partner(partners),
          noob(static_cast<int32_t>(oob_list.size())),
          starts(in.tree, noob, in.samples.m),
          table(in.samples.csr != nullptr
                    ? UsedValues(*in.samples.csr, in.samples.csr_columns, oob_list, starts,
                                 in.samples.n, in.tree, in.samples.cat)
                    : UsedValues()),
          own(starts.resume ? static_cast<size_t>(noob) : 0),
          paths(in.tree, in.samples.cat, in.samples.m, 1, in.samples.nodextr) {
        walk_own();
    }

    bool csr() const { return rows.csr != nullptr; }

    // Position k's own walk, its reads told to `recorder`.
    template <class Row, class Recorder>
    WalkRecord own_walk(int32_t k, const Row& row, Recorder recorder) {
        const int32_t leaf = paths.walk_to(oob[k], row, recorder);
        if (leaf >= 0) return WalkRecord{t.nodeclass[leaf], leaf};
        return classify_walk(t, row, rows.cat, rows.m, WalkPoint{}, recorder);
    }

    void walk_own() {
        const int32_t mdim = rows.m;
        for (int32_t k = 0; starts.resume && k < noob; ++k) {
            const int32_t s = oob[k];
            const int32_t p = partner[k];
            own[k] = !csr() ? own_walk(k, DenseRow{rows.x, mdim, s, s, -1},
                                       starts.recorder(k, DenseDiffers{rows.x, mdim, s, p}))
                     : table.ready
                         ? own_walk(k, table_row(table, k, table.position[p], -1),
                                    starts.recorder(k, table.differs(k, table.position[p])))
                         : own_walk(k, CsrRow{rows.csr, s, s, -1}, starts.recorder(k));
        }
        starts.finish(noob);
    }

    // Position k's class with variable m read from its partner.
    template <class Row>
    WalkRecord permuted(int32_t k, int32_t m, WalkPoint at, const Row& row) const {
        const WalkPoint from = leaves_own_walk(starts, t, rows.cat, k, m, at, row);
        return from.steps < 0 ? own[k] : classify_walk(t, row, rows.cat, rows.m, from);
    }

    // Position k's record with m read from its partner, its own walk reading m first at `at`.
    WalkRecord moved(int32_t k, int32_t m, WalkPoint at) const {
        const int32_t s = oob[k];
        return !csr() ? permuted(k, m, at, DenseRow{rows.x, rows.m, s, partner[k], m})
               : table.ready
                   ? permuted(k, m, at, table_row(table, k, table.position[partner[k]], m))
                   : permuted(k, m, at, CsrRow{rows.csr, s, partner[k], m});
    }
};

// Without case weights or local importance a right position adds 1 and
// nothing else: G is a count, the same double in any order of summing, so
// only the positions whose walks read m are visited, from the count of the
// own walks that are right.
struct RightCount {
    std::vector<char> own_right;
    int64_t own_right_count = 0;

    explicit RightCount(const ClassWalks& w) : own_right(static_cast<size_t>(w.noob)) {
        for (int32_t k = 0; k < w.noob; ++k) {
            own_right[k] = w.own[k].cls >= 0 && w.own[k].cls == w.rows.labels[w.oob[k]];
            own_right_count += own_right[k];
        }
    }

    // The right positions with variable m read from the partners.
    double with_permuted(const ClassWalks& w, int32_t m) const {
        int64_t count = own_right_count;
        const auto add = [&](int32_t k, const WalkRecord& rec) {
            count += (rec.cls >= 0 && rec.cls == w.rows.labels[w.oob[k]] ? 1 : 0) - own_right[k];
        };
        if (w.table.ready) {
            const int32_t nc = node_count_of(w.t);
            table_walks(
                w.starts, w.t, w.rows.cat, w.table,
                [&](int32_t k) { return w.table.position[w.partner[k]]; }, m,
                [&](int32_t k) { return w.own[k]; }, [](int32_t) { return WalkRecord{}; },
                [&](const TableRow& row, int32_t steps, int32_t& node, WalkRecord& rec) {
                    return classify_step(w.t, row, w.rows.cat, w.rows.m, nc, steps, node,
                                         rec, NoReads{});
                },
                add);
        } else {
            const WalkStarts::Cursor readers = w.starts.cursor(m);
            for (const WalkStarts::Reader* r = readers.next; r != readers.end; ++r)
                add(r->k, w.moved(r->k, m, r->first));
        }
        return static_cast<double>(count);
    }
};

// The weight of the right positions with variable m read from the partners,
// in position order; with local importance each adds its weight / noob to
// its qimpm entry.
double weighted_right(const ClassWalks& w, int32_t m, bool casewise, float* qimpm) {
    const size_t md = static_cast<size_t>(w.rows.m);
    const float fnoob = static_cast<float>(w.noob);
    WalkStarts::Cursor readers = w.starts.cursor(m);
    double G = 0.0;
    for (int32_t k = 0; k < w.noob; ++k) {
        const int32_t s = w.oob[k];
        WalkPoint at;
        const WalkRecord rec = !readers.reads(k, at) ? w.own[k] : w.moved(k, m, at);
        if (rec.cls < 0 || rec.cls != w.rows.labels[s]) continue;
        const float wt = casewise && rec.node >= 0 && rec.node < node_count_of(w.t)
                             ? w.t.tnodewt[rec.node]
                             : 1.0f;
        G += wt;
        if (qimpm) qimpm[static_cast<size_t>(s) * md + m] += wt / fnoob;
    }
    return G;
}

// A variable the tree never reads: the permuted walk cannot change, so each
// right sample keeps its weight in its local importance.
void unused_variable_local(const ClassImportanceInput& in, const std::vector<int32_t>& oob,
                           int32_t m, float* qimpm) {
    const SampleRecord& rows = in.samples;
    const size_t md = static_cast<size_t>(rows.m);
    const float fnoob = static_cast<float>(oob.size());
    for (int32_t s : oob)
        if (rows.labels[s] == in.jtr[s])
            qimpm[static_cast<size_t>(s) * md + m] +=
                oob_weight(in.tree, rows.nodextr, s, in.casewise) / fnoob;
}

}  // namespace

void permutation_importance_classification(const ClassImportanceInput& in,
                                           const TreeImportance& out) {
    const int32_t n = in.samples.n;
    const int32_t mdim = in.samples.m;
    zero_outputs(out, n, mdim);
    if (n <= 0 || mdim <= 0) return;
    const std::vector<int32_t> oob = oob_list(in.samples.nin, n);
    const int32_t noob = static_cast<int32_t>(oob.size());
    const double right = classification_baseline(in, out, oob);
    if (noob == 0) return;

    const std::vector<int32_t> partner = tree_partners(oob, in.tree_seed);
    const ClassWalks walks(in, oob, partner);
    float* qimpm = in.local ? out.qimpm : nullptr;
    const bool counted = walks.starts.resume && !in.casewise && qimpm == nullptr;
    std::optional<RightCount> count;
    if (counted) count.emplace(walks);

#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (mdim > 1 && int64_t(noob) * walks.starts.used > kParallelPermutedWalks && !omp_in_parallel())
    for (int32_t m = 0; m < mdim; ++m) {
        if (!walks.starts.is_used(m)) {
            if (qimpm) unused_variable_local(in, oob, m, qimpm);
            continue;
        }
        const double G = count ? count->with_permuted(walks, m)
                               : weighted_right(walks, m, in.casewise, qimpm);
        const float f = static_cast<float>((right - G) / noob);
        out.avimp[m] += f;
        out.sqsd[m] += f * f;
    }
}

void permutation_importance_regression(const RegressionImportanceInput& in,
                                       const TreeImportance& out) {
    const SampleRecord& rows = in.samples;
    const int32_t nsample = rows.n;
    const int32_t mdim = rows.m;
    const std::vector<int32_t> oob = start_regression_importance(out, rows.nin, nsample, mdim);
    if (oob.empty()) return;
    const NodeArraysView& t = in.tree;
    const int32_t* cat = rows.cat;
    const float* pred = in.pred;
    const RegressionArgs a{nsample,     mdim, rows.y, rows.nin, pred,        in.local,
                           in.casewise, out,  t,      cat,      rows.nodextr};
    const int32_t noob = static_cast<int32_t>(oob.size());
    const std::vector<int32_t> partner = tree_partners(oob, in.tree_seed);
    std::vector<float> own(oob.size());
    if (rows.csr == nullptr) {
        const float* x = rows.x;
        apply_thread_count();
        WalkStarts starts(t, noob, mdim);
        KnownPaths paths(t, cat, mdim, 0, rows.nodextr);
        for (int32_t k = 0; k < noob; ++k) {
            const DenseRow row{x, mdim, oob[k], oob[k], -1};
            if (!starts.resume) {
                own[k] = regression_walk_dense(t, row, cat, mdim);
                continue;
            }
            auto recorder = starts.recorder(k, DenseDiffers{x, mdim, oob[k], partner[k]});
            const int32_t leaf = paths.walk_to(oob[k], row, recorder);
            own[k] = leaf >= 0 ? t.nodepred[leaf]
                               : regression_walk_dense(t, row, cat, mdim, WalkPoint{}, recorder);
        }
        starts.finish(noob);
        regression_importance(
            a, oob, starts, own,
            [&](int32_t m, WalkStarts::Cursor readers, const auto& set) {
                each_reader(readers, noob, [&](int32_t k, WalkPoint at) {
                    const DenseRow row{x, mdim, oob[k], partner[k], m};
                    const WalkPoint from = leaves_own_walk(starts, t, cat, k, m, at, row);
                    set(k, from.steps < 0 ? own[k]
                                          : regression_walk_dense(t, row, cat, mdim, from));
                });
            });
        return;
    }
    const SparseMatrixCSR& x = *rows.csr;
    WalkStarts starts(t, noob, mdim);
    const UsedValues table(x, rows.csr_columns, oob, starts, nsample, t, cat);
    KnownPaths paths(t, cat, mdim, 0, rows.nodextr);
    // Position k's own walk, its reads told to `recorder`.
    const auto own_walk = [&](int32_t k, const auto& row, auto recorder) {
        const int32_t leaf = paths.walk_to(oob[k], row, recorder);
        if (leaf >= 0) return t.nodepred[leaf];
        return regression_walk_csr(t, row, cat, mdim, pred[oob[k]], WalkPoint{}, recorder);
    };
    for (int32_t k = 0; k < noob; ++k) {
        const CsrRow row{&x, oob[k], oob[k], -1};
        const float mine = pred[oob[k]];
        own[k] = table.ready   ? own_walk(k, table_row(table, k, table.position[partner[k]], -1),
                                          starts.recorder(k, table.differs(
                                                             k, table.position[partner[k]])))
                 : starts.resume ? own_walk(k, row, starts.recorder(k))
                                 : regression_walk_csr(t, row, cat, mdim, mine);
    }
    starts.finish(noob);
    const auto permuted = [&](int32_t k, int32_t m, int32_t s, WalkPoint at, const auto& row) {
        const WalkPoint from = leaves_own_walk(starts, t, cat, k, m, at, row);
        return from.steps < 0 ? own[k] : regression_walk_csr(t, row, cat, mdim, pred[s], from);
    };
    const int32_t nc = node_count_of(t);
    regression_importance(a, oob, starts, own, [&](int32_t m, WalkStarts::Cursor readers,
                                                   const auto& set) {
        if (!table.ready) {
            each_reader(readers, noob, [&](int32_t k, WalkPoint at) {
                set(k, permuted(k, m, oob[k], at, CsrRow{&x, oob[k], partner[k], m}));
            });
            return;
        }
        table_walks(
            starts, t, cat, table, [&](int32_t k) { return table.position[partner[k]]; }, m,
            [&](int32_t k) { return own[k]; }, [&](int32_t k) { return pred[oob[k]]; },
            [&](const TableRow& row, int32_t steps, int32_t& node, float& result) {
                return regression_csr_step(t, row, cat, mdim, nc, steps, node, result, NoReads{});
            },
            set);
    });
}

namespace {

// The record of the positional regression routines (no column copy).
RegressionImportanceInput regression_input(const float* x, const SparseMatrixCSR* csr,
                                           int32_t nsample, int32_t mdim, const float* y,
                                           const int32_t* nin, const float* pred, int32_t local,
                                           const NodeArraysView& tree, const int32_t* cat,
                                           const int32_t* nodextr, int32_t tree_seed,
                                           bool casewise) {
    RegressionImportanceInput in;
    in.samples.x = x;
    in.samples.csr = csr;
    in.samples.y = y;
    in.samples.cat = cat;
    in.samples.nin = nin;
    in.samples.nodextr = nodextr;
    in.samples.n = nsample;
    in.samples.m = mdim;
    in.pred = pred;
    in.local = local != 0;
    in.casewise = casewise;
    in.tree_seed = tree_seed;
    in.tree = tree;
    return in;
}

}  // namespace

void permutation_importance_regression(const float* x, int32_t nsample, int32_t mdim,
                                       const float* y, const int32_t* nin, const float* pred,
                                       int32_t local, float* qimp, float* qimpm, float* avimp,
                                       float* sqsd, const int32_t* treemap,
                                       const int32_t* nodestatus, const float* xbestsplit,
                                       const int32_t* bestvar, const float* nodepred,
                                       const float* tnodewt, int32_t node_count,
                                       const int32_t* cat, int32_t maxcat,
                                       const int32_t* catgoleft, const int32_t* nodextr,
                                       int32_t tree_seed, bool casewise) {
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    permutation_importance_regression(
        regression_input(x, nullptr, nsample, mdim, y, nin, pred, local, t, cat, nodextr,
                         tree_seed, casewise),
        TreeImportance{qimp, qimpm, avimp, sqsd});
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
                                           const int32_t* nodextr, int32_t tree_seed,
                                           bool casewise) {
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    permutation_importance_regression(
        regression_input(nullptr, &x, nsample, mdim, y, nin, pred, local, t, cat, nodextr,
                         tree_seed, casewise),
        TreeImportance{qimp, qimpm, avimp, sqsd});
}

}  // namespace rf
