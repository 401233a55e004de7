// The own walk of an out-of-bag row along the path its out-of-bag walk
// found, checked without waiting on each step's choice; for the CSR table's
// stored rows, checked from the row's own entries. Used by importance.cpp
// alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "importance_tables.hpp"
#include "importance_walks.hpp"
#include "node_arrays.hpp"

namespace rf {
namespace importance_walks {

// An out-of-bag row's own walk ends, as a rule, at the terminal node its
// out-of-bag walk found, and the path from the root to that node follows
// from the tree alone. Checking that the row takes this path reads the
// values a walk reads, but no step waits for the node the step before chose,
// so the long walks of sparse data cost a fraction of walking them. Whatever
// a check does not settle (a categorical split, a bad variable or child, a
// walk that ends elsewhere) leaves the row to the walk itself.
//
// A stored table row (the few entries of a sparse row at the variables the
// tree splits on) is checked from those entries alone: every other value is
// 0, and the nodes where 0 leaves the path are counted once per tree, so a
// path hundreds of splits deep (small mtry on sparse data) costs a few
// entries, not a read per split.
class KnownPaths {
public:
    // `lowest_child`: the smallest child the walk follows (classification
    // records the root at child 0, regression walks on); `nodextr`: each
    // sample's terminal node from its out-of-bag walk (null: none known).
    KnownPaths(const NodeArraysView& t, const int32_t* cat, int32_t mdim, int32_t lowest_child,
               const int32_t* nodextr)
        : t_(t), cat_(cat), nodextr_(nodextr), mdim_(mdim), nc_(node_count_of(t)),
          lowest_child_(lowest_child), parent_(static_cast<size_t>(std::max(nc_, 0)), -1),
          path_begin_(static_cast<size_t>(std::max(nc_, 0)), -1),
          path_length_(static_cast<size_t>(std::max(nc_, 0)), 0) {
        for (int32_t j = 0; j < nc_; ++j) {
            if (t.nodestatus[j] == kNodeTerminal) continue;
            for (int32_t side = 0; side < 2; ++side) {
                const int32_t c = t.treemap[2 * static_cast<size_t>(j) + side];
                if (c >= 1 && c < nc_ && parent_[static_cast<size_t>(c)] < 0)
                    parent_[static_cast<size_t>(c)] = j;
            }
        }
    }

    // The terminal node where the walk of sample s (its row `row`) from the
    // root ends, when that is the one its out-of-bag walk found, by the path
    // above, each step numeric with a valid variable and child: then tells
    // `on_read` every read of that walk, in order. -1 otherwise.
    template <class Row, class OnRead>
    int32_t walk_to(int32_t s, const Row& row, OnRead& on_read) {
        const int32_t leaf = known_leaf(s);
        if (leaf < 0) return -1;
        const int32_t* path = path_to(leaf);
        if (path == nullptr) return -1;
        const size_t steps = static_cast<size_t>(path_length_[static_cast<size_t>(leaf)]) - 1;
        bool follows = true;
        for (size_t i = 0; i < steps; ++i) {
            const int32_t node = path[i];
            const int32_t var = t_.bestvar[node];
            if (t_.nodestatus[node] == kNodeTerminal || var < 0 || var >= mdim_ ||
                is_categorical(cat_, var))
                return -1;
            const bool left = row(var) <= t_.xbestsplit[node];
            const int32_t child = t_.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
            follows &= child == path[i + 1] && child >= lowest_child_;
        }
        if (!follows) return -1;
        for (size_t i = 0; i < steps; ++i)
            on_read(static_cast<int32_t>(i), path[i], t_.bestvar[path[i]]);
        return leaf;
    }

    // The same for a table row whose partner's row is `row.partner`: with
    // stored rows, `on_read` is told only the reads of variables the row or
    // its partner stores an entry of. Every other read finds 0 in both, so no
    // walk with a variable from the partner leaves the own walk there.
    template <class OnRead>
    int32_t walk_to(int32_t s, const TableRow& row, OnRead& on_read) {
        if (row.mine.vars != nullptr && row.partner.vars != nullptr) {
            const int32_t leaf = stored_walk_to(s, row, on_read);
            if (leaf != kUnsettled) return leaf;
        }
        return walk_to<TableRow, OnRead>(s, row, on_read);
    }

private:
    static constexpr int32_t kUnsettled = -2;

