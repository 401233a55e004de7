#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bootstrap.hpp"
#include "importance.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"
#include "run_options.hpp"
#include "tree_builder.hpp"
#include "tree_work.hpp"

namespace rf {

namespace {

constexpr int32_t kOobWalkSteps = 1000;
constexpr int32_t kCsrOobWalkSteps = 999;

// Category count of a variable as the terminal-node search reads it; a
// missing table entry counts as numeric.
inline int32_t cat_count(const std::vector<int32_t>& cat, int32_t var) {
    return static_cast<size_t>(var) < cat.size() ? cat[static_cast<size_t>(var)] : 1;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("grow_tree: ") + what);
}

}  // namespace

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
        for (int32_t steps = 0; status == kNodeInternal && steps != kOobWalkSteps; ++steps) {
            const int32_t var = bestvar[node];
            if (var < 0 || var >= mdim) {
                bad = true;
                break;
            }
            const float v = x[static_cast<size_t>(i) * md + static_cast<size_t>(var)];
            bool left;
            if (cat != nullptr && cat[var] > 2) {
                const int32_t idx = category_index_trunc(v);
                if (idx >= maxcat && idx < cat[var]) {
                    bad = true;  // beyond the go-left table
                    break;
                }
                left = idx >= 0 && idx < cat[var] &&
                       catgoleft[static_cast<size_t>(node) * maxcat + idx] == 1;
            } else {
                left = v <= xbestsplit[node];
            }
            const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
            if (child < 0 || child >= maxnode) {
                bad = true;
                break;
            }
            node = child;
            status = nodestatus[node];
        }
        if (!bad && (status == kNodeTerminal || status == kNodeWaiting)) {
            jtr[i] = nodeclass[node];
            nodextr[i] = node;
        } else {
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
            left = xbestsplit[node] >= v;
        } else {
            const int32_t idx = category_index(v);
            if (idx < 0 || idx >= c || idx >= maxcat) return 0;
            left = catgoleft[static_cast<size_t>(node) * maxcat + idx] == 1;
        }
        const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
        ++steps;
        if (steps == maxnode) return 0;
        if (child < 0 || child >= maxnode) return 0;
        if (nodestatus[child] == kNodeTerminal) return child;
        if (bestvar[child] < 0 || bestvar[child] >= mdim) return 0;
        node = child;
    }
}

}  // namespace

int32_t RandomForest::find_terminal_node(const float* row, const int32_t* nodestatus,
                                         const int32_t* bestvar, const float* xbestsplit,
                                         const int32_t* treemap,
                                         const int32_t* catgoleft) const {
    return terminal_node_walk([row](int32_t var) { return row[var]; }, cat_, config_.maxnode,
                              config_.mdim, config_.maxcat, nodestatus, bestvar, xbestsplit,
                              treemap, catgoleft);
}

int32_t RandomForest::find_terminal_node_csr(int32_t sample, const int32_t* nodestatus,
                                             const int32_t* bestvar, const float* xbestsplit,
                                             const int32_t* treemap,
                                             const int32_t* catgoleft) const {
    const SparseMatrixCSR& m = x_train_sparse_;
    return terminal_node_walk([&m, sample](int32_t var) { return m.csr_value_at(sample, var); },
                              cat_, config_.maxnode, config_.mdim, config_.maxcat, nodestatus,
                              bestvar, xbestsplit, treemap, catgoleft);
}

void TreeWork::size_for(const RandomForest& f) {
    const RandomForestConfig& cfg = f.config_;
    const size_t un = static_cast<size_t>(std::max(cfg.nsample, 0));
    const size_t umd = static_cast<size_t>(std::max(cfg.mdim, 0));
    const size_t N = static_cast<size_t>(std::max(cfg.maxnode, 0));
    win.assign(un, 0.0f);
    for (auto* v : {&nin, &jinbag, &joob, &jtr, &nodextr}) v->assign(un, 0);
    has_importance = cfg.compute_importance;
    if (has_importance) {
        const bool local = cfg.compute_local_importance && f.local_importance_.size() >= un * umd;
        qimp.assign(un, 0.0f);
        qimpm.assign(local ? un * umd : 0, 0.0f);
        avimp.assign(umd, 0.0f);
        sqsd.assign(umd, 0.0f);
        pred.assign(cfg.task_type == TaskType::REGRESSION ? un : 0, 0.0f);
    }
    has_proximity_importance = cfg.compute_proximity_importance &&
                               !f.proximity_importance_.empty() && un > 0 &&
                               f.proximity_importance_.size() >= un * umd;
    proximity_importance.assign(has_proximity_importance ? un * umd : 0, 0.0f);
    if (cfg.compute_proximity && !cfg.use_rfgap) {
        term_rank.assign(std::max<size_t>(N, 1), 0);
        for (auto* v : {&pos, &sample_rank, &grouped}) v->assign(un, 0);
    }
}

