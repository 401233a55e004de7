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

// Nodes a walk may visit: the tree's own count.
int32_t node_count_of(const NodeArraysView& t) {
    return t.node_counts != nullptr ? *t.node_counts : 0;
}

bool is_categorical(const int32_t* cat, int32_t var) { return cat != nullptr && cat[var] > 2; }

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

// Walk of the classification importance. `strict_categories`: the CSR form
// ends the walk without a record on a category outside the table (the dense
// form sends it left); a child outside the tree records the root in both.
// Every walk can start where another stood (`from`), and tells `on_read`
// (steps, node, variable) before it reads a value.
// The rules of one classification step at `node`, the walk's `steps`-th
// (nc: the walk's node bound): true with `node` moved on, false with the
// walk ended and its record in `rec`.
template <class Row, class OnRead>
bool classify_step(const NodeArraysView& t, const Row& row, const int32_t* cat, int32_t mdim,
                   bool strict_categories, int32_t nc, int32_t steps, int32_t& node,
                   WalkRecord& rec, const OnRead& on_read) {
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
        const int32_t c = category_index_f(v);
        const bool in_table = t.catgoleft != nullptr && c >= 0 && c < t.maxcat;
        if (!in_table) {
            if (strict_categories) return false;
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
        return false;
    }
    node = child;
    return true;
}

