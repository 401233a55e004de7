// What the permutation importance keeps of one tree's own walks: where each
// out-of-bag position first reads each variable (so a permuted walk resumes
// there, or is not walked), and for CSR rows the out-of-bag rows' values at
// the variables the tree splits on. Used by importance.cpp (its tests lower
// the bounds).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "importance_walks.hpp"
#include "node_arrays.hpp"
#include "sparse_matrix.hpp"

namespace rf {
namespace importance_walks {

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

// Bounds on what one tree's tables hold (per thread at a time). Tests lower
// them to reach, on small data, the forms large trees take.
struct TableLimits {
    // Recorded reads: past it the walks are left unchained.
    int64_t reads = int64_t{1} << 22;
    // Readers: past it every position walks each used variable from the root.
    int64_t readers = int64_t{1} << 22;
    // Value cells of the CSR rows (out-of-bag rows x used variables): past it
    // the rows' stored entries at the used variables are kept instead.
    int64_t cells = int64_t{1} << 22;
};
inline TableLimits table_limits;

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
//
// What is kept grows with the reads of the own walks, not with the tree's
// size (out-of-bag rows times used variables): the deep trees of many
// variables that small mtry grows on sparse data keep their tables too,
// where walking every variable of every position from the root costs
// minutes. Past its bound a part is dropped, and the walks it would spare
// are taken.
struct WalkStarts {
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
    // The own walks are recorded: there are positions and the tree splits on
    // some variable.
    bool resume = false;
    // More readers than the bound: the table says every position of every
    // used variable, walked from the root.
    bool from_root = false;
    // The readers of each used variable (from: used + 1 offsets), gathered
    // variable by variable from `found` once the own walks are done.
    std::vector<Reader> readers;
    std::vector<size_t> from;
    std::vector<std::pair<int32_t, Reader>> found;  // (column, reader) in position order
    // The own walks' reads, position after position (begin: noob + 1 offsets);
    // dropped (chained false) past the bound.
    bool chained = false;
    std::vector<Read> reads;
    std::vector<size_t> begin;
    std::vector<int32_t> last;  // used: step of the current position's latest read
    std::vector<int32_t> seen_by;  // used: the latest position whose own walk read it