void prepare_tree_growth(RandomForest& f, int32_t first_tree) {
    const RandomForestConfig& cfg = f.config_;
    const size_t un = static_cast<size_t>(std::max(cfg.nsample, 0));
    if (cfg.compute_importance) run_options.use_casewise = cfg.use_casewise;
    if (cfg.task_type == TaskType::REGRESSION && f.y_train_scaled_.empty()) {
        f.y_train_scaled_.resize(f.y_train_regression_.size());
        for (size_t i = 0; i < f.y_train_regression_.size(); ++i)
            f.y_train_scaled_[i] = scale_regression_target(f.y_train_regression_[i]);
    }
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty() && first_tree == 0 &&
        f.oob_trees_.empty())
        f.oob_trees_.resize(un);
    const bool csr = f.is_sparse_ && f.x_train_sparse_.csr_is_valid();
    if (cfg.compute_proximity) {
        if (cfg.use_rfgap) {
            if (static_cast<size_t>(cfg.ntree) > f.rfgap_nin_.size()) {
                f.rfgap_nin_.resize(static_cast<size_t>(cfg.ntree));
                f.rfgap_nodextr_.resize(static_cast<size_t>(cfg.ntree));
            }
        } else if (f.proximity_.empty()) {
            require(un == 0 || un <= std::numeric_limits<size_t>::max() / un,
                    "proximity matrix size overflows");
            f.proximity_.assign(un * un, 0.0);
        }
    }
    // The dense importance reads the process-wide permutation; it is built
    // here, never while trees grow.
    if (cfg.compute_importance && !csr) init_sample_permutation(cfg.nsample);
}

