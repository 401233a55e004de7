/*
 * Grows single trees on the CPU and adds their results to the forest. The work is split in two:
 * grow_tree_into fills the tree's own slots of the node arrays and a TreeWork record (bootstrap,
 * splits, out-of-bag walk, importance), and merge_tree adds that record to the totals the trees
 * share. prepare_tree_growth has to run first, and size_for has to size a record before a tree
 * grows into it. Floating-point totals depend on the order of addition, so merging in tree order
 * is what reproduces the sequential sums.
 */
#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "binning.hpp"
#include "bootstrap.hpp"
#include "forest_records.hpp"
#include "importance.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "sample_record.hpp"
#include "tree_builder.hpp"
#include "tree_work.hpp"

namespace rf {

namespace {

// Moves a walk may make before it is given up. A dense walk still reaches a leaf at depth 1000, a
// CSR walk one at depth 999; a row that would go deeper is credited to the root.
constexpr int32_t kOobWalkSteps = 1000;
constexpr int32_t kCsrOobWalkSteps = 999;
// Stored entries up to which an out-of-bag CSR row is spread for its walk:
// writing and clearing them costs less than a search at every step.
constexpr int32_t kSpreadRowEntries = 512;

// Category count of a variable as the terminal-node search reads it; a
// missing table entry counts as numeric.
inline int32_t cat_count(const std::vector<int32_t>& cat, int32_t var) {
    return static_cast<size_t>(var) < cat.size() ? cat[static_cast<size_t>(var)] : 1;
}

// Throws instead of returning a status, so a refused tree unwinds to the tree loop, which catches
// the exception on its own thread and rethrows it after the parallel region.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("grow_tree: ") + what);
}

}  // namespace

// Walks the out-of-bag rows (nin of 0) down one tree and stores the class and node each one ends
// in. In-bag rows are not written, so the caller has to clear jtr and nodextr first. The matrix is
// row-major with mdim values a row, treemap holds two children a node, and catgoleft holds maxcat
// entries a node.
void oob_walk_tree(const float* x, const float* xbestsplit, const int32_t* nin,
                   const int32_t* treemap, const int32_t* bestvar, const int32_t* nodeclass,
                   const int32_t* cat, const int32_t* nodestatus, const int32_t* catgoleft,
                   int32_t nsample, int32_t mdim, int32_t maxcat, int32_t* jtr, int32_t* nodextr,
                   int32_t maxnode) {
    if (maxnode < 1) return;
    const size_t md = static_cast<size_t>(std::max(mdim, 0));
    for (int32_t i = 0; i < nsample; ++i) {
        if (nin[i] != 0) continue;
        int32_t node = 0;
        int32_t status = nodestatus[0];
        bool bad = false;
        // The step limit ends a walk whose child links form a loop. A child of 0 passes the range
        // check below and leads back to the root, so the range check alone would not stop it.
        for (int32_t steps = 0; status == kNodeInternal && steps != kOobWalkSteps; ++steps) {
            const int32_t var = bestvar[node];
            if (var < 0 || var >= mdim) {
                bad = true;
                break;
            }
            const float v = x[static_cast<size_t>(i) * md + static_cast<size_t>(var)];
            bool left;
            // A variable with two categories is split by threshold like a numeric one; only a
            // count above two reads the node's go-left table.
            if (cat != nullptr && cat[var] > 2) {
                left = category_goes_left(category_of(v), cat[var],
                                          catgoleft + static_cast<size_t>(node) * maxcat, maxcat);
            } else {
                // A value equal to the threshold goes left. A NaN fails the comparison and goes
                // right.
                left = v <= xbestsplit[node];
            }
            // The left child sits at the even entry and the right one at the odd entry: node 3 has
            // its children at treemap[6] and treemap[7].
            const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
            if (child < 0 || child >= maxnode) {
                bad = true;
                break;
            }
            node = child;
            status = nodestatus[node];
        }
        // A node still marked waiting ends the walk as well as a terminal one. A walk that ran out
        // of steps still has an internal status here and takes the other branch.
        if (!bad && (status == kNodeTerminal || status == kNodeWaiting)) {
            jtr[i] = nodeclass[node];
            nodextr[i] = node;
        } else {
            // A broken or overlong walk still gives the row an answer, the class of the root, so
            // both outputs hold a valid node for every out-of-bag row.
            jtr[i] = nodeclass[0];
            nodextr[i] = 0;
        }
    }
}

void oob_predict_tree(const float* x, const float* xbestsplit, const int32_t* nin,
                      const int32_t* treemap, const int32_t* bestvar, const int32_t* nodeclass,
                      const int32_t* cat, const int32_t* nodestatus, const int32_t* catgoleft,
                      int32_t nsample, int32_t mdim, int32_t /*unused*/, int32_t maxcat,
                      int32_t* jtr, int32_t* nodextr, int32_t maxnode) {
    // Unlike the bare walk, this form leaves in-bag rows at 0 instead of whatever the caller's
    // arrays held.
    if (nsample >= 1) {
        std::fill(jtr, jtr + nsample, 0);
        std::fill(nodextr, nodextr + nsample, 0);
    }
    oob_walk_tree(x, xbestsplit, nin, treemap, bestvar, nodeclass, cat, nodestatus, catgoleft,
                  nsample, mdim, maxcat, jtr, nodextr, maxnode);
}