    // Every variable a walk can read: the split variable of an internal node
    // below the walk's node bound.
    WalkStarts(const NodeArraysView& t, int32_t noob, int32_t mdim)
        : column(static_cast<size_t>(std::max(mdim, 0)), -1), limits_(table_limits) {
        for (int32_t j = 0; j < node_count_of(t); ++j) {
            const int32_t v = t.bestvar[j];
            if (t.nodestatus[j] != kNodeTerminal && v >= 0 && v < mdim && column[v] < 0)
                column[v] = used++;
        }
        resume = noob > 0 && used > 0;
        if (resume) {
            Kept<Read, 0>::take(reads);
            Kept<size_t, 0>::take(begin);
            Kept<Reader, 0>::take(readers);
            Kept<std::pair<int32_t, Reader>, 0>::take(found);
            chained = true;
            begin.assign(static_cast<size_t>(noob) + 1, 0);
            last.assign(static_cast<size_t>(used), -1);
            seen_by.assign(static_cast<size_t>(used), -1);
            found.reserve(static_cast<size_t>(
                std::min(int64_t{noob} * std::min(used, 32), std::max<int64_t>(limits_.readers, 0))));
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
            if (from_root) return;
            if (static_cast<int64_t>(found.size()) >= limits_.readers) {
                overflow();
                return;
            }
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
        if (static_cast<int64_t>(reads.size()) >= limits_.reads) {
            unchain();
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
        if (from_root) {
            // One list for every variable: each position, from the root.
            readers.resize(static_cast<size_t>(noob));
            for (int32_t k = 0; k < noob; ++k) readers[static_cast<size_t>(k)] = Reader{k, WalkPoint{}};
            return;
        }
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
        if (from_root) return Cursor{readers.data(), readers.data() + readers.size(), true};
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

private:
    // Past the bound on reads: permuted walks go on from their first read.
    void unchain() {
        chained = false;
        std::vector<Read>().swap(reads);
    }
    // Past the bound on readers: walks from the root need no recorded read.
    void overflow() {
        from_root = true;
        unchain();
        std::vector<std::pair<int32_t, Reader>>().swap(found);
    }

    TableLimits limits_;
};

// Side a split at `node` on variable var sends value v to (0 left, 1 right).
inline int32_t plain_side(const NodeArraysView& t, const int32_t* cat, int32_t node,
                          int32_t var, float v) {
    if (is_categorical(cat, var)) return category_split_goes_left(t, node, cat[var], v) ? 0 : 1;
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

// One out-of-bag row's values at the used variables: a row of cells
// (values[column[var]]), or the row's stored entries at them (vars
// ascending, absent ones 0).
struct RowValues {
    const float* values;
    const int32_t* vars;  // null: a row of cells
    int32_t count;
    float at(const int32_t* column, int32_t var) const {
        if (vars == nullptr) return values[column[var]];
        const int32_t* end = vars + count;
        const int32_t* e = std::lower_bound(vars, end, var);
        return e != end && *e == var ? values[e - vars] : 0.0f;
    }
};

// A walk at a numeric node whose variable a sparse row does not store reads
// 0 there and goes on to the node's zero child; runs of such nodes (the long
// chains small mtry grows on sparse data) are passed at once. Each node's
// zero child is its parent in a forest whose roots are the nodes 0 does not
// simply pass (terminal, categorical, a bad variable or child), so the run
// from node q ends at the nearest of q's ancestors there (q itself
// included) that splits on a variable the row stores, or at q's root. Built
// only for a tree (every node reached from the root at most once).
class ZeroChains {
public:
    ZeroChains() = default;
    ZeroChains(const NodeArraysView& t, const int32_t* cat, int32_t mdim) {
        const int32_t nc = node_count_of(t);
        if (nc < 1 || !is_tree(t, nc)) return;
        const size_t n = static_cast<size_t>(nc);
        std::vector<int32_t> zero_child(n, -1);
        var_begin_.assign(static_cast<size_t>(std::max(mdim, 0)) + 1, 0);
        for (int32_t j = 0; j < nc; ++j) {
            const int32_t var = t.bestvar[j];
            if (t.nodestatus[j] == kNodeTerminal || var < 0 || var >= mdim ||
                is_categorical(cat, var))
                continue;
            ++var_begin_[static_cast<size_t>(var) + 1];
            const int32_t c = t.treemap[2 * static_cast<size_t>(j) + (0.0f <= t.xbestsplit[j] ? 0 : 1)];
            if (c >= 1 && c < nc) zero_child[static_cast<size_t>(j)] = c;
        }
        for (size_t v = 0; v + 1 < var_begin_.size(); ++v) var_begin_[v + 1] += var_begin_[v];
        var_nodes_.resize(static_cast<size_t>(var_begin_.back()));
        std::vector<int32_t> next(var_begin_.begin(), var_begin_.end() - 1);
        // The forest's children of each node, then its preorder from every root.
        std::vector<int32_t> child_begin(n + 1, 0), children(n);
        for (int32_t j = 0; j < nc; ++j) {
            const int32_t var = t.bestvar[j];
            if (t.nodestatus[j] != kNodeTerminal && var >= 0 && var < mdim && !is_categorical(cat, var))
                var_nodes_[static_cast<size_t>(next[static_cast<size_t>(var)]++)] = j;
            if (zero_child[static_cast<size_t>(j)] >= 0)
                ++child_begin[static_cast<size_t>(zero_child[static_cast<size_t>(j)]) + 1];
        }
        for (size_t j = 0; j < n; ++j) child_begin[j + 1] += child_begin[j];
        std::vector<int32_t> fill(child_begin.begin(), child_begin.end() - 1);
        for (int32_t j = 0; j < nc; ++j) {
            const int32_t p = zero_child[static_cast<size_t>(j)];
            if (p >= 0) children[static_cast<size_t>(fill[static_cast<size_t>(p)]++)] = j;
        }
        first_.assign(n, -1);
        end_.assign(n, -1);
        depth_.assign(n, 0);
        root_.assign(n, -1);
        int32_t order = 0;
        std::vector<std::pair<int32_t, int32_t>> stack;  // (node, next child to visit)
        for (int32_t r = 0; r < nc; ++r) {
            if (zero_child[static_cast<size_t>(r)] >= 0) continue;
            first_[static_cast<size_t>(r)] = order++;
            root_[static_cast<size_t>(r)] = r;
            stack.emplace_back(r, child_begin[static_cast<size_t>(r)]);
            while (!stack.empty()) {
                auto& [j, i] = stack.back();
                if (i == child_begin[static_cast<size_t>(j) + 1]) {
                    end_[static_cast<size_t>(j)] = order;
                    stack.pop_back();
                    continue;
                }
                const int32_t c = children[static_cast<size_t>(i++)];
                first_[static_cast<size_t>(c)] = order++;
                depth_[static_cast<size_t>(c)] = depth_[static_cast<size_t>(j)] + 1;
                root_[static_cast<size_t>(c)] = r;
                stack.emplace_back(c, child_begin[static_cast<size_t>(c)]);
            }
        }
        ready_ = true;
    }

    // Where the walk of a row storing the entries of `a` and `b` (their
    // variables; every other value 0) goes from node q without reading:
    // `q` itself when the search would cost more than the run it spares.
    int32_t skip(int32_t q, const RowValues& a, const RowValues& b) const {
        if (!ready_) return q;
        const size_t uq = static_cast<size_t>(q);
        const int32_t run = depth_[uq];
        if (run == 0 || first_[uq] < 0) return q;
        int64_t cost = 0;
        for (int32_t i = 0; i < a.count; ++i) cost += nodes_of(a.vars[i]);
        for (int32_t i = 0; i < b.count; ++i) cost += nodes_of(b.vars[i]);
        if (cost > run) return q;
        int32_t best = root_[uq], best_depth = 0;
        const auto nearest = [&](const RowValues& r) {
            for (int32_t i = 0; i < r.count; ++i) {
                const size_t v = static_cast<size_t>(r.vars[i]);
                for (int32_t e = var_begin_[v]; e < var_begin_[v + 1]; ++e) {
                    const int32_t j = var_nodes_[static_cast<size_t>(e)];
                    const size_t uj = static_cast<size_t>(j);
                    if (first_[uj] <= first_[uq] && first_[uq] < end_[uj] &&
                        depth_[uj] > best_depth) {
                        best = j;
                        best_depth = depth_[uj];
                    }
                }
            }
        };
        nearest(a);
        nearest(b);
        return best;
    }

private:
    static bool is_tree(const NodeArraysView& t, int32_t nc) {
        std::vector<char> reached(static_cast<size_t>(nc), 0);
        std::vector<int32_t> stack{0};
        reached[0] = 1;
        while (!stack.empty()) {
            const int32_t j = stack.back();
            stack.pop_back();
            if (t.nodestatus[j] == kNodeTerminal) continue;
            for (int32_t side = 0; side < 2; ++side) {
                const int32_t c = t.treemap[2 * static_cast<size_t>(j) + side];
                if (c < 0 || c >= nc) continue;
                if (reached[static_cast<size_t>(c)] != 0) return false;
                reached[static_cast<size_t>(c)] = 1;
                stack.push_back(c);
            }
        }
        return true;
    }
    int32_t nodes_of(int32_t var) const {
        return var_begin_[static_cast<size_t>(var) + 1] - var_begin_[static_cast<size_t>(var)];
    }

    bool ready_ = false;
    std::vector<int32_t> first_, end_;  // preorder in the forest; past the last descendant's
    std::vector<int32_t> depth_;        // zero children from the node's root
    std::vector<int32_t> root_;
    std::vector<int32_t> var_begin_, var_nodes_;  // numeric nodes by variable (mdim + 1 offsets)
};

// The out-of-bag rows' values at the used variables, read once from the CSR
// rows (absent entries 0): a walk then reads a cell, or a short row of the
// entries the tree can read, where it would search the whole row. Kept with
// the walk-start table, and only for canonical rows, where each column
// occurs once, as csr_value_at finds it; a column copy of the matrix
// (`columns`, or null) is made only of canonical ones, which spares the
// check of every row at every tree. Cells where they fit the bound (their
// direct reads are the quickest); past it the stored entries, which are at
// most the rows' own (deep trees of sparse data split on many variables).
struct UsedValues {
    bool ready = false;
    bool stored = false;  // the rows' stored entries (vars, row_begin), not cells
    int32_t used = 0;
    const int32_t* column = nullptr;
    std::vector<float> cells;        // noob x used, or the stored entries' values
    std::vector<int32_t> vars;       // stored: each entry's variable
    std::vector<size_t> row_begin;   // stored: noob + 1 offsets into cells and vars
    std::vector<int32_t> position;   // nsample: OOB position of a sample, -1 in bag
    ZeroChains chains;               // stored: the runs a walk passes by its zeros

    UsedValues() = default;
    UsedValues(UsedValues&&) = default;
    ~UsedValues() {
        Kept<float, 0>::give(cells);
        Kept<int32_t, 0>::give(vars);
    }
    RowValues row(int32_t k) const {
        if (!stored) {
            return RowValues{cells.data() + static_cast<size_t>(k) * static_cast<size_t>(used),
                             nullptr, used};
        }
        const size_t b = row_begin[static_cast<size_t>(k)];
        return RowValues{cells.data() + b, vars.data() + b,
                         static_cast<int32_t>(row_begin[static_cast<size_t>(k) + 1] - b)};
    }
    // Whether OOB positions k and kp hold other values of used variable var
    // (the comparison of leaves_own_walk: -0 and 0 alike, NaN differs). Reads
    // the two rows, which an own walk reads one after another anyway.
    struct Differs {
        RowValues mine, partner;
        const int32_t* column;
        bool operator()(int32_t var) const {
            return !(mine.at(column, var) == partner.at(column, var));
        }
    };
    Differs differs(int32_t k, int32_t kp) const { return Differs{row(k), row(kp), column}; }
    UsedValues(const SparseMatrixCSR& x, const SparseColumns* columns,
               const std::vector<int32_t>& oob, const WalkStarts& starts, int32_t nsample,
               const NodeArraysView& t, const int32_t* cat) {
        const bool canonical = (columns != nullptr && columns->matches(x)) || x.is_canonical();
        if (!starts.resume || x.n_rows < nsample || !canonical) return;
        ready = true;
        used = starts.used;
        column = starts.column.data();
        const int32_t width = static_cast<int32_t>(starts.column.size());
        position.assign(static_cast<size_t>(std::max(nsample, 0)), -1);
        for (size_t k = 0; k < oob.size(); ++k)
            position[static_cast<size_t>(oob[k])] = static_cast<int32_t>(k);
        Kept<float, 0>::take(cells);
        stored = static_cast<int64_t>(oob.size()) * used > table_limits.cells;
        if (stored) {
            Kept<int32_t, 0>::take(vars);
            fill_stored(x, oob, width);
            chains = ZeroChains(t, cat, width);
            return;
        }
        cells.assign(oob.size() * static_cast<size_t>(used), 0.0f);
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
                const int32_t row = columns.rows[static_cast<size_t>(e)];
                const int32_t k = position[static_cast<size_t>(row)];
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
    // The rows' entries at used variables, in their stored (ascending) order.
    void fill_stored(const SparseMatrixCSR& x, const std::vector<int32_t>& oob, int32_t width) {
        row_begin.assign(oob.size() + 1, 0);
        for (size_t k = 0; k < oob.size(); ++k) {
            const int32_t s = oob[k];
            for (int32_t e = x.indptr[s]; e < x.indptr[s + 1]; ++e) {
                const int32_t var = x.indices[e];
                if (var < 0 || var >= width || column[var] < 0) continue;
                vars.push_back(var);
                cells.push_back(x.data[e]);
            }
            row_begin[k + 1] = vars.size();
        }
    }
};

// Sample k's row with variable m read from partner kp (OOB positions).
struct TableRow {
    RowValues mine, partner;
    const int32_t* column;
    int32_t m;
    const ZeroChains* chains;  // null: cells, no run is passed at once
    float operator()(int32_t var) const { return (var == m ? partner : mine).at(column, var); }
    float own(int32_t var) const { return mine.at(column, var); }
    float moved() const { return partner.at(column, m); }
};

inline TableRow table_row(const UsedValues& v, int32_t k, int32_t kp, int32_t m) {
    return TableRow{v.row(k), v.row(kp), v.column, m, v.stored ? &v.chains : nullptr};
}

// A table row reads only its own and its partner's stored entries: past
// every other node of a run its walk takes the zero child.
inline int32_t skip_known_steps(const TableRow& row, int32_t node) {
    return row.chains != nullptr ? row.chains->skip(node, row.mine, row.partner) : node;
}

}  // namespace importance_walks
}  // namespace rf