void grow_tree_into(RandomForest& f, int32_t t, int32_t seed, TreeWork& w) {
    const RandomForestConfig& cfg = f.config_;
    const int32_t n = cfg.nsample;
    const int32_t mdim = cfg.mdim;
    const int32_t maxnode = cfg.maxnode;
    const int32_t maxcat = std::max(cfg.maxcat, 0);
    const int32_t nclass = cfg.nclass;
    const TaskType task = cfg.task_type;
    const bool regression = task == TaskType::REGRESSION;
    const size_t un = static_cast<size_t>(std::max(n, 0));
    const size_t umd = static_cast<size_t>(std::max(mdim, 0));
    const size_t N = static_cast<size_t>(std::max(maxnode, 0));
    const size_t C = static_cast<size_t>(maxcat);

    require(n >= 0 && mdim >= 0 && maxnode >= 1, "invalid configuration");
    require(t >= 0 && t < cfg.ntree, "tree index out of range");
    const size_t base = static_cast<size_t>(t) * N;
    require(f.nodestatus_.size() >= base + N && f.bestvar_.size() >= base + N &&
                f.xbestsplit_.size() >= base + N && f.nodeclass_.size() >= base + N &&
                f.tnodewt_.size() >= base + N && f.treemap_.size() >= 2 * (base + N) &&
                f.catgoleft_.size() >= (base + N) * C && f.tree_node_counts_.size() > size_t(t),
            "node arrays are not sized for this tree");
    require(f.weights_.size() >= un && f.win_.size() >= un && f.nin_.size() >= un &&
                f.jinbag_.size() >= un && f.joob_.size() >= un && f.jtr_.size() >= un &&
                f.nodextr_.size() >= un && f.oob_counts_.size() >= un &&
                (f.sample_weights_.empty() || f.sample_weights_.size() >= un),
            "work arrays are not sized for nsample");
    require(w.win.size() >= un && w.nin.size() >= un && w.nodextr.size() >= un,
            "tree work arrays are not sized for nsample");
    require(f.cat_.empty() || f.cat_.size() >= umd, "category table is shorter than mdim");

    const bool csr = f.is_sparse_ && f.x_train_sparse_.csr_is_valid();
    const float* x = (task == TaskType::UNSUPERVISED && !f.x_train_unsupervised_.empty())
                         ? f.x_train_unsupervised_.data()
                         : f.x_train_.data();
    if (!csr) require(x != nullptr && (x == f.x_train_unsupervised_.data()
                                           ? f.x_train_unsupervised_.size()
                                           : f.x_train_.size()) >= un * umd,
                      "training matrix is smaller than nsample x mdim");
    const int32_t* cat = f.cat_.empty() ? nullptr : f.cat_.data();
    w.tree = t;

    // 2. Bootstrap: always seeded from the tree index (plus the run seed).
    // The out-of-bag counts are added when the tree is merged.
    bootstrap_sample(f.weights_.data(), n, w.win.data(), w.nin.data(), nullptr, w.jinbag.data(),
                     w.joob.data(), &w.ninbag, &w.noob, t,
                     f.sample_weights_.empty() ? nullptr : f.sample_weights_.data());

    // 4-5. Clear the work arrays and the tree's slices.
    std::fill(w.jtr.begin(), w.jtr.begin() + un, 0);
    std::fill(w.nodextr.begin(), w.nodextr.begin() + un, 0);
    int32_t* nodestatus = f.nodestatus_.data() + base;
    int32_t* bestvar = f.bestvar_.data() + base;
    float* xbestsplit = f.xbestsplit_.data() + base;
    int32_t* nodeclass = f.nodeclass_.data() + base;
    float* tnodewt = f.tnodewt_.data() + base;
    int32_t* treemap = f.treemap_.data() + 2 * base;
    int32_t* catgoleft = f.catgoleft_.data() + base * C;
    std::fill(nodestatus, nodestatus + N, 0);
    std::fill(bestvar, bestvar + N, 0);
    std::fill(xbestsplit, xbestsplit + N, 0.0f);
    std::fill(nodeclass, nodeclass + N, 0);
    std::fill(tnodewt, tnodewt + N, 0.0f);
    std::fill(treemap, treemap + 2 * N, 0);
    std::fill(catgoleft, catgoleft + N * C, 0);

    // 6. Labels of the task.
    const int32_t* labels = nullptr;
    if (regression) {
        require(f.y_train_scaled_.size() >= un, "regression targets are missing");
        labels = f.y_train_scaled_.data();
    } else if (task == TaskType::UNSUPERVISED) {
        require(f.y_train_unsupervised_.size() >= un, "unsupervised labels are missing");
        labels = f.y_train_unsupervised_.data();
    } else {
        require(f.cl_.size() >= un, "class indices are missing");
        labels = f.cl_.data();
    }

    // 7. Node splitting.
    float* nodepred = nullptr;
    if (regression) {
        require(f.nodepred_.size() >= base + N, "node predictions are not sized for this tree");
        nodepred = f.nodepred_.data() + base;
    }
    TreeGrowInput in;
    in.win = w.win.data();
    in.cl = labels;
    in.nin = w.nin.data();
    in.jinbag = w.jinbag.data();
    in.cat = cat;
    in.mdim = mdim;
    in.nsample = n;
    in.nclass = regression ? 1 : nclass;
    in.maxnode = maxnode;
    in.minndsize = cfg.minndsize;
    in.mtry = cfg.mtry;
    in.ninbag = w.ninbag;
    in.maxcat = maxcat;
    in.seed = static_cast<uint32_t>(seed);
    TreeSlices out;
    out.tnodewt = tnodewt;
    out.nodepred = nodepred;
    out.xbestsplit = xbestsplit;
    out.nodestatus = nodestatus;
    out.bestvar = bestvar;
    out.treemap = treemap;
    out.catgoleft = catgoleft;
    out.nodeclass = nodeclass;
    out.node_count = &f.tree_node_counts_[static_cast<size_t>(t)];
    if (csr) {
        build_tree_csr(f.x_train_sparse_, in, out);
    } else {
        build_tree(x, in, out, f.binned_data_.get());
    }
    const int32_t node_count = f.tree_node_counts_[static_cast<size_t>(t)];
    w.node_count = node_count;
    const int32_t* nin = w.nin.data();
    int32_t* jtr = w.jtr.data();
    int32_t* nodextr = w.nodextr.data();

    // 8. Out-of-bag walk.
    if (csr) {
        const SparseMatrixCSR& m = f.x_train_sparse_;
        for (int32_t i = 0; i < n; ++i) {
            if (nin[i] != 0) continue;
            int32_t node = 0;
            bool bad = false;
            if (nodestatus[0] == kNodeInternal) {
                int32_t steps = 0;
                while (nodestatus[node] == kNodeInternal) {
                    if (steps == kCsrOobWalkSteps) {
                        bad = true;
                        break;
                    }
                    const int32_t var = bestvar[node];
                    if (var < 0 || var >= mdim) {
                        bad = true;
                        break;
                    }
                    const float v = m.csr_value_at(i, var);
                    bool left;
                    if (cat != nullptr && cat[var] > 2) {
                        const int32_t idx = category_index_trunc(v);
                        if (idx >= maxcat && idx < cat[var]) {
                            bad = true;
                            break;
                        }
                        left = idx >= 0 && idx < cat[var] &&
                               catgoleft[static_cast<size_t>(node) * C + idx] == 1;
                    } else {
                        left = v <= xbestsplit[node];
                    }
                    const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
                    if (child < 0 || child >= node_count) {
                        bad = true;
                        break;
                    }
                    node = child;
                    ++steps;
                }
                const int32_t st = nodestatus[node];
                if (!bad && st != kNodeTerminal && st != kNodeWaiting) bad = true;
            }
            if (bad) node = 0;
            jtr[i] = nodeclass[node];
            nodextr[i] = node;
        }
    } else {
        oob_walk_tree(x, xbestsplit, nin, treemap, bestvar, nodeclass, cat, nodestatus, catgoleft,
                      n, mdim, maxcat, jtr, nodextr, maxnode);
    }

    auto terminal_of = [&](int32_t i) -> int32_t {
        if (csr)
            return f.find_terminal_node_csr(i, nodestatus, bestvar, xbestsplit, treemap,
                                            catgoleft);
        return f.find_terminal_node(x + static_cast<size_t>(i) * umd, nodestatus, bestvar,
                                    xbestsplit, treemap, catgoleft);
    };
    // Value of sample i, variable var, in the matrix the tree was grown on.
    auto value_at = [&](int32_t i, int32_t var) -> float {
        if (csr) return f.x_train_sparse_.csr_value_at(i, var);
        return x[static_cast<size_t>(i) * umd + static_cast<size_t>(var)];
    };

    // 9. Casewise node weights: mean in-bag multiplicity of each terminal node.
    if (!regression && cfg.use_casewise) {
        std::fill(tnodewt, tnodewt + N, 0.0f);
        std::vector<float> sum(static_cast<size_t>(node_count), 0.0f);
        std::vector<int32_t> count(static_cast<size_t>(node_count), 0);
        for (int32_t i = 0; i < n; ++i) {
            if (nin[i] <= 0) continue;
            int32_t node = 0;
            bool dropped = false;
            // Bounded by the node count: every move goes to a later slot in a
            // well-formed tree.
            for (int32_t steps = 0; node_count > 0 && nodestatus[node] == kNodeInternal; ++steps) {
                const int32_t var = bestvar[node];
                if (steps >= node_count || var < 0 || var >= mdim) {
                    dropped = true;
                    break;
                }
                const int32_t c = cat != nullptr ? cat[var] : 1;
                const float v = value_at(i, var);
                bool left;
                if (c > 2) {
                    const int32_t idx = category_index_f(v);
                    left = idx >= 0 && idx < maxcat &&
                           catgoleft[static_cast<size_t>(node) * C + idx] == 1;
                } else {
                    left = v <= xbestsplit[node];
                }
                const int32_t child = treemap[2 * static_cast<size_t>(node) + (left ? 0 : 1)];
                if (child < 0 || child >= node_count) {
                    dropped = true;
                    break;
                }
                node = child;
            }
            if (dropped || node_count <= 0 || nodestatus[node] != kNodeTerminal) continue;
            sum[node] += static_cast<float>(nin[i]);
            count[node] += 1;
        }
        for (int32_t j = 0; j < node_count; ++j)
            if (count[j] > 0) tnodewt[j] = sum[j] / static_cast<float>(count[j]);
    }

    // 11. Leaf assignments: this tree's own column.
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty()) {
        const size_t lbase = static_cast<size_t>(t) * un;
        if (f.leaf_assignments_.size() >= lbase + un) {
            for (int32_t i = 0; i < n; ++i) {
                const int32_t leaf = nin[i] > 0 ? terminal_of(i) : nodextr[i];
                f.leaf_assignments_[lbase + i] = static_cast<int16_t>(leaf);
            }
        }
    }

    // 12. Proximity importance, into the tree's own buffer.
    if (w.has_proximity_importance) {
        std::fill(w.proximity_importance.begin(), w.proximity_importance.end(), 0.0f);
        int32_t count_oob = 0;
        for (int32_t i = 0; i < n; ++i) count_oob += nin[i] == 0 ? 1 : 0;
        if (count_oob > 0) {
            ProximityImportanceInput pin;
            pin.tree_index = t;
            pin.x = csr ? nullptr : x;
            pin.csr = csr ? &f.x_train_sparse_ : nullptr;
            pin.nsample = n;
            pin.mdim = mdim;
            pin.maxcat = maxcat;
            pin.nin = nin;
            pin.nodextr = nodextr;
            if (task == TaskType::CLASSIFICATION && f.y_train_classification_.size() >= un)
                pin.labels = f.y_train_classification_.data();
            else if (task == TaskType::UNSUPERVISED)
                pin.labels = f.y_train_unsupervised_.data();
            pin.cat = cat;
            pin.nodestatus = nodestatus;
            pin.bestvar = bestvar;
            pin.xbestsplit = xbestsplit;
            pin.treemap = treemap;
            pin.catgoleft = catgoleft;
            pin.nodeclass = nodeclass;
            pin.node_count = node_count;
            pin.inv_noob = 1.0f / static_cast<float>(count_oob);
            proximity_importance_tree(pin, w.proximity_importance.data());
        }
    }

    // 13. Permutation importance, into the tree's own buffers.
    if (w.has_importance) {
        const bool local = !w.qimpm.empty();
        float* qimpm = local ? w.qimpm.data() : nullptr;
        if (regression) {
            float* pred = w.pred.data();
            std::fill(pred, pred + un, 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                const int32_t node = nodextr[i];
                if (nin[i] == 0 && node >= 0 && node < node_count && nodepred != nullptr)
                    pred[i] = nodepred[node];
            }
            require(f.y_train_regression_.size() >= un, "regression targets are missing");
            const int32_t nc = node_count > 0 ? node_count : 1;
            if (csr) {
                permutation_importance_regression_csr(
                    f.x_train_sparse_, n, mdim, f.y_train_regression_.data(), nin, pred,
                    local ? 1 : 0, w.qimp.data(), qimpm, w.avimp.data(), w.sqsd.data(), treemap,
                    nodestatus, xbestsplit, bestvar, nodepred, tnodewt, nc, cat, maxcat,
                    catgoleft, nodextr);
            } else {
                permutation_importance_regression(
                    x, n, mdim, f.y_train_regression_.data(), nin, pred, local ? 1 : 0,
                    w.qimp.data(), qimpm, w.avimp.data(), w.sqsd.data(), treemap, nodestatus,
                    xbestsplit, bestvar, nodepred, tnodewt, nc, cat, maxcat, catgoleft, nodextr);
            }
        } else {
            ClassImportanceInput cin;
            cin.x = csr ? nullptr : x;
            cin.csr = csr ? &f.x_train_sparse_ : nullptr;
            cin.nsample = n;
            cin.mdim = mdim;
            cin.labels = labels;
            cin.nin = nin;
            cin.jtr = jtr;
            cin.nodextr = nodextr;
            cin.cat = cat;
            cin.local = local;
            cin.tree = TreeView{nodestatus, bestvar,  xbestsplit, treemap,    catgoleft,
                                nodeclass,  nullptr,  tnodewt,    node_count, maxcat};
            permutation_importance_classification(
                cin, TreeImportance{w.qimp.data(), qimpm, w.avimp.data(), w.sqsd.data()});
        }
    }

    // 14. Proximity: the tree's RF-GAP slot, or every sample's terminal node
    // for the standard update made at the merge.
    if (cfg.compute_proximity) {
        if (cfg.use_rfgap) {
            require(static_cast<size_t>(t) < f.rfgap_nin_.size() &&
                        static_cast<size_t>(t) < f.rfgap_nodextr_.size(),
                    "RF-GAP slots are not sized for this tree");
            f.rfgap_nin_[t].assign(w.nin.begin(), w.nin.begin() + un);
            std::vector<int32_t>& leaf = f.rfgap_nodextr_[t];
            leaf.assign(un, -1);
            for (int32_t i = 0; i < n; ++i) leaf[i] = nin[i] == 0 ? nodextr[i] : terminal_of(i);
        } else {
            for (int32_t i = 0; i < n; ++i)
                if (nin[i] > 0) nodextr[i] = terminal_of(i);
        }
    }
}