namespace {

// Terminal-node search shared by the dense and CSR forms; `value(var)` reads
// the sample's value of a variable.
template <class Value>
int32_t terminal_node_walk(const Value& value, const std::vector<int32_t>& cat, int32_t maxnode,
                           int32_t mdim, int32_t maxcat, const int32_t* nodestatus,
                           const int32_t* bestvar, const float* xbestsplit,
                           const int32_t* treemap, const int32_t* catgoleft) {
    // Node 0 is the answer for a tree that is only a root and also for every search that fails
    // below, so a caller cannot tell the two apart. The variable check protects the first read of
    // the loop; later nodes are checked before they become the current one.
    if (maxnode <= 0 || nodestatus[0] == kNodeTerminal || bestvar[0] < 0 || bestvar[0] >= mdim)
        return 0;
    int32_t node = 0;
    int32_t steps = 0;
    for (;;) {
        const int32_t var = bestvar[node];
        const float v = value(var);
        const int32_t c = cat_count(cat, var);
        bool left;
        if (!is_categorical_count(c)) {
            // This is the same rule as in the out-of-bag walk with the sides swapped: equal goes
            // left, NaN goes right.
            left = xbestsplit[node] >= v;
        } else {
            left = category_goes_left(category_of(v), c,
                                      catgoleft + static_cast<size_t>(node) * maxcat, maxcat);
        }
        const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        ++steps;
        // A path that repeats no node makes at most maxnode - 1 moves, since the root takes one of
        // the slots. Reaching maxnode moves therefore means a loop: with maxnode 7, the seventh
        // move gives up.
        if (steps == maxnode) return 0;
        if (child < 0 || child >= maxnode) return 0;
        // Only a terminal node is accepted as the result here, whereas the out-of-bag walk also
        // stops at a waiting one.
        if (nodestatus[child] == kNodeTerminal) return child;
        if (bestvar[child] < 0 || bestvar[child] >= mdim) return 0;
        node = child;
    }
}

}  // namespace

// The array arguments must be the slices of one tree, starting at its root, while the limits and
// the category table come from the forest. The row must hold mdim values.
int32_t RandomForest::find_terminal_node(const float* row, const int32_t* nodestatus,
                                         const int32_t* bestvar, const float* xbestsplit,
                                         const int32_t* treemap,
                                         const int32_t* catgoleft) const {
    return terminal_node_walk([row](int32_t var) { return row[var]; }, cat_, config_.maxnode,
                              config_.mdim, config_.maxcat, nodestatus, bestvar, xbestsplit,
                              treemap, catgoleft);
}

// Takes a sample index, not a row pointer: each visited node costs one lookup in the sample's
// stored entries. The descent itself is the one of the dense form, so both matrix forms end in the
// same node for the same values.
int32_t RandomForest::find_terminal_node_csr(int32_t sample, const int32_t* nodestatus,
                                             const int32_t* bestvar, const float* xbestsplit,
                                             const int32_t* treemap,
                                             const int32_t* catgoleft) const {
    const SparseMatrixCSR& m = x_train_sparse_;
    return terminal_node_walk([&m, sample](int32_t var) { return m.csr_value_at(sample, var); },
                              cat_, config_.maxnode, config_.mdim, config_.maxcat, nodestatus,
                              bestvar, xbestsplit, treemap, catgoleft);
}

// Sizes every buffer a tree may need, so that one record can serve many trees. The forest's result
// arrays must be allocated before this call, because their sizes help to decide which optional
// parts are switched on.
void TreeWork::size_for(const RandomForest& f) {
    const RandomForestConfig& cfg = f.config_;
    const size_t un = static_cast<size_t>(std::max(cfg.nsample, 0));
    const size_t umd = static_cast<size_t>(std::max(cfg.mdim, 0));
    const size_t maxnode = static_cast<size_t>(std::max(cfg.maxnode, 0));
    win.assign(un, 0.0f);
    for (auto* v : {&nin, &jinbag, &joob, &jtr, &nodextr}) v->assign(un, 0);
    has_importance = cfg.compute_importance;
    if (has_importance) {
        // Local importance is collected only if the forest has an array to receive it. Otherwise
        // qimpm stays empty, and the later steps read an empty qimpm as "not wanted". With 1000
        // rows and 20 variables it takes 20000 floats in every record.
        const bool local = cfg.compute_local_importance && f.local_importance_.size() >= un * umd;
        qimp.assign(un, 0.0f);
        qimpm.assign(local ? un * umd : 0, 0.0f);
        avimp.assign(umd, 0.0f);
        sqsd.assign(umd, 0.0f);
        pred.assign(cfg.task_type == TaskType::REGRESSION ? un : 0, 0.0f);
    }
    // The flag is fixed here and read both when the tree grows and when it is merged, so the two
    // steps agree on whether the buffer holds anything.
    has_proximity_importance = cfg.compute_proximity_importance &&
                               !f.proximity_importance_.empty() && un > 0 &&
                               f.proximity_importance_.size() >= un * umd;
    proximity_importance.assign(has_proximity_importance ? un * umd : 0, 0.0f);
    // These are scratch arrays for the standard proximity update at the merge. RF-GAP stores its
    // nodes in per-tree slots and needs none of them.
    if (cfg.compute_proximity && !cfg.use_rfgap) {
        term_rank.assign(std::max<size_t>(maxnode, 1), 0);
        for (auto* v : {&pos, &sample_rank, &grouped}) v->assign(un, 0);
    }
}