    int32_t known_leaf(int32_t s) const {
        const int32_t leaf = nodextr_ != nullptr ? nodextr_[s] : -1;
        if (leaf < 0 || leaf >= nc_ || t_.nodestatus[leaf] != kNodeTerminal) return -1;
        return leaf;
    }

    // The path from the root to `leaf` (root first), found once a leaf: the
    // out-of-bag rows share their tree's few leaves. Null: none.
    const int32_t* path_to(int32_t leaf) {
        const size_t l = static_cast<size_t>(leaf);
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

    // A node on a known path: numeric, with a valid variable.
    bool plain(int32_t j) const {
        const int32_t var = t_.bestvar[j];
        return t_.nodestatus[j] != kNodeTerminal && var >= 0 && var < mdim_ &&
               !is_categorical(cat_, var);
    }
    // The side 0 goes to at numeric node j (0 left, 1 right).
    int32_t zero_side(int32_t j) const { return 0.0f <= t_.xbestsplit[j] ? 0 : 1; }

    // The tree in preorder, for the stored rows: each node's interval of
    // descendants, its depth, whether the path to it is a known path's
    // (plain nodes, children from lowest_child on), how many of the path's
    // nodes send 0 off it, and per variable the nodes that split on it.
    // Left unbuilt (`indexed_` false) for anything but a tree.
    void build_index() {
        built_ = true;
        if (nc_ < 1) return;
        const size_t n = static_cast<size_t>(nc_);
        first_.assign(n, -1);
        end_.assign(n, -1);
        depth_.assign(n, 0);
        off_path_.assign(n, 0);
        on_path_.assign(n, 0);
        std::vector<int32_t> order, stack{0};
        order.reserve(n);
        on_path_[0] = 1;
        while (!stack.empty()) {
            const int32_t j = stack.back();
            stack.pop_back();
            first_[static_cast<size_t>(j)] = static_cast<int32_t>(order.size());
            order.push_back(j);
            if (t_.nodestatus[j] == kNodeTerminal) continue;
            for (int32_t side = 1; side >= 0; --side) {
                const int32_t c = t_.treemap[2 * static_cast<size_t>(j) + side];
                if (c < 1 || c >= nc_) continue;
                const size_t uc = static_cast<size_t>(c);
                if (first_[uc] >= 0 || on_path_[uc] != 0) return;  // reached twice: not a tree
                const size_t uj = static_cast<size_t>(j);
                depth_[uc] = depth_[uj] + 1;
                on_path_[uc] = on_path_[uj] == 1 && plain(j) && c >= lowest_child_ ? 1 : 2;
                off_path_[uc] = off_path_[uj] + (on_path_[uc] == 1 && zero_side(j) != side);
                stack.push_back(c);
            }
        }
        for (size_t i = order.size(); i-- > 0;) {
            const int32_t j = order[i];
            int32_t end = static_cast<int32_t>(i) + 1;
            if (t_.nodestatus[j] != kNodeTerminal)
                for (int32_t side = 0; side < 2; ++side) {
                    const int32_t c = t_.treemap[2 * static_cast<size_t>(j) + side];
                    if (c >= 1 && c < nc_) end = std::max(end, end_[static_cast<size_t>(c)]);
                }
            end_[static_cast<size_t>(j)] = end;
        }
        var_begin_.assign(static_cast<size_t>(mdim_) + 1, 0);
        for (const int32_t j : order)
            if (plain(j)) ++var_begin_[static_cast<size_t>(t_.bestvar[j]) + 1];
        for (size_t v = 0; v < static_cast<size_t>(mdim_); ++v) var_begin_[v + 1] += var_begin_[v];
        var_nodes_.resize(static_cast<size_t>(var_begin_.back()));
        std::vector<int32_t> next(var_begin_.begin(), var_begin_.end() - 1);
        for (const int32_t j : order)
            if (plain(j)) var_nodes_[static_cast<size_t>(next[static_cast<size_t>(t_.bestvar[j])]++)] = j;
        indexed_ = true;
    }
    // Whether node j lies above `leaf` on its path.
    bool above(int32_t j, int32_t leaf) const {
        const int32_t f = first_[static_cast<size_t>(leaf)];
        return first_[static_cast<size_t>(j)] < f && f < end_[static_cast<size_t>(j)];
    }
    // The side of node j the path to `leaf` (below j) takes.
    int32_t side_to(int32_t j, int32_t leaf) const {
        const int32_t left = t_.treemap[2 * static_cast<size_t>(j)];
        return left >= 1 && left < nc_ && left == leaf ? 0
               : left >= 1 && left < nc_ && above(left, leaf) ? 0
                                                              : 1;
    }
    int32_t nodes_of(int32_t var) const {
        return var_begin_[static_cast<size_t>(var) + 1] - var_begin_[static_cast<size_t>(var)];
    }

    // The stored-row check: the leaf, -1 when the row leaves the path (or no
    // path is known), kUnsettled when the entries would cost more than the
    // path's reads (or the tree is not indexed).
    template <class OnRead>
    int32_t stored_walk_to(int32_t s, const TableRow& row, OnRead& on_read) {
        if (!built_) build_index();
        if (!indexed_) return kUnsettled;
        const int32_t leaf = known_leaf(s);
        if (leaf < 0) return -1;
        const size_t l = static_cast<size_t>(leaf);
        if (first_[l] < 0 || on_path_[l] != 1) return -1;
        const RowValues& mine = row.mine;
        const RowValues& partner = row.partner;
        int64_t cost = 0;
        for (int32_t i = 0; i < mine.count; ++i) cost += nodes_of(mine.vars[i]);
        for (int32_t i = 0; i < partner.count; ++i) cost += nodes_of(partner.vars[i]);
        if (cost > 2 * int64_t{depth_[l]}) return kUnsettled;
        // The row's entries decide their nodes; every other node on the path
        // sends 0 its way, or the row leaves the path there.
        int32_t off = off_path_[l];
        for (int32_t i = 0; i < mine.count; ++i) {
            const int32_t var = mine.vars[i];
            for (int32_t e = var_begin_[static_cast<size_t>(var)];
                 e < var_begin_[static_cast<size_t>(var) + 1]; ++e) {
                const int32_t j = var_nodes_[static_cast<size_t>(e)];
                if (!above(j, leaf)) continue;
                const int32_t side = side_to(j, leaf);
                if ((mine.values[i] <= t_.xbestsplit[j] ? 0 : 1) != side) return -1;
                off -= zero_side(j) != side;
            }
        }
        if (off != 0) return -1;
        // The reads of variables either row stores, in the walk's order.
        reads_.clear();
        const auto add_reads = [&](int32_t var) {
            for (int32_t e = var_begin_[static_cast<size_t>(var)];
                 e < var_begin_[static_cast<size_t>(var) + 1]; ++e) {
                const int32_t j = var_nodes_[static_cast<size_t>(e)];
                if (above(j, leaf)) reads_.push_back(j);
            }
        };
        for (int32_t a = 0, b = 0; a < mine.count || b < partner.count;) {
            const int32_t va = a < mine.count ? mine.vars[a] : INT32_MAX;
            const int32_t vb = b < partner.count ? partner.vars[b] : INT32_MAX;
            const int32_t var = std::min(va, vb);
            add_reads(var);
            a += va == var;
            b += vb == var;
        }
        std::sort(reads_.begin(), reads_.end(), [&](int32_t i, int32_t j) {
            return depth_[static_cast<size_t>(i)] < depth_[static_cast<size_t>(j)];
        });
        for (const int32_t j : reads_) on_read(depth_[static_cast<size_t>(j)], j, t_.bestvar[j]);
        return leaf;
    }

    const NodeArraysView& t_;
    const int32_t* cat_;
    const int32_t* nodextr_;
    int32_t mdim_, nc_, lowest_child_;
    std::vector<int32_t> parent_;  // the node whose split leads to each node; -1 for none
    std::vector<int32_t> paths_;   // the paths found so far, root first, one after another
    std::vector<int64_t> path_begin_;   // per leaf: its path in paths_; -1 not yet, -2 none
    std::vector<int32_t> path_length_;  // per leaf: nodes on its path

    // The index of the stored-row check, built at its first row.
    bool built_ = false, indexed_ = false;
    std::vector<int32_t> first_, end_;  // preorder position; past the last descendant's
    std::vector<int32_t> depth_;        // steps from the root
    std::vector<char> on_path_;         // 1: a known path leads here; 2: reached otherwise
    std::vector<int32_t> off_path_;     // nodes above that send 0 off the path here
    std::vector<int32_t> var_begin_, var_nodes_;  // plain nodes by variable (mdim + 1 offsets)
    std::vector<int32_t> reads_;        // scratch: the reads of one row
};

}  // namespace importance_walks
}  // namespace rf
