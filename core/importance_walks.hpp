// The walks of the permutation importance: the rows they read (a sample's
// own, or with one variable taken from a partner), the walk rules of each
// route one step at a time, and walks taken side by side. Used by
// importance.cpp alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "node_arrays.hpp"
#include "sparse_matrix.hpp"
#include "tree_builder.hpp"

namespace rf {
namespace importance_walks {

// A row of one sample with variable m read from a partner row.
struct DenseRow {
    const float* x;
    int32_t mdim, s, p, m;
    float operator()(int32_t var) const {
        const int32_t row = var == m ? p : s;
        return x[static_cast<size_t>(row) * static_cast<size_t>(mdim) + static_cast<size_t>(var)];
    }
    // The sample's own value, and the partner's value of m.
    float own(int32_t var) const {
        return x[static_cast<size_t>(s) * static_cast<size_t>(mdim) + static_cast<size_t>(var)];
    }
    float moved() const {
        return x[static_cast<size_t>(p) * static_cast<size_t>(mdim) + static_cast<size_t>(m)];
    }
};

// Whether dense rows s and p hold other values of var (the comparison of
// leaves_own_walk: -0 and 0 alike, NaN differs).
struct DenseDiffers {
    const float* x;
    int32_t mdim, s, p;
    bool operator()(int32_t var) const {
        const size_t md = static_cast<size_t>(mdim);
        return !(x[static_cast<size_t>(s) * md + static_cast<size_t>(var)] ==
                 x[static_cast<size_t>(p) * md + static_cast<size_t>(var)]);
    }
};

struct CsrRow {
    const SparseMatrixCSR* x;
    int32_t s, p, m;
    float operator()(int32_t var) const { return x->csr_value_at(var == m ? p : s, var); }
    float own(int32_t var) const { return x->csr_value_at(s, var); }
    float moved() const { return x->csr_value_at(p, m); }
};

// Steps the importance walks have taken on this thread, own and permuted
// walks alike (a run passed at once counts one): what a tree's tables spare
// shows in it, where a clock would show the machine. Added once a walk.
inline thread_local int64_t walk_steps = 0;

// Adds a walk's steps (`steps` where it stands, from `first`) as it ends.
struct CountedSteps {
    const int32_t& steps;
    int32_t first;
    ~CountedSteps() { walk_steps += steps - first; }
};

// Nodes a walk may visit: the tree's own count.
inline int32_t node_count_of(const NodeArraysView& t) {
    return t.node_counts != nullptr ? *t.node_counts : 0;
}

inline bool is_categorical(const int32_t* cat, int32_t var) {
    return cat != nullptr && cat[var] > 2;
}

// Where a walk stands: its node and the number of steps taken; on an own
// walk also which of its recorded reads this is (-1: none).
struct WalkPoint {
    int32_t node = 0;
    int32_t steps = 0;
    int32_t read = -1;
};

// Ignores the reads of a walk.
struct NoReads {
    void operator()(int32_t, int32_t, int32_t) const {}
};

struct WalkRecord {
    int32_t cls = -1;  // -1: no record
    int32_t node = -1;
};

// Where a walk of `row` standing at `node` goes on from without reading a
// value: the walk's own next steps, taken at once where the row knows them
// (see the CSR table's stored rows), else `node` itself. Only within a tree:
// such a run counts as one step, and no walk of a tree nears the step bound.
template <class Row>
int32_t skip_known_steps(const Row&, int32_t node) {
    return node;
}

// Walk of the classification importance: a child outside the tree records
// the root.
// Every walk can start where another stood (`from`), and tells `on_read`
// (steps, node, variable) before it reads a value.
// The rules of one classification step at `node`, the walk's `steps`-th
// (nc: the walk's node bound): true with `node` moved on, false with the
// walk ended and its record in `rec`.
template <class Row, class OnRead>
bool classify_step(const NodeArraysView& t, const Row& row, const int32_t* cat, int32_t mdim,
                   int32_t nc, int32_t steps, int32_t& node,
                   WalkRecord& rec, const OnRead& on_read) {
    node = skip_known_steps(row, node);
    if (t.nodestatus[node] == kNodeTerminal) {
        rec.cls = t.nodeclass[node];
        rec.node = node;
        return false;
    }
    const int32_t var = t.bestvar[node];
    if (var < 0 || var >= mdim) return false;
    on_read(steps, node, var);
    const float v = row(var);
    bool left;
    if (is_categorical(cat, var)) {
        left = category_split_goes_left(t, node, cat[var], v);
    } else {
        left = v <= t.xbestsplit[node];
    }
    const int32_t child = t.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
    if (child < 1 || child >= nc) {
        rec.cls = t.nodeclass[0];
        rec.node = 0;
        return false;
    }
    node = child;
    return true;
}

template <class Row, class OnRead = NoReads>
WalkRecord classify_walk(const NodeArraysView& t, const Row& row, const int32_t* cat, int32_t mdim,
                         WalkPoint from = {}, OnRead on_read = {}) {
    WalkRecord rec;
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    int32_t steps = from.steps;
    const CountedSteps counted{steps, from.steps - 1};
    for (; steps < nc; ++steps)
        if (!classify_step(t, row, cat, mdim, nc, steps, node, rec, on_read))
            return rec;
    return rec;
}

// Walks of several rows side by side, one step of each in turn: each step
// waits for the node the step before chose, and walks taken together overlap
// those waits. Walk i is `row_at(i)` from `from[i]` with its result starting
// as `initial_at(i)`; step(row, steps, node, result) takes one step (false:
// the walk ended), and done(i, result) is told as each walk ends, in no
// particular order. nc bounds the steps, as in the walks one at a time.
template <class RowAt, class InitialAt, class Step, class Done>
void walk_side_by_side(int32_t nc, int32_t count, const RowAt& row_at, const WalkPoint* from,
                       const InitialAt& initial_at, const Step& step, const Done& done) {
    constexpr int32_t kLanes = 8;
    using Row = decltype(row_at(0));
    using Result = decltype(initial_at(0));
    struct Lane {
        int32_t walk, node, steps;
        Result result;
    };
    Lane lanes[kLanes];
    Row rows[kLanes];
    int32_t active = 0, next = 0;
    const auto start = [&](int32_t l) {
        lanes[l] = Lane{next, from[next].node, from[next].steps, initial_at(next)};
        rows[l] = row_at(next);
        ++next;
    };
    for (; active < kLanes && next < count; ++active) start(active);
    int64_t taken = 0;
    while (active > 0) {
        for (int32_t l = 0; l < active;) {
            Lane& lane = lanes[l];
            ++taken;
            if (lane.steps < nc && step(rows[l], lane.steps, lane.node, lane.result)) {
                ++lane.steps;
                ++l;
                continue;
            }
            done(lane.walk, lane.result);
            if (next < count) {
                start(l);
                ++l;
            } else {
                // The last lane takes this one's place.
                --active;
                lanes[l] = lanes[active];
                rows[l] = rows[active];
            }
        }
    }
    walk_steps += taken;
}

// Walk of the dense regression importance: the prediction reached, 0 for
// every invalid case and for running out of steps.
template <class Row, class OnRead = NoReads>
float regression_walk_dense(const NodeArraysView& t, const Row& row, const int32_t* cat,
                            int32_t mdim, WalkPoint from = {}, OnRead on_read = {}) {
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    int32_t steps = from.steps;
    const CountedSteps counted{steps, from.steps - 1};
    for (; steps < nc; ++steps) {
        if (t.nodestatus[node] == kNodeTerminal) return t.nodepred[node];
        const int32_t var = t.bestvar[node];
        if (var < 0 || var >= mdim) return 0.0f;
        on_read(steps, node, var);
        const float v = row(var);
        bool left;
        if (is_categorical(cat, var)) {
            left = category_split_goes_left(t, node, cat[var], v);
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
// steps) gives the tree's own prediction, a bad variable the prediction of
// the node where the walk stands.
// The rules of one step of the CSR regression walk at `node`, the walk's
// `steps`-th (nc: its node bound): true with `node` moved on, false with the
// walk ended and its prediction in `result` (left as it was, the tree's own
// prediction, at a bad child).
template <class Row, class OnRead>
bool regression_csr_step(const NodeArraysView& t, const Row& row, const int32_t* cat,
                         int32_t mdim, int32_t nc, int32_t steps, int32_t& node, float& result,
                         const OnRead& on_read) {
    node = skip_known_steps(row, node);
    if (t.nodestatus[node] == kNodeTerminal) {
        result = t.nodepred[node];
        return false;
    }
    const int32_t var = t.bestvar[node];
    if (var < 0 || var >= mdim) {
        result = t.nodepred[node];
        return false;
    }
    on_read(steps, node, var);
    const float v = row(var);
    bool left;
    if (is_categorical(cat, var)) {
        left = category_split_goes_left(t, node, cat[var], v);
    } else {
        left = v <= t.xbestsplit[node];
    }
    const int32_t child = t.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
    if (child < 0 || child >= nc) return false;
    node = child;
    return true;
}

template <class Row, class OnRead = NoReads>
float regression_walk_csr(const NodeArraysView& t, const Row& row, const int32_t* cat,
                          int32_t mdim, float own, WalkPoint from = {}, OnRead on_read = {}) {
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    float result = own;
    if (nc < 1) return own;
    int32_t steps = from.steps;
    const CountedSteps counted{steps, from.steps - 1};
    for (; steps < nc; ++steps)
        if (!regression_csr_step(t, row, cat, mdim, nc, steps, node, result, on_read))
            return result;
    return own;
}

}  // namespace importance_walks
}  // namespace rf