// Makes the state that all trees share: scaled targets, the column copy, the proximity storage. It
// has to run on one thread before any tree grows, because the growing threads read these
// containers without a lock. Parts that are already in place are kept, so grow_tree can call it
// for each tree.
void prepare_tree_growth(RandomForest& f, int32_t first_tree) {
    const RandomForestConfig& cfg = f.config_;
    const size_t un = static_cast<size_t>(std::max(cfg.nsample, 0));
    if (cfg.task_type == TaskType::REGRESSION && f.y_train_scaled_.empty()) {
        f.y_train_scaled_.resize(f.y_train_regression_.size());
        for (size_t i = 0; i < f.y_train_regression_.size(); ++i)
            f.y_train_scaled_[i] = scale_regression_target(f.y_train_regression_[i]);
    }
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty() && first_tree == 0 &&
        f.oob_trees_.empty())
        f.oob_trees_.resize(un);
    const bool csr = f.is_sparse_ && f.x_train_sparse_.csr_is_valid();
    // The first tree rebuilds the column copy even if one exists; later trees rebuild it only when
    // it is missing or no longer matches the matrix.
    if (csr && (first_tree == 0 || f.x_train_sparse_columns_ == nullptr ||
                !f.x_train_sparse_columns_->matches(f.x_train_sparse_))) {
        f.x_train_sparse_columns_ =
            std::make_shared<const SparseColumns>(SparseColumns::from_csr(f.x_train_sparse_));
    }
    if (cfg.compute_proximity) {
        if (cfg.use_rfgap) {
            // All slots are made at once, since growing the outer vector later could move it while
            // other threads write to their slots. It is never shrunk here.
            if (static_cast<size_t>(cfg.ntree) > f.rfgap_nin_.size()) {
                f.rfgap_nin_.resize(static_cast<size_t>(cfg.ntree));
                f.rfgap_nodextr_.resize(static_cast<size_t>(cfg.ntree));
            }
        } else if (f.proximity_.empty()) {
            // Tests n * n by division, because a wrapped product would allocate a small matrix
            // that the updates then write past. The test for 0 keeps the division defined. For
            // scale, n = 50000 asks for 2.5 billion cells.
            require(un == 0 || un <= std::numeric_limits<size_t>::max() / un,
                    "proximity matrix size overflows");
            f.proximity_.assign(un * un, 0.0);
        }
    }
}