template <class Row, class OnRead = NoReads>
WalkRecord classify_walk(const NodeArraysView& t, const Row& row, const int32_t* cat, int32_t mdim,
                         bool strict_categories, WalkPoint from = {}, OnRead on_read = {}) {
    WalkRecord rec;
    const int32_t nc = node_count_of(t);
    int32_t node = from.node;
    for (int32_t steps = from.steps; steps < nc; ++steps)
        if (!classify_step(t, row, cat, mdim, strict_categories, nc, steps, node, rec, on_read))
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
    while (active > 0) {
        for (int32_t l = 0; l < active;) {
            Lane& lane = lanes[l];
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
// The rules of one step of the CSR regression walk at `node`, the walk's
// `steps`-th (nc: its node bound): true with `node` moved on, false with the
// walk ended and its prediction in `result` (left as it was, the tree's own
// prediction, at a bad child).
template <class Row, class OnRead>
bool regression_csr_step(const NodeArraysView& t, const Row& row, const int32_t* cat,
                         int32_t mdim, int32_t nc, int32_t steps, int32_t& node, float& result,
                         const OnRead& on_read) {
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
        const int32_t c = category_index_f(v);
        if (t.catgoleft == nullptr || c < 0 || c >= t.maxcat) {
            result = t.nodepred[node];
            return false;
        }
        left = t.catgoleft[static_cast<size_t>(node) * t.maxcat + c] == 1;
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
    for (int32_t steps = from.steps; steps < nc; ++steps)
        if (!regression_csr_step(t, row, cat, mdim, nc, steps, node, result, on_read))
            return result;
    return own;
}

// An out-of-bag row's own walk ends, as a rule, at the terminal node its
// out-of-bag walk found, and the path from the root to that node follows
// from the tree alone. Checking that the row takes this path reads the
// values a walk reads, but no step waits for the node the step before chose,
// so the long walks of sparse data cost a fraction of walking them. Whatever
// a check does not settle (a categorical split, a bad variable or child, a
// walk that ends elsewhere) leaves the row to the walk itself.
class KnownPaths {
public:
    // `lowest_child`: the smallest child the walk follows (classification
    // records the root at child 0, regression walks on).
    KnownPaths(const NodeArraysView& t, const int32_t* cat, int32_t mdim, int32_t lowest_child)
        : t_(t), cat_(cat), mdim_(mdim), nc_(node_count_of(t)), lowest_child_(lowest_child),
          parent_(static_cast<size_t>(std::max(nc_, 0)), -1) {
        for (int32_t j = 0; j < nc_; ++j) {
            if (t.nodestatus[j] == kNodeTerminal) continue;
            for (int32_t side = 0; side < 2; ++side) {
                const int32_t c = t.treemap[2 * static_cast<size_t>(j) + side];
                if (c >= 1 && c < nc_ && parent_[static_cast<size_t>(c)] < 0)
                    parent_[static_cast<size_t>(c)] = j;
            }
        }
    }

    // Whether the walk of `row` from the root ends at terminal node `leaf`
    // by the path above, each step numeric with a valid variable and child;
    // if so, tells `on_read` every read of that walk, in order.
    template <class Row, class OnRead>
    bool walk_to(int32_t leaf, const Row& row, OnRead& on_read) {
        if (leaf < 0 || leaf >= nc_ || t_.nodestatus[leaf] != kNodeTerminal) return false;
        const int32_t* path = path_to(leaf);
        if (path == nullptr) return false;
        const size_t steps = static_cast<size_t>(path_length_[static_cast<size_t>(leaf)]) - 1;
        bool follows = true;
        for (size_t i = 0; i < steps; ++i) {
            const int32_t node = path[i];
            const int32_t var = t_.bestvar[node];
            if (t_.nodestatus[node] == kNodeTerminal || var < 0 || var >= mdim_ ||
                is_categorical(cat_, var))
                return false;
            const bool left = row(var) <= t_.xbestsplit[node];
            const int32_t child = t_.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
            follows &= child == path[i + 1] && child >= lowest_child_;
        }
        if (!follows) return false;
        for (size_t i = 0; i < steps; ++i)
            on_read(static_cast<int32_t>(i), path[i], t_.bestvar[path[i]]);
        return true;
    }

private:
    // The path from the root to `leaf` (root first), found once a leaf: the
    // out-of-bag rows share their tree's few leaves. Null: none.
    const int32_t* path_to(int32_t leaf) {
        const size_t l = static_cast<size_t>(leaf);
        if (path_begin_.empty()) {
            path_begin_.assign(static_cast<size_t>(nc_), -1);
            path_length_.assign(static_cast<size_t>(nc_), 0);
        }
        if (path_begin_[l] == -1) {
            const size_t begin = paths_.size();
            int32_t node = leaf;
            for (; node > 0; node = parent_[static_cast<size_t>(node)]) {
                if (paths_.size() - begin >= static_cast<size_t>(nc_)) break;  // not a tree
                paths_.push_back(node);
            }
            if (node != 0) {
                paths_.resize(begin);
                path_begin_[l] = -2;
                return nullptr;
            }
            paths_.push_back(0);
            std::reverse(paths_.begin() + static_cast<std::ptrdiff_t>(begin), paths_.end());
            path_begin_[l] = static_cast<int64_t>(begin);
            path_length_[l] = static_cast<int32_t>(paths_.size() - begin);
        }
        return path_begin_[l] < 0 ? nullptr : paths_.data() + path_begin_[l];
    }

    const NodeArraysView& t_;
    const int32_t* cat_;
    int32_t mdim_, nc_, lowest_child_;
    std::vector<int32_t> parent_;  // the node whose split leads to each node; -1 for none
    std::vector<int32_t> paths_;   // the paths found so far, root first, one after another
    std::vector<int64_t> path_begin_;   // per leaf: its path in paths_; -1 not yet, -2 none
    std::vector<int32_t> path_length_;  // per leaf: nodes on its path
};

// The tables' largest buffers, kept per thread from one tree to the next:
// fresh ones fault their pages in at every tree, on every thread at once.
// A buffer goes back only when larger than the one kept, and up to a bound.
template <class T, int Slot>
struct Kept {
    static constexpr size_t kMaxBytes = size_t{16} << 20;
    static std::vector<T>& pool() {
        static thread_local std::vector<T> v;
        return v;
    }
    static void take(std::vector<T>& v) {
        v.swap(pool());
        v.clear();
    }
    static void give(std::vector<T>& v) {
        if (v.capacity() <= pool().capacity() || v.capacity() * sizeof(T) > kMaxBytes) return;
        v.clear();
        v.swap(pool());
    }
};

// The walk of a sample with variable m taken from a partner is its own walk
// up to the first node that reads m, and the same walk when no node on the
// way reads m; a variable no split of the tree uses (`used`) never changes
// it. Each used variable keeps the out-of-bag positions whose own walks read
// it, in position order, with that first point, so a permuted walk starts
// there or is not walked again: the same answers for a fraction of the node
// visits.
//
// Past that point the permuted walk still follows the own walk as long as
// every node reading m decides as it did: the nodes between read the
// sample's own values. Each position's own walk is kept as the list of its
// reads, each linked to the next read of the same variable, so a permuted
// walk jumps from one read of m to the next and is walked only from the
// first node where its decision differs. Deep chains of splits (sparse data)
// then cost a few reads per position and variable, not the rest of the
// chain. A variable whose value the partner shares cannot change the walk:
// its reads are not kept, and the position is no reader of it (in sparse
// data, most: both values are 0).
struct WalkStarts {
    // Tables above this many entries are not kept (every walk starts at the root).
    static constexpr int64_t kMaxEntries = int64_t{1} << 22;

    // One recorded read of an own walk: its node, its step, and which of the
    // position's recorded reads is the next one of the same variable (-1: none).
    struct Read {
        int32_t node;
        int32_t steps;
        int32_t next;
    };

    // A position whose own walk reads a variable, and where it first does.
    struct Reader {
        int32_t k;
        WalkPoint first;
    };

    std::vector<int32_t> column;  // mdim: the table column of a used variable, else -1
    int32_t used = 0;
    bool resume = false;
    // The readers of each used variable (from: used + 1 offsets), gathered
    // variable by variable from `found` once the own walks are done.
    std::vector<Reader> readers;
    std::vector<size_t> from;
    std::vector<std::pair<int32_t, Reader>> found;  // (column, reader) in position order
    // The own walks' reads, position after position (begin: noob + 1 offsets);
    // dropped (chained false) past kMaxEntries reads.
    bool chained = false;
    std::vector<Read> reads;
    std::vector<size_t> begin;
    std::vector<int32_t> last;  // used: step of the current position's latest read
    std::vector<int32_t> seen_by;  // used: the latest position whose own walk read it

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
        if (resume) {
            Kept<Read, 0>::take(reads);
            Kept<size_t, 0>::take(begin);
            Kept<Reader, 0>::take(readers);
            Kept<std::pair<int32_t, Reader>, 0>::take(found);
            chained = true;
            begin.assign(static_cast<size_t>(noob) + 1, 0);
            last.assign(static_cast<size_t>(used), -1);
            seen_by.assign(static_cast<size_t>(used), -1);
            found.reserve(static_cast<size_t>(noob) * static_cast<size_t>(std::min(used, 32)));
        }
    }
    ~WalkStarts() {
        Kept<Read, 0>::give(reads);
        Kept<size_t, 0>::give(begin);
        Kept<Reader, 0>::give(readers);
        Kept<std::pair<int32_t, Reader>, 0>::give(found);
    }
    WalkStarts(const WalkStarts&) = delete;
    WalkStarts& operator=(const WalkStarts&) = delete;
    bool is_used(int32_t m) const { return column[static_cast<size_t>(m)] >= 0; }
    // Recorder of position k's own walk; the positions' own walks run in
    // order, each once. `differs(var)`: whether the partner's value of var
    // may differ from the position's own. Where it is the same, the walk with
    // var permuted is the own walk, so the position is no reader of var.
    template <class Differs>
    auto recorder(int32_t k, Differs differs) {
        if (chained) begin[static_cast<size_t>(k)] = reads.size();
        return [this, k, differs](int32_t steps, int32_t node, int32_t var) {
            // Nothing is recorded of a variable no permuted walk can change.
            if (!differs(var)) return;
            const int32_t c = column[static_cast<size_t>(var)];
            const bool seen = seen_by[static_cast<size_t>(c)] == k;
            const int32_t read = chained ? record(k, steps, node, c, seen) : -1;
            if (seen) return;
            seen_by[static_cast<size_t>(c)] = k;
            found.emplace_back(c, Reader{k, WalkPoint{node, steps, read}});
        };
    }
    // Without a cheap read of the partner's values every position reading a
    // variable is its reader.
    auto recorder(int32_t k) {
        return recorder(k, [](int32_t) { return true; });
    }
    // Records a read of table column c by position k; returns its index
    // among the position's reads (-1: too many reads, the walks are left
    // unchained).
    int32_t record(int32_t k, int32_t steps, int32_t node, int32_t c, bool seen) {
        const size_t b = begin[static_cast<size_t>(k)];
        if (static_cast<int64_t>(reads.size()) >= kMaxEntries) {
            chained = false;
            std::vector<Read>().swap(reads);
            return -1;
        }
        const int32_t index = static_cast<int32_t>(reads.size() - b);
        if (seen) reads[b + static_cast<size_t>(last[static_cast<size_t>(c)])].next = index;
        last[static_cast<size_t>(c)] = index;
        reads.push_back(Read{node, steps, -1});
        return index;
    }
    // Closes the tables after the last own walk: a stable counting sort of
    // the readers by variable keeps each variable's in position order.
    void finish(int32_t noob) {
        if (chained) begin[static_cast<size_t>(noob)] = reads.size();
        if (!resume) return;
        from.assign(static_cast<size_t>(used) + 1, 0);
        for (const auto& f : found) ++from[static_cast<size_t>(f.first) + 1];
        for (size_t c = 0; c < static_cast<size_t>(used); ++c) from[c + 1] += from[c];
        readers.resize(found.size());
        std::vector<size_t> next(from.begin(), from.end() - 1);
        for (const auto& f : found) readers[next[static_cast<size_t>(f.first)]++] = f.second;
        found.clear();  // its buffer goes back to the thread's pool
    }
    // Walks the positions of used variable m in order: each either reads m
    // (its permuted walk starts at `at`) or keeps its own walk's result;
    // without the tables every position walks from the root.
    struct Cursor {
        const Reader* next;
        const Reader* end;
        bool resume;
        // Position k's permuted walk may differ from its own; `at` is where.
        bool reads(int32_t k, WalkPoint& at) {
            if (!resume) {
                at = WalkPoint{};
                return true;
            }
            if (next == end || next->k != k) return false;
            at = next->first;
            ++next;
            return true;
        }
        // The next position that reads the variable (`noob` past the last).
        int32_t next_position(int32_t noob) const { return next == end ? noob : next->k; }
    };
    Cursor cursor(int32_t m) const {
        if (!resume) return Cursor{nullptr, nullptr, false};
        const size_t c = static_cast<size_t>(column[static_cast<size_t>(m)]);
        return Cursor{readers.data() + from[c], readers.data() + from[c + 1], true};
    }
    // The read of variable m after `p` on position k's own walk (steps -1: none).
    WalkPoint next_read(int32_t k, WalkPoint p) const {
        const size_t b = begin[static_cast<size_t>(k)];
        const int32_t i = reads[b + static_cast<size_t>(p.read)].next;
        if (i < 0) return WalkPoint{0, -1};
        const Read& r = reads[b + static_cast<size_t>(i)];
        return WalkPoint{r.node, r.steps, i};
    }
};

// Side a split at `node` on variable var sends value v to (0 left, 1 right),
// -1 for a category outside the table, which only a full walk settles.
int32_t plain_side(const NodeArraysView& t, const int32_t* cat, int32_t node, int32_t var,
                   float v) {
    if (is_categorical(cat, var)) {
        const int32_t c = category_index_f(v);
        if (t.catgoleft == nullptr || c < 0 || c >= t.maxcat) return -1;
        return t.catgoleft[static_cast<size_t>(node) * t.maxcat + c] == 1 ? 0 : 1;
    }
    return v <= t.xbestsplit[node] ? 0 : 1;
}

// Where position k's walk with variable m read from a partner (`row`) first
// leaves its own walk (steps -1: it never does, so it ends as the own walk),
// from p, its first read of m. Without the tables every walk starts at the root.
template <class Row>
WalkPoint leaves_own_walk(const WalkStarts& s, const NodeArraysView& t, const int32_t* cat,
                          int32_t k, int32_t m, WalkPoint p, const Row& row) {
    if (!s.resume) return p;
    const float own = row.own(m);
    const float moved = row.moved();
    // The same value decides every node the same way.
    if (own == moved) return WalkPoint{0, -1};
    if (!s.chained) return p;
    while (p.steps >= 0) {
        const int32_t side = plain_side(t, cat, p.node, m, own);
        if (side < 0 || side != plain_side(t, cat, p.node, m, moved)) return p;
        p = s.next_read(k, p);
    }
    return p;
}

// The out-of-bag rows' values at the used variables, read once from the CSR
// rows (absent entries 0): a walk then reads a cell where it would scan a
// row. Kept with the walk-start table, and only for canonical rows, where
// each column occurs once, as csr_value_at finds it; a column copy of the
// matrix (`columns`, or null) is made only of canonical ones, which spares
// the check of every row at every tree.
struct UsedValues {
    bool ready = false;
    int32_t used = 0;
    const int32_t* column = nullptr;
    std::vector<float> cells;        // noob x used
    std::vector<int32_t> position;   // nsample: OOB position of a sample, -1 in bag

    UsedValues() = default;
    UsedValues(UsedValues&&) = default;
    ~UsedValues() {
        Kept<float, 0>::give(cells);
    }
    // Whether OOB positions k and kp hold other values of used variable var
    // (the comparison of leaves_own_walk: -0 and 0 alike, NaN differs). Reads
    // the two rows, which an own walk reads one after another anyway.
    struct Differs {
        const float* mine;
        const float* partner;
        const int32_t* column;
        bool operator()(int32_t var) const { return !(mine[column[var]] == partner[column[var]]); }
    };
    Differs differs(int32_t k, int32_t kp) const {
        const size_t u = static_cast<size_t>(used);
        return Differs{cells.data() + static_cast<size_t>(k) * u,
                       cells.data() + static_cast<size_t>(kp) * u, column};
    }
    UsedValues(const SparseMatrixCSR& x, const SparseColumns* columns,
               const std::vector<int32_t>& oob, const WalkStarts& starts, int32_t nsample) {
        const bool canonical = (columns != nullptr && columns->matches(x)) || x.is_canonical();
        if (!starts.resume || x.n_rows < nsample || !canonical) return;
        ready = true;
        used = starts.used;
        column = starts.column.data();
        const int32_t width = static_cast<int32_t>(starts.column.size());
        Kept<float, 0>::take(cells);
        cells.assign(oob.size() * static_cast<size_t>(used), 0.0f);
        position.assign(static_cast<size_t>(std::max(nsample, 0)), -1);
        for (size_t k = 0; k < oob.size(); ++k)
            position[static_cast<size_t>(oob[k])] = static_cast<int32_t>(k);
        // From the used variables' columns where they hold fewer entries than
        // the out-of-bag rows (a tree of wide data reads few columns).
        const bool copy = columns != nullptr && columns->matches(x);
        if (copy && column_entries(*columns, width) < row_entries(x, oob)) {
            fill_from_columns(*columns, width);
        } else {
            fill_from_rows(x, oob, width);
        }
    }

private:
    int64_t column_entries(const SparseColumns& columns, int32_t width) const {
        int64_t entries = 0;
        for (int32_t var = 0; var < std::min(width, columns.n_cols); ++var)
            if (column[var] >= 0)
                entries += columns.colptr[static_cast<size_t>(var) + 1] -
                           columns.colptr[static_cast<size_t>(var)];
        return entries;
    }
    static int64_t row_entries(const SparseMatrixCSR& x, const std::vector<int32_t>& oob) {
        int64_t entries = 0;
        for (const int32_t s : oob) entries += x.indptr[s + 1] - x.indptr[s];
        return entries;
    }
    void fill_from_columns(const SparseColumns& columns, int32_t width) {
        const size_t u = static_cast<size_t>(used);
        for (int32_t var = 0; var < std::min(width, columns.n_cols); ++var) {
            const int32_t c = column[var];
            if (c < 0) continue;
            for (int32_t e = columns.colptr[static_cast<size_t>(var)];
                 e < columns.colptr[static_cast<size_t>(var) + 1]; ++e) {
                const int32_t k = position[static_cast<size_t>(columns.rows[static_cast<size_t>(e)])];
                if (k >= 0)
                    cells[static_cast<size_t>(k) * u + static_cast<size_t>(c)] =
                        columns.values[static_cast<size_t>(e)];
            }
        }
    }
    void fill_from_rows(const SparseMatrixCSR& x, const std::vector<int32_t>& oob, int32_t width) {
        for (size_t k = 0; k < oob.size(); ++k) {
            const int32_t s = oob[k];
            float* row = cells.data() + k * static_cast<size_t>(used);
            for (int32_t e = x.indptr[s]; e < x.indptr[s + 1]; ++e) {
                const int32_t var = x.indices[e];
                if (var < 0 || var >= width || column[var] < 0) continue;
                row[column[var]] = x.data[e];
            }
        }
    }
};

// Sample k's row with variable m read from partner kp (OOB positions).
struct TableRow {
    const float* mine;
    const float* partner;
    const int32_t* column;
    int32_t m;
    float operator()(int32_t var) const { return (var == m ? partner : mine)[column[var]]; }
    float own(int32_t var) const { return mine[column[var]]; }
    float moved() const { return partner[column[m]]; }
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
#pragma omp parallel for schedule(static) \
    if (a.mdim > 1 && int64_t(noob) * a.mdim > kParallelWalks && !omp_in_parallel())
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
#pragma omp parallel for schedule(dynamic, 1) \
    if (groups > 1 && int64_t(noob) * starts.used > kParallelWalks && !omp_in_parallel())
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
        rows.csr != nullptr ? UsedValues(*rows.csr, rows.csr_columns, oob, starts, n)
                            : UsedValues();
    std::vector<WalkRecord> own(resume ? static_cast<size_t>(noob) : 0);
    KnownPaths paths(t, rows.cat, mdim, 1);
    // Position k's own walk, its reads told to `recorder`.
    const auto own_walk = [&](int32_t k, const auto& row, auto recorder) {
        const int32_t leaf = rows.nodextr != nullptr ? rows.nodextr[oob[k]] : -1;
        if (paths.walk_to(leaf, row, recorder)) return WalkRecord{t.nodeclass[leaf], leaf};
        return classify_walk(t, row, rows.cat, mdim, rows.csr != nullptr, WalkPoint{}, recorder);
    };
    for (int32_t k = 0; resume && k < noob; ++k) {
        const int32_t s = oob[k];
        own[k] = rows.csr == nullptr
                     ? own_walk(k, DenseRow{rows.x, mdim, s, s, -1},
                                starts.recorder(k, DenseDiffers{rows.x, mdim, s, partner[k]}))
                 : table.ready ? own_walk(k, table_row(table, k, k, -1),
                                          starts.recorder(k, table.differs(
                                                                 k, table.position[partner[k]])))
                               : own_walk(k, CsrRow{rows.csr, s, s, -1}, starts.recorder(k));
    }
    starts.finish(noob);
    // Position k's class with variable m read from its partner.
    const auto permuted = [&](int32_t k, int32_t m, WalkPoint at, const auto& row) {
        const WalkPoint from = leaves_own_walk(starts, t, rows.cat, k, m, at, row);
        return from.steps < 0 ? own[k]
                              : classify_walk(t, row, rows.cat, mdim, rows.csr != nullptr, from);
    };
    // Position k's record with m read from its partner, its own walk reading m first at `at`.
    const auto moved = [&](int32_t k, int32_t m, WalkPoint at) {
        const int32_t s = oob[k];
        return rows.csr == nullptr
                   ? permuted(k, m, at, DenseRow{rows.x, mdim, s, partner[k], m})
               : table.ready
                   ? permuted(k, m, at, table_row(table, k, table.position[partner[k]], m))
                   : permuted(k, m, at, CsrRow{rows.csr, s, partner[k], m});
    };
    // The table route's permuted walks of variable m's readers, side by side;
    // add(k, record) for each, in no particular order.
    const auto count_table_walks = [&](int32_t m, const WalkStarts::Cursor& readers,
                                       const auto& add) {
        const auto row_of = [&](int32_t k) {
            return table_row(table, k, table.position[partner[k]], m);
        };
        std::vector<int32_t> walk_position;
        std::vector<WalkPoint> walk_from;
        for (const WalkStarts::Reader* r = readers.next; r != readers.end; ++r) {
            const WalkPoint from = leaves_own_walk(starts, t, rows.cat, r->k, m, r->first,
                                                   row_of(r->k));
            if (from.steps < 0) {
                add(r->k, own[r->k]);
            } else {
                walk_position.push_back(r->k);
                walk_from.push_back(from);
            }
        }
        const int32_t nc = node_count_of(t);
        walk_side_by_side(
            nc, static_cast<int32_t>(walk_position.size()),
            [&](int32_t i) { return row_of(walk_position[static_cast<size_t>(i)]); },
            walk_from.data(), [](int32_t) { return WalkRecord{}; },
            [&](const TableRow& row, int32_t steps, int32_t& node, WalkRecord& rec) {
                return classify_step(t, row, rows.cat, mdim, true, nc, steps, node, rec,
                                     NoReads{});
            },
            [&](int32_t i, const WalkRecord& rec) { add(walk_position[static_cast<size_t>(i)], rec); });
    };
    // Without case weights or local importance a right position adds 1 and
    // nothing else: G is a count, the same double in any order of summing,
    // so only the positions whose walks read m are visited.
    const bool counted = resume && !casewise && !local;
    std::vector<char> own_right(counted ? static_cast<size_t>(noob) : 0);
    int64_t own_right_count = 0;
    for (int32_t k = 0; counted && k < noob; ++k) {
        own_right[k] = own[k].cls >= 0 && own[k].cls == rows.labels[oob[k]];
        own_right_count += own_right[k];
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
        WalkStarts::Cursor readers = starts.cursor(m);
        if (counted) {
            int64_t count = own_right_count;
            const auto add = [&](int32_t k, const WalkRecord& rec) {
                count += (rec.cls >= 0 && rec.cls == rows.labels[oob[k]] ? 1 : 0) - own_right[k];
            };
            if (table.ready) {
                count_table_walks(m, readers, add);
            } else {
                for (const WalkStarts::Reader* r = readers.next; r != readers.end; ++r)
                    add(r->k, moved(r->k, m, r->first));
            }
            G = static_cast<double>(count);
        }
        for (int32_t k = 0; !counted && k < noob; ++k) {
            const int32_t s = oob[k];
            WalkPoint at;
            const WalkRecord rec = !readers.reads(k, at) ? own[k] : moved(k, m, at);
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
    const RegressionArgs a{nsample, mdim, rows.y, rows.nin, pred, in.local, out, t, cat,
                           rows.nodextr};
    const int32_t noob = static_cast<int32_t>(oob.size());
    std::vector<int32_t> partner(oob.size());
    std::vector<float> own(oob.size());
    if (rows.csr == nullptr) {
        // Partners from the process-wide permutation of all samples.
        const float* x = rows.x;
        apply_thread_count();
        init_sample_permutation(nsample);
        for (size_t k = 0; k < oob.size(); ++k) partner[k] = sample_permutation[oob[k]];
        WalkStarts starts(t, noob, mdim);
        KnownPaths paths(t, cat, mdim, 0);
        for (int32_t k = 0; k < noob; ++k) {
            const DenseRow row{x, mdim, oob[k], oob[k], -1};
            if (!starts.resume) {
                own[k] = regression_walk_dense(t, row, cat, mdim);
                continue;
            }
            auto recorder = starts.recorder(k, DenseDiffers{x, mdim, oob[k], partner[k]});
            const int32_t leaf = rows.nodextr != nullptr ? rows.nodextr[oob[k]] : -1;
            own[k] = paths.walk_to(leaf, row, recorder)
                         ? t.nodepred[leaf]
                         : regression_walk_dense(t, row, cat, mdim, WalkPoint{}, recorder);
        }
        starts.finish(noob);
        regression_importance(
            a, oob, starts, own,
            [&](int32_t m, WalkStarts::Cursor readers, const auto& set) {
                each_reader(readers, noob, [&](int32_t k, WalkPoint at) {
                    const DenseRow row{x, mdim, oob[k], partner[k], m};
                    const WalkPoint from = leaves_own_walk(starts, t, cat, k, m, at, row);
                    set(k, from.steps < 0 ? own[k] : regression_walk_dense(t, row, cat, mdim, from));
                });
            });
        return;
    }
    // Partners from a permutation of the out-of-bag list.
    const SparseMatrixCSR& x = *rows.csr;
    permuted_copy(oob.data(), partner.data(), noob);
    WalkStarts starts(t, noob, mdim);
    const UsedValues table(x, rows.csr_columns, oob, starts, nsample);
    KnownPaths paths(t, cat, mdim, 0);
    // Position k's own walk, its reads told to `recorder`.
    const auto own_walk = [&](int32_t k, const auto& row, auto recorder) {
        const int32_t leaf = rows.nodextr != nullptr ? rows.nodextr[oob[k]] : -1;
        if (paths.walk_to(leaf, row, recorder)) return t.nodepred[leaf];
        return regression_walk_csr(t, row, cat, mdim, pred[oob[k]], WalkPoint{}, recorder);
    };
    for (int32_t k = 0; k < noob; ++k) {
        const CsrRow row{&x, oob[k], oob[k], -1};
        const float mine = pred[oob[k]];
        own[k] = table.ready   ? own_walk(k, table_row(table, k, k, -1),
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
        // The walks that leave their own walks go side by side.
        const auto row_of = [&](int32_t k) {
            return table_row(table, k, table.position[partner[k]], m);
        };
        std::vector<int32_t> walk_position;
        std::vector<WalkPoint> walk_from;
        each_reader(readers, noob, [&](int32_t k, WalkPoint at) {
            const WalkPoint from = leaves_own_walk(starts, t, cat, k, m, at, row_of(k));
            if (from.steps < 0) {
                set(k, own[k]);
            } else {
                walk_position.push_back(k);
                walk_from.push_back(from);
            }
        });
        walk_side_by_side(
            nc, static_cast<int32_t>(walk_position.size()),
            [&](int32_t i) { return row_of(walk_position[static_cast<size_t>(i)]); },
            walk_from.data(),
            [&](int32_t i) { return pred[oob[walk_position[static_cast<size_t>(i)]]]; },
            [&](const TableRow& row, int32_t steps, int32_t& node, float& result) {
                return regression_csr_step(t, row, cat, mdim, nc, steps, node, result, NoReads{});
            },
            [&](int32_t i, float result) { set(walk_position[static_cast<size_t>(i)], result); });
    });
}

namespace {

// The record of the positional regression routines (no column copy).
RegressionImportanceInput regression_input(const float* x, const SparseMatrixCSR* csr,
                                           int32_t nsample, int32_t mdim, const float* y,
                                           const int32_t* nin, const float* pred, int32_t local,
                                           const NodeArraysView& tree, const int32_t* cat,
                                           const int32_t* nodextr) {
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
                                       const int32_t* catgoleft, const int32_t* nodextr) {
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    permutation_importance_regression(
        regression_input(x, nullptr, nsample, mdim, y, nin, pred, local, t, cat, nodextr),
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
                                           const int32_t* nodextr) {
    const NodeArraysView t{treemap,     nodestatus, xbestsplit, bestvar, nullptr,
                           catgoleft,   &node_count, 0,        maxcat,  tnodewt,
                           nodepred};
    permutation_importance_regression(
        regression_input(nullptr, &x, nsample, mdim, y, nin, pred, local, t, cat, nodextr),
        TreeImportance{qimp, qimpm, avimp, sqsd});
}

}  // namespace rf