void merge_tree(RandomForest& f, const TreeWork& w, bool last) {
    const RandomForestConfig& cfg = f.config_;
    const int32_t t = w.tree;
    const int32_t n = cfg.nsample;
    const int32_t nclass = cfg.nclass;
    const size_t un = static_cast<size_t>(std::max(n, 0));
    const size_t umd = static_cast<size_t>(std::max(cfg.mdim, 0));
    const size_t N = static_cast<size_t>(std::max(cfg.maxnode, 0));
    const size_t base = static_cast<size_t>(t) * N;
    const bool regression = cfg.task_type == TaskType::REGRESSION;
    const int32_t node_count = w.node_count;
    const int32_t* nin = w.nin.data();
    const float* tnodewt = f.tnodewt_.data() + base;
    const float* nodepred = regression ? f.nodepred_.data() + base : nullptr;

    // 2. Out-of-bag counts of the bootstrap.
    for (int32_t i = 0; i < n; ++i)
        if (nin[i] == 0) f.oob_counts_[i] += 1;

    // 10. Out-of-bag votes or prediction sums.
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i] != 0) continue;
        const int32_t node = w.nodextr[i];
        if (regression) {
            if (node >= 0 && node < node_count && nodepred != nullptr &&
                static_cast<size_t>(i) < f.oob_predictions_regression_.size())
                f.oob_predictions_regression_[i] += nodepred[node];
        } else {
            const int32_t c = w.jtr[i];
            if (c < 0 || c >= nclass) continue;
            float wt = 1.0f;
            if (cfg.use_casewise && node >= 0 && node < node_count) wt = tnodewt[node];
            const size_t idx = static_cast<size_t>(i) * static_cast<size_t>(nclass) + c;
            if (idx < f.oob_votes_.size()) f.oob_votes_[idx] += wt;
        }
    }

    // 11. The per-sample lists of out-of-bag trees.
    if (cfg.compute_leaf_assignments && !f.leaf_assignments_.empty() &&
        f.leaf_assignments_.size() >= static_cast<size_t>(t) * un + un) {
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
        TreeWork& scratch = const_cast<TreeWork&>(w);
        update_proximity_tree(f.nodestatus_.data() + base, w.nodextr.data(), nin, n, node_count,
                              f.proximity_.data(), scratch.term_rank.data(), nullptr,
                              scratch.pos.data(), scratch.sample_rank.data(), nullptr,
                              scratch.grouped.data());
    }

    // The forest's own work arrays hold the latest tree, as if grown alone.
    std::copy(w.win.begin(), w.win.begin() + un, f.win_.begin());
    std::copy(w.nin.begin(), w.nin.begin() + un, f.nin_.begin());
    std::copy(w.jinbag.begin(), w.jinbag.begin() + w.ninbag, f.jinbag_.begin());
    std::copy(w.joob.begin(), w.joob.begin() + w.noob, f.joob_.begin());
    std::copy(w.jtr.begin(), w.jtr.begin() + un, f.jtr_.begin());
    std::copy(w.nodextr.begin(), w.nodextr.begin() + un, f.nodextr_.begin());
    if (!f.ndstart_.empty() && !f.ndend_.empty()) {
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
    const int32_t* cat = f.cat_.empty() ? nullptr : f.cat_.data();
    if (last && !f.is_sparse_ && cat != nullptr && f.presorted_index_.size() >= un * umd &&
        f.inbag_sorted_index_.size() >= un * umd)
        build_sorted_inbag_index(f.presorted_index_.data(), nin, cat, n, cfg.mdim,
                                 f.inbag_sorted_index_.data());
}

void RandomForest::grow_tree(int32_t t, int32_t seed) {
    if (weights_.empty()) return;
    prepare_tree_growth(*this, t);
    TreeWork w;
    w.size_for(*this);
    grow_tree_into(*this, t, seed, w);
    merge_tree(*this, w, true);
}

}  // namespace rf