namespace {

// Refuses a tree the forest's arrays are not sized for, before anything is
// written.
void require_sized_for_tree(const RandomForest& f, int32_t t, const TreeWork& w) {
    const RandomForestConfig& cfg = f.config_;
    const int32_t n = cfg.nsample;
    const int32_t mdim = cfg.mdim;
    require(n >= 0 && mdim >= 0 && cfg.maxnode >= 1, "invalid configuration");
    require(t >= 0 && t < cfg.ntree, "tree index out of range");
    const size_t un = static_cast<size_t>(n);
    const size_t umd = static_cast<size_t>(mdim);
    const size_t maxnode = static_cast<size_t>(cfg.maxnode);
    const size_t maxcat = static_cast<size_t>(std::max(cfg.maxcat, 0));
    // One past the tree's last node slot. With maxnode 100, tree 2 owns slots 200 to 299, so end
    // is 300: treemap then needs 600 entries, two a node, and catgoleft 300 times maxcat.
    const size_t end = (static_cast<size_t>(t) + 1) * maxnode;
    require(f.nodestatus_.size() >= end && f.bestvar_.size() >= end &&
                f.xbestsplit_.size() >= end && f.nodeclass_.size() >= end &&
                f.tnodewt_.size() >= end && f.treemap_.size() >= 2 * end &&
                f.catgoleft_.size() >= end * maxcat && f.tree_node_counts_.size() > size_t(t),
            "node arrays are not sized for this tree");
    // Most of these arrays are written only by merge_tree. Checking them now refuses the tree
    // before it is grown, not halfway through adding it to the totals.
    require(f.weights_.size() >= un && f.win_.size() >= un && f.nin_.size() >= un &&
                f.jinbag_.size() >= un && f.joob_.size() >= un && f.jtr_.size() >= un &&
                f.nodextr_.size() >= un && f.oob_counts_.size() >= un &&
                (f.sample_weights_.empty() || f.sample_weights_.size() >= un),
            "work arrays are not sized for nsample");
    require(w.win.size() >= un && w.nin.size() >= un && w.nodextr.size() >= un,
            "tree work arrays are not sized for nsample");
    // An empty category table is valid and means that every variable is numeric.
    require(f.cat_.empty() || f.cat_.size() >= umd, "category table is shorter than mdim");
}

// The rows the trees grow from (dense or CSR) and the category table; the
// bootstrap, labels and walk of a tree are added by its steps.
SampleRecord training_rows(const RandomForest& f) {
    // The record returned holds pointers into the forest, not copies. The matrices and the
    // category table must not be resized or replaced while a tree grows from it.
    const RandomForestConfig& cfg = f.config_;
    const size_t expected = static_cast<size_t>(cfg.nsample) * static_cast<size_t>(cfg.mdim);
    SampleRecord rows;
    rows.n = cfg.nsample;
    rows.m = cfg.mdim;
    rows.cat = f.cat_.empty() ? nullptr : f.cat_.data();
    // Only a canonical matrix has a column copy (an empty one otherwise). The
    // copy is made before the first tree from a checked matrix, and every
    // change of the matrix drops it: while it matches, the matrix is not
    // checked again for every tree (a pass over all its entries).
    const bool copied = f.is_sparse_ && f.x_train_sparse_columns_ != nullptr &&
                        f.x_train_sparse_columns_->matches(f.x_train_sparse_);
    if (copied || (f.is_sparse_ && f.x_train_sparse_.csr_is_valid())) {
        rows.csr = &f.x_train_sparse_;
        if (copied) rows.csr_columns = f.x_train_sparse_columns_.get();
        return rows;
    }
    // Reached by a dense fit, and by a sparse one whose matrix failed the check above. The matrix
    // chosen here has to be the one the labels of task_labels belong to.
    const bool unsupervised_rows =
        cfg.task_type == TaskType::UNSUPERVISED && !f.x_train_unsupervised_.empty();
    const std::vector<float>& x = unsupervised_rows ? f.x_train_unsupervised_ : f.x_train_;
    rows.x = x.data();
    require(rows.x != nullptr && x.size() >= expected,
            "training matrix is smaller than nsample x mdim");
    return rows;
}

// 2. Bootstrap: always seeded from the tree index (plus the run seed). The
// out-of-bag counts are added when the tree is merged.
void bootstrap_tree(const RandomForest& f, int32_t t, TreeWork& w) {
    // Only the first ninbag entries of jinbag and the first noob entries of joob belong to this
    // tree; what lies behind them may come from an earlier tree in the same record.
    bootstrap_sample(f.weights_.data(), f.config_.nsample, w.win.data(), w.nin.data(), nullptr,
                     w.jinbag.data(), w.joob.data(), &w.ninbag, &w.noob, t,
                     f.sample_weights_.empty() ? nullptr : f.sample_weights_.data(),
                     f.config_.use_casewise);
}

// 4-5. Clears the work arrays and the tree's node arrays.
void clear_tree(const NodeArrays& tree, TreeWork& w, size_t n) {
    // Records are reused, and the out-of-bag walk writes out-of-bag rows only. Without this
    // clearing an in-bag row would keep the class and node of an earlier tree.
    std::fill(w.jtr.begin(), w.jtr.begin() + n, 0);
    std::fill(w.nodextr.begin(), w.nodextr.begin() + n, 0);
    // Clears the full maxnode range, not just the nodes a previous fit used, so no old link or
    // status survives behind the new tree's last node.
    const size_t slots = static_cast<size_t>(tree.maxnode);
    std::fill(tree.nodestatus, tree.nodestatus + slots, 0);
    std::fill(tree.bestvar, tree.bestvar + slots, 0);
    std::fill(tree.xbestsplit, tree.xbestsplit + slots, 0.0f);
    std::fill(tree.nodeclass, tree.nodeclass + slots, 0);
    std::fill(tree.tnodewt, tree.tnodewt + slots, 0.0f);
    std::fill(tree.treemap, tree.treemap + 2 * slots, 0);
    std::fill(tree.catgoleft, tree.catgoleft + slots * static_cast<size_t>(tree.maxcat), 0);
}

// 6. Labels of the task: scaled targets, unsupervised labels or classes.
const int32_t* task_labels(const RandomForest& f) {
    // Regression targets are scaled to integers, which lets all three tasks hand the tree builder
    // the same type of label. The pointer refers to the forest's own array.
    const size_t n = static_cast<size_t>(f.config_.nsample);
    switch (f.config_.task_type) {
    case TaskType::REGRESSION:
        require(f.y_train_scaled_.size() >= n, "regression targets are missing");
        return f.y_train_scaled_.data();
    case TaskType::UNSUPERVISED:
        require(f.y_train_unsupervised_.size() >= n, "unsupervised labels are missing");
        return f.y_train_unsupervised_.data();
    default:
        require(f.cl_.size() >= n, "class indices are missing");
        return f.cl_.data();
    }
}

// 7. Node splitting into the tree's node arrays.
void split_nodes(const RandomForest& f, const SampleRecord& rows, const NodeArrays& tree,
                 int32_t seed, const TreeWork& w) {
    // Gathers the builder's input from the bootstrap in w, the rows and the configuration. The
    // bootstrap must have run: win, nin, jinbag and ninbag are its results.
    const RandomForestConfig& cfg = f.config_;
    const bool regression = cfg.task_type == TaskType::REGRESSION;
    TreeGrowInput in;
    in.win = w.win.data();
    in.cl = rows.labels;
    in.nin = w.nin.data();
    in.jinbag = w.jinbag.data();
    in.cat = rows.cat;
    in.mdim = rows.m;
    in.nsample = rows.n;
    // Regression has no classes and passes a count of 1; merge_tree uses the same count for the
    // root populations.
    in.nclass = regression ? 1 : cfg.nclass;
    in.maxnode = tree.maxnode;
    in.minndsize = cfg.minndsize;
    in.mtry = cfg.mtry;
    in.ninbag = w.ninbag;
    in.maxcat = tree.maxcat;
    in.seed = static_cast<uint32_t>(seed);
    in.casewise = cfg.use_casewise;
    if (rows.csr != nullptr) {
        build_tree_csr(*rows.csr, rows.csr_columns, in, tree);
    } else {
        build_tree(rows.x, in, tree, f.binned_data_.get());
    }
}

// 8. Out-of-bag walk of a CSR tree; a walk that cannot finish is credited
// to the root.
void csr_oob_walk(const SampleRecord& rows, const NodeArraysView& tree, int32_t* jtr,
                  int32_t* nodextr) {
    // Children are checked against the nodes this tree really has, a tighter bound than the
    // maxnode of the dense walk.
    const int32_t node_count = *tree.node_counts;
    const int32_t* cat = rows.cat;
    const SparseMatrixCSR& x = *rows.csr;
    // A short row of a canonical matrix is spread into a dense one for its
    // walk (each step then reads one cell, not a search in the row) and
    // cleared after it; it holds the same values the search finds.
    const int32_t columns = std::max(rows.m, x.n_cols);
    // One dense row serves the whole walk. It is as long as the larger of the two column counts,
    // because stored indices run up to n_cols and split variables up to rows.m.
    std::vector<float> spread(rows.csr_columns != nullptr ? static_cast<size_t>(columns) : 0, 0.0f);
    for (int32_t i = 0; i < rows.n; ++i) {
        if (rows.nin[i] != 0) continue;
        const int32_t first = rows.csr_columns != nullptr ? x.indptr[static_cast<size_t>(i)] : 0;
        const int32_t last = rows.csr_columns != nullptr ? x.indptr[static_cast<size_t>(i) + 1] : 0;
        // Without a column copy the row may be unsorted or hold duplicates, so it is never spread
        // and every step asks the matrix. A spread row of 40 entries costs 80 writes in total,
        // however deep the walk goes.
        const bool spread_row = rows.csr_columns != nullptr && last - first <= kSpreadRowEntries;
        if (spread_row)
            for (int32_t p = first; p < last; ++p) spread[x.indices[p]] = x.data[p];
        int32_t node = 0;
        bool bad = false;
        if (tree.nodestatus[0] == kNodeInternal) {
            int32_t steps = 0;
            while (tree.nodestatus[node] == kNodeInternal) {
                const int32_t var = tree.bestvar[node];
                // The limit is tested before the move, so after 999 moves a node that is still
                // internal ends the walk.
                if (steps == kCsrOobWalkSteps || var < 0 || var >= rows.m) {
                    bad = true;
                    break;
                }
                // A column copy exists only for a canonical matrix.
                const float v = spread_row ? spread[static_cast<size_t>(var)]
                                : rows.csr_columns != nullptr ? csr_sorted_value_at(x, i, var)
                                                              : x.csr_value_at(i, var);
                bool left;
                if (cat != nullptr && cat[var] > 2) {
                    left = category_split_goes_left(tree, node, cat[var], v);
                } else {
                    left = v <= tree.xbestsplit[node];
                }
                const int32_t child = tree.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
                if (child < 0 || child >= node_count) {
                    bad = true;
                    break;
                }
                node = child;
                ++steps;
            }
            const int32_t st = tree.nodestatus[node];
            if (!bad && st != kNodeTerminal && st != kNodeWaiting) bad = true;
        }
        // Resets just the cells this row wrote, not the whole vector. A cell left set would be
        // read as a value of the next row.
        if (spread_row)
            for (int32_t p = first; p < last; ++p) spread[x.indices[p]] = 0.0f;
        if (bad) node = 0;
        jtr[i] = tree.nodeclass[node];
        nodextr[i] = node;
    }
}

// Needs rows.nin to point to this tree's bootstrap and the outputs to be cleared, since both forms
// skip in-bag rows.
void oob_walk(const SampleRecord& rows, const NodeArraysView& tree, TreeWork& w) {
    if (rows.csr != nullptr) {
        csr_oob_walk(rows, tree, w.jtr.data(), w.nodextr.data());
        return;
    }
    oob_walk_tree(rows.x, tree.xbestsplit, rows.nin, tree.treemap, tree.bestvar, tree.nodeclass,
                  rows.cat, tree.nodestatus, tree.catgoleft, rows.n, rows.m, tree.maxcat,
                  w.jtr.data(), w.nodextr.data(), tree.maxnode);
}

// Terminal node of sample i by the forest's terminal-node search.
int32_t terminal_of(const RandomForest& f, const SampleRecord& rows, const NodeArraysView& tree,
                    int32_t i) {
    // A search that fails returns 0 here, so the row counts as ending in the root. The dense row
    // starts at i times m: sample 3 of a matrix with 20 variables begins at value 60.
    if (rows.csr != nullptr)
        return f.find_terminal_node_csr(i, tree.nodestatus, tree.bestvar, tree.xbestsplit,
                                        tree.treemap, tree.catgoleft);
    return f.find_terminal_node(rows.x + static_cast<size_t>(i) * static_cast<size_t>(rows.m),
                                tree.nodestatus, tree.bestvar, tree.xbestsplit, tree.treemap,
                                tree.catgoleft);
}

// In-bag terminal node of sample i by the casewise descent, or -1 when the
// walk leaves the tree.
int32_t casewise_terminal(const SampleRecord& rows, const NodeArrays& tree, int32_t node_count,
                          int32_t i) {
    int32_t node = 0;
    // Bounded by the node count: every move goes to a later slot in a
    // well-formed tree.
    for (int32_t steps = 0; tree.nodestatus[node] == kNodeInternal; ++steps) {
        const int32_t var = tree.bestvar[node];
        // Returns -1 and not the root: the caller leaves such a row out of the means, where a
        // fallback to node 0 would mix it into the root's.
        if (steps >= node_count || var < 0 || var >= rows.m) return -1;
        const int32_t c = rows.cat != nullptr ? rows.cat[var] : 1;
        const float v = rows.value(i, var);
        bool left;
        if (c > 2) {
            left = category_split_goes_left(tree, node, c, v);
        } else {
            left = v <= tree.xbestsplit[node];
        }
        const int32_t child = tree.treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        if (child < 0 || child >= node_count) return -1;
        node = child;
    }
    // A row that stops at a waiting node has no terminal node either and is left out as well.
    return tree.nodestatus[node] == kNodeTerminal ? node : -1;
}

// 9. Casewise node weights: mean in-bag multiplicity of each terminal node.
void casewise_node_weights(const SampleRecord& rows, const NodeArrays& tree) {
    // In-bag rows of multiplicity 1, 1 and 4 in one leaf give it the weight 6 / 3 = 2. Every slot
    // without such rows is 0, so in a tree that was split a vote credited to the root weighs
    // nothing. The values replace whatever the builder left in tnodewt, and merge_tree uses them
    // as vote weights.
    const int32_t node_count = *tree.node_counts;
    std::fill(tree.tnodewt, tree.tnodewt + tree.maxnode, 0.0f);
    // Integer sums: a float sum of multiplicities stops at 2^24. Below it the
    // quotient in double rounds to the float quotient of the float sums.
    std::vector<int64_t> sum(static_cast<size_t>(node_count), 0);
    std::vector<int32_t> count(static_cast<size_t>(node_count), 0);
    // The test on node_count keeps an empty tree from being walked, since sum and count have no
    // entries then.
    for (int32_t i = 0; node_count > 0 && i < rows.n; ++i) {
        if (rows.nin[i] <= 0) continue;
        const int32_t node = casewise_terminal(rows, tree, node_count, i);
        if (node < 0) continue;
        sum[node] += rows.nin[i];
        count[node] += 1;
    }
    for (int32_t j = 0; j < node_count; ++j)
        if (count[j] > 0)
            tree.tnodewt[j] = static_cast<float>(static_cast<double>(sum[j]) / count[j]);
}

// 11. Leaf assignments: this tree's own column.
void record_leaf_assignments(RandomForest& f, const SampleRecord& rows,
                             const NodeArraysView& tree, int32_t t) {
    const size_t n = static_cast<size_t>(rows.n);
    const size_t base = static_cast<size_t>(t) * n;
    // The array is stored tree after tree: with 100 samples, sample 5 of tree 2 is at 205. Trees
    // therefore write disjoint ranges and need no lock. If the array does not reach this tree's
    // range, nothing is recorded.
    if (f.leaf_assignments_.size() < base + n) return;
    for (int32_t i = 0; i < rows.n; ++i) {
        // Out-of-bag rows already have their node from the walk; in-bag ones are searched for
        // here, because nodextr still holds 0 for them.
        const int32_t leaf = rows.nin[i] > 0 ? terminal_of(f, rows, tree, i) : rows.nodextr[i];
        f.leaf_assignments_[base + i] = static_cast<int16_t>(leaf);
    }
}

// 12. Proximity importance, into the tree's own buffer. Only samples their
// terminal node classifies correctly count in classification.
void tree_proximity_importance(const RandomForest& f, const SampleRecord& rows,
                               const NodeArraysView& tree, int32_t t, TreeWork& w) {
    // The merge adds the whole buffer, so it must be zero before the early return below as well as
    // before the computation.
    std::fill(w.proximity_importance.begin(), w.proximity_importance.end(), 0.0f);
    int32_t count_oob = 0;
    for (int32_t i = 0; i < rows.n; ++i) count_oob += rows.nin[i] == 0 ? 1 : 0;
    // With no out-of-bag row the reciprocal further down would divide by zero; the tree then
    // contributes nothing.
    if (count_oob == 0) return;
    const TaskType task = f.config_.task_type;
    ProximityImportanceInput in;
    in.tree_index = t;
    in.samples = rows;
    // The record carries the labels used for growing. They are dropped and set again by task, so
    // regression, or a classification fit with too few labels, passes none.
    in.samples.labels = nullptr;
    if (task == TaskType::CLASSIFICATION &&
        f.y_train_classification_.size() >= static_cast<size_t>(rows.n))
        in.samples.labels = f.y_train_classification_.data();
    else if (task == TaskType::UNSUPERVISED)
        in.samples.labels = f.y_train_unsupervised_.data();
    in.tree = tree;
    in.inv_noob = 1.0f / static_cast<float>(count_oob);
    proximity_importance_tree(in, w.proximity_importance.data());
}

// 13, regression: out-of-bag predictions, then the permuted losses.
void regression_importance(const RandomForest& f, const SampleRecord& rows,
                           const NodeArraysView& tree, TreeWork& w) {
    const int32_t node_count = *tree.node_counts;
    const bool local = !w.qimpm.empty();
    float* qimpm = local ? w.qimpm.data() : nullptr;
    float* pred = w.pred.data();
    // In-bag rows keep a prediction of 0, as does an out-of-bag row whose node is out of range.
    std::fill(pred, pred + rows.n, 0.0f);
    for (int32_t i = 0; i < rows.n; ++i) {
        const int32_t node = rows.nodextr[i];
        if (rows.nin[i] == 0 && node >= 0 && node < node_count && tree.nodepred != nullptr)
            pred[i] = tree.nodepred[node];
    }
    // A tree without nodes is walked as its root alone.
    const int32_t nc = node_count > 0 ? node_count : 1;
    RegressionImportanceInput in;
    in.samples = rows;
    in.pred = pred;
    in.local = local;
    in.casewise = f.config_.use_casewise;
    in.tree_seed = w.seed;
    in.tree = tree;
    // Points to a local count, which is valid because the importance call finishes before this
    // function returns. The tree's stored count is left as it is.
    in.tree.node_counts = &nc;
    permutation_importance_regression(in, TreeImportance{w.qimp.data(), qimpm, w.avimp.data(),
                                                         w.sqsd.data()});
}

// 13. Permutation importance, into the tree's own buffers.
void tree_permutation_importance(const RandomForest& f, const SampleRecord& rows,
                                 const NodeArraysView& tree, TreeWork& w) {
    if (f.config_.task_type == TaskType::REGRESSION) {
        require(f.y_train_regression_.size() >= static_cast<size_t>(rows.n),
                "regression targets are missing");
        regression_importance(f, rows, tree, w);
        return;
    }
    ClassImportanceInput in;
    in.samples = rows;
    in.jtr = w.jtr.data();
    // An empty qimpm is the sign from size_for that local importance is off; the output pointer is
    // then null as well.
    in.local = !w.qimpm.empty();
    in.casewise = f.config_.use_casewise;
    in.tree_seed = w.seed;
    in.tree = tree;
    in.tree.nodepred = nullptr;
    permutation_importance_classification(
        in, TreeImportance{w.qimp.data(), in.local ? w.qimpm.data() : nullptr, w.avimp.data(),
                           w.sqsd.data()});
}

// 14. Proximity: the tree's RF-GAP slot, or every sample's terminal node for
// the standard update made at the merge.
void record_proximity_nodes(RandomForest& f, const SampleRecord& rows,
                            const NodeArraysView& tree, int32_t t, TreeWork& w) {
    const size_t n = static_cast<size_t>(rows.n);
    // Fills in the in-bag nodes, which the out-of-bag walk left at 0, so that nodextr covers every
    // sample for the proximity update. This overwrites the out-of-bag-only form of nodextr.
    if (!f.config_.use_rfgap) {
        for (int32_t i = 0; i < rows.n; ++i)
            if (rows.nin[i] > 0) w.nodextr[i] = terminal_of(f, rows, tree, i);
        return;
    }
    // The slots were made by prepare_tree_growth. A missing one is refused and not added, since
    // resizing here would race with the other threads.
    require(static_cast<size_t>(t) < f.rfgap_nin_.size() &&
                static_cast<size_t>(t) < f.rfgap_nodextr_.size(),
            "RF-GAP slots are not sized for this tree");
    f.rfgap_nin_[t].assign(w.nin.begin(), w.nin.begin() + n);
    std::vector<int32_t>& leaf = f.rfgap_nodextr_[t];
    leaf.assign(n, -1);
    for (int32_t i = 0; i < rows.n; ++i)
        leaf[i] = rows.nin[i] == 0 ? rows.nodextr[i] : terminal_of(f, rows, tree, i);
}

}  // namespace

// Grows tree t without touching any total. It writes to w and to what belongs to tree t alone: its
// node slots, its leaf column and its RF-GAP slot. Different trees can thus grow at the same time,
// provided each has its own record and prepare_tree_growth is done.
void grow_tree_into(RandomForest& f, int32_t t, int32_t seed, TreeWork& w) {
    const RandomForestConfig& cfg = f.config_;
    const bool regression = cfg.task_type == TaskType::REGRESSION;
    // Comes first because the steps after it index the shared arrays without checking them again.
    require_sized_for_tree(f, t, w);
    SampleRecord rows = training_rows(f);
    w.tree = t;
    w.seed = seed;

    bootstrap_tree(f, t, w);
    const NodeArrays tree = forest_node_arrays(f).tree(t);
    clear_tree(tree, w, static_cast<size_t>(rows.n));

    rows.labels = task_labels(f);
    if (regression)
        require(f.nodepred_.size() >= (static_cast<size_t>(t) + 1) * tree.maxnode,
                "node predictions are not sized for this tree");
    split_nodes(f, rows, tree, seed, w);
    // The merge takes the node count from the record.
    w.node_count = *tree.node_counts;

    // These pointers refer to the record's arrays, so the steps below see the bootstrap and, once
    // oob_walk has run, the nodes it found.
    rows.nin = w.nin.data();
    rows.weights = w.win.data();
    rows.nodextr = w.nodextr.data();
    rows.y = regression ? f.y_train_regression_.data() : nullptr;
    const NodeArraysView view = read_only(tree);
    oob_walk(rows, view, w);
    // Has to follow the splitting, which fills the same node arrays, and come before the merge,
    // which weighs the votes with the result.
    if (!regression && cfg.use_casewise) casewise_node_weights(rows, tree);
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty())
        record_leaf_assignments(f, rows, view, t);
    if (w.has_proximity_importance) tree_proximity_importance(f, rows, view, t, w);
    if (w.has_importance) tree_permutation_importance(f, rows, view, w);
    // Stays last: for the standard proximity it writes in-bag nodes into the nodextr that the
    // steps above read through rows.
    if (cfg.compute_proximity) record_proximity_nodes(f, rows, view, t, w);
}

// Adds one grown tree to the forest. The totals are updated without a lock, so merges must not
// overlap, and each record is merged once, because everything is added and nothing replaced. An
// optional result whose array is too small is skipped, except the proximity matrix, which is an
// error.
void merge_tree(RandomForest& f, const TreeWork& w, bool last) {
    const RandomForestConfig& cfg = f.config_;
    const int32_t t = w.tree;
    const int32_t n = cfg.nsample;
    const int32_t nclass = cfg.nclass;
    const size_t un = static_cast<size_t>(std::max(n, 0));
    const size_t umd = static_cast<size_t>(std::max(cfg.mdim, 0));
    const bool regression = cfg.task_type == TaskType::REGRESSION;
    const NodeArraysView tree = read_only(forest_node_arrays(f)).tree(t);
    const int32_t node_count = w.node_count;
    const int32_t* nin = w.nin.data();
    const float* tnodewt = tree.tnodewt;
    const float* nodepred = tree.nodepred;

    // 2. Out-of-bag counts of the bootstrap.
    for (int32_t i = 0; i < n; ++i)
        if (nin[i] == 0) f.oob_counts_[i] += 1;

    // 10. Out-of-bag votes or prediction sums.
    for (int32_t i = 0; i < n; ++i) {
        // An out-of-bag row adds either its node's prediction or a single vote; in-bag rows add
        // nothing.
        if (nin[i] != 0) continue;
        const int32_t node = w.nodextr[i];
        if (regression) {
            if (node >= 0 && node < node_count && nodepred != nullptr &&
                static_cast<size_t>(i) < f.oob_regression_sums_.size())
                f.oob_regression_sums_[i] += nodepred[node];
        } else {
            const int32_t c = w.jtr[i];
            // A class outside the table casts no vote, as its index would fall into another
            // sample's cells.
            if (c < 0 || c >= nclass) continue;
            float wt = 1.0f;
            // The vote counts 1 unless the fit is casewise, where it weighs by the mean
            // multiplicity of the leaf it fell into.
            if (cfg.use_casewise && node >= 0 && node < node_count) wt = tnodewt[node];
            // Votes are stored row by row: class 1 of sample 4 with three classes is cell 4 * 3 +
            // 1 = 13.
            const size_t idx = static_cast<size_t>(i) * static_cast<size_t>(nclass) + c;
            if (idx < f.oob_votes_.size()) f.oob_votes_[idx] += wt;
        }
    }

    // 11. The per-sample lists of out-of-bag trees.
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty() &&
        f.leaf_assignments_.size() >= static_cast<size_t>(t) * un + un) {
        // Trees merge in order, so each sample's list comes out ascending without a sort.
        for (int32_t i = 0; i < n; ++i)
            if (nin[i] == 0 && static_cast<size_t>(i) < f.oob_trees_.size())
                f.oob_trees_[i].push_back(t);
    }

    // 12. Proximity importance.
    if (w.has_proximity_importance && f.proximity_importance_.size() >= un * umd) {
        for (size_t k = 0; k < un * umd; ++k) f.proximity_importance_[k] += w.proximity_importance[k];
    }

    // 13. Permutation importance.
    if (w.has_importance) {
        if (f.sample_importance_.size() >= un)
            for (size_t i = 0; i < un; ++i) f.sample_importance_[i] += w.qimp[i];
        if (!w.qimpm.empty() && f.local_importance_.size() >= un * umd)
            for (size_t k = 0; k < un * umd; ++k) f.local_importance_[k] += w.qimpm[k];
        // The two sums are added together or not at all, so they cover the same trees.
        if (f.avimp_.size() >= umd && f.sqsd_.size() >= umd) {
            for (size_t m = 0; m < umd; ++m) {
                f.avimp_[m] += w.avimp[m];
                f.sqsd_[m] += w.sqsd[m];
            }
        }
    }

    // 14. The standard proximity update.
    if (cfg.compute_proximity && !cfg.use_rfgap) {
        require(f.proximity_.size() >= un * un, "proximity matrix is smaller than n x n");
        // Only the scratch arrays are written through this cast; the tree's results in the record
        // stay as they are. The record itself must not be a const object, which holds for both
        // callers.
        TreeWork& scratch = const_cast<TreeWork&>(w);
        update_proximity_tree(tree.nodestatus, w.nodextr.data(), nin, n, node_count,
                              f.proximity_.data(), scratch.term_rank.data(), nullptr,
                              scratch.pos.data(), scratch.sample_rank.data(), nullptr,
                              scratch.grouped.data(), cfg.use_casewise);
    }

    // The forest's own work arrays hold the latest tree, as if grown alone.
    std::copy(w.win.begin(), w.win.begin() + un, f.win_.begin());
    std::copy(w.nin.begin(), w.nin.begin() + un, f.nin_.begin());
    // Copies just the valid part of each list; the entries of f.jinbag_ and f.joob_ behind it are
    // left from earlier trees.
    std::copy(w.jinbag.begin(), w.jinbag.begin() + w.ninbag, f.jinbag_.begin());
    std::copy(w.joob.begin(), w.joob.begin() + w.noob, f.joob_.begin());
    std::copy(w.jtr.begin(), w.jtr.begin() + un, f.jtr_.begin());
    std::copy(w.nodextr.begin(), w.nodextr.begin() + un, f.nodextr_.begin());
    if (!f.ndstart_.empty() && !f.ndend_.empty()) {
        // The root covers the whole in-bag list with both ends included: 63 in-bag rows give 0 to
        // 62, and none gives an end of -1.
        f.ndstart_[0] = 0;
        f.ndend_[0] = w.ninbag - 1;
    }
    const int32_t in_nclass = regression ? 1 : nclass;
    const int32_t* labels = regression ? f.y_train_scaled_.data()
                            : cfg.task_type == TaskType::UNSUPERVISED
                                ? f.y_train_unsupervised_.data()
                                : f.cl_.data();
    if (in_nclass > 0 && f.classpop_.size() >= static_cast<size_t>(in_nclass))
        fill_root_class_populations(f.classpop_.data(), in_nclass, labels, w.win.data(), n);
    if (last) build_last_inbag_index(f, nin);
}

// Leaves the in-bag order of the given bootstrap in inbag_sorted_index_. Sparse fits and fits
// without a category table return at once. If neither the bins nor a presorted index is available,
// an index of the right size keeps its earlier content.
void build_last_inbag_index(RandomForest& f, const int32_t* nin) {
    const RandomForestConfig& cfg = f.config_;
    const size_t un = static_cast<size_t>(std::max(cfg.nsample, 0));
    const size_t umd = static_cast<size_t>(std::max(cfg.mdim, 0));
    const int32_t* cat = f.cat_.empty() ? nullptr : f.cat_.data();
    if (f.is_sparse_ || cat == nullptr) return;
    if (f.inbag_sorted_index_.size() != un * umd) f.inbag_sorted_index_.assign(un * umd, 0);
    const BinnedData* bins = f.binned_data_.get();
    const bool unsupervised_rows =
        cfg.task_type == TaskType::UNSUPERVISED && !f.x_train_unsupervised_.empty();
    const std::vector<float>& x = unsupervised_rows ? f.x_train_unsupervised_ : f.x_train_;
    // A histogram fit builds no presort: its bins give the same order.
    if (!f.presort_ready_ && bins != nullptr && bins->ready &&
        bins->bins_by_feature.size() >= un * umd && x.size() >= un * umd) {
        build_sorted_inbag_index_from_bins(x.data(), *bins, nin, cat, cfg.nsample, cfg.mdim,
                                           f.inbag_sorted_index_.data());
    } else if (f.presorted_index_.size() >= un * umd) {
        build_sorted_inbag_index(f.presorted_index_.data(), nin, cat, cfg.nsample, cfg.mdim,
                                 f.inbag_sorted_index_.data());
    }
}

// Grows and merges a single tree in one call. Without sample weights there is nothing to draw
// from, and the tree is skipped with its slots untouched. The record is allocated anew for each
// call, which grow_forest avoids by reusing its records. Passing true also builds the in-bag
// order, which the tree loop leaves out.
void RandomForest::grow_tree(int32_t t, int32_t seed) {
    if (weights_.empty()) return;
    prepare_tree_growth(*this, t);
    TreeWork w;
    w.size_for(*this);
    grow_tree_into(*this, t, seed, w);
    merge_tree(*this, w, true);
}

}  // namespace rf
