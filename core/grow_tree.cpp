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

void RandomForest::grow_tree(int32_t t, int32_t seed) {
    if (weights_.empty()) return;
    const RandomForestConfig& cfg = config_;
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
    require(nodestatus_.size() >= base + N && bestvar_.size() >= base + N &&
                xbestsplit_.size() >= base + N && nodeclass_.size() >= base + N &&
                tnodewt_.size() >= base + N && treemap_.size() >= 2 * (base + N) &&
                catgoleft_.size() >= (base + N) * C && tree_node_counts_.size() > size_t(t),
            "node arrays are not sized for this tree");
    require(weights_.size() >= un && win_.size() >= un && nin_.size() >= un &&
                jinbag_.size() >= un && joob_.size() >= un && jtr_.size() >= un &&
                nodextr_.size() >= un && oob_counts_.size() >= un &&
                (sample_weights_.empty() || sample_weights_.size() >= un),
            "work arrays are not sized for nsample");
    require(cat_.empty() || cat_.size() >= umd, "category table is shorter than mdim");

    const bool csr = is_sparse_ && x_train_sparse_.csr_is_valid();
    const float* x = (task == TaskType::UNSUPERVISED && !x_train_unsupervised_.empty())
                         ? x_train_unsupervised_.data()
                         : x_train_.data();
    if (!csr) require(x != nullptr && (x == x_train_unsupervised_.data()
                                           ? x_train_unsupervised_.size()
                                           : x_train_.size()) >= un * umd,
                      "training matrix is smaller than nsample x mdim");
    const int32_t* cat = cat_.empty() ? nullptr : cat_.data();

    // 2. Bootstrap: always seeded from the tree index (plus the run seed).
    int32_t ninbag = 0, noob = 0;
    bootstrap_sample(weights_.data(), n, win_.data(), nin_.data(), oob_counts_.data(),
                     jinbag_.data(), joob_.data(), &ninbag, &noob, t,
                     sample_weights_.empty() ? nullptr : sample_weights_.data());

    // 3. Presort restricted to the tree's in-bag samples (dense fits).
    if (!is_sparse_ && cat != nullptr && presorted_index_.size() >= un * umd &&
        inbag_sorted_index_.size() >= un * umd)
        build_sorted_inbag_index(presorted_index_.data(), nin_.data(), cat, n, mdim,
                                 inbag_sorted_index_.data());

    // 4-5. Clear the work arrays and the tree's slices.
    std::fill(jtr_.begin(), jtr_.begin() + un, 0);
    std::fill(nodextr_.begin(), nodextr_.begin() + un, 0);
    int32_t* nodestatus = nodestatus_.data() + base;
    int32_t* bestvar = bestvar_.data() + base;
    float* xbestsplit = xbestsplit_.data() + base;
    int32_t* nodeclass = nodeclass_.data() + base;
    float* tnodewt = tnodewt_.data() + base;
    int32_t* treemap = treemap_.data() + 2 * base;
    int32_t* catgoleft = catgoleft_.data() + base * C;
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
        if (y_train_scaled_.empty()) {
            y_train_scaled_.resize(y_train_regression_.size());
            for (size_t i = 0; i < y_train_regression_.size(); ++i)
                y_train_scaled_[i] = scale_regression_target(y_train_regression_[i]);
        }
        require(y_train_scaled_.size() >= un, "regression targets are missing");
        labels = y_train_scaled_.data();
    } else if (task == TaskType::UNSUPERVISED) {
        require(y_train_unsupervised_.size() >= un, "unsupervised labels are missing");
        labels = y_train_unsupervised_.data();
    } else {
        require(cl_.size() >= un, "class indices are missing");
        labels = cl_.data();
    }

    // 7. Node splitting.
    float* nodepred = nullptr;
    if (regression) {
        require(nodepred_.size() >= base + N, "node predictions are not sized for this tree");
        nodepred = nodepred_.data() + base;
    }
    TreeGrowInput in;
    in.win = win_.data();
    in.cl = labels;
    in.nin = nin_.data();
    in.jinbag = jinbag_.data();
    in.cat = cat;
    in.mdim = mdim;
    in.nsample = n;
    in.nclass = regression ? 1 : nclass;
    in.maxnode = maxnode;
    in.minndsize = cfg.minndsize;
    in.mtry = cfg.mtry;
    in.ninbag = ninbag;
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
    out.node_count = &tree_node_counts_[static_cast<size_t>(t)];
    if (!ndstart_.empty() && !ndend_.empty()) {
        ndstart_[0] = 0;
        ndend_[0] = ninbag - 1;
    }
    if (in.nclass > 0 && classpop_.size() >= static_cast<size_t>(in.nclass))
        fill_root_class_populations(classpop_.data(), in.nclass, labels, win_.data(), n);
    if (csr) {
        build_tree_csr(x_train_sparse_, in, out);
    } else {
        build_tree(x, in, out, binned_data_.get());
    }
    const int32_t node_count = tree_node_counts_[static_cast<size_t>(t)];

    // 8. Out-of-bag walk.
    if (csr) {
        const SparseMatrixCSR& m = x_train_sparse_;
        for (int32_t i = 0; i < n; ++i) {
            if (nin_[i] != 0) continue;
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
            jtr_[i] = nodeclass[node];
            nodextr_[i] = node;
        }
    } else {
        oob_walk_tree(x, xbestsplit, nin_.data(), treemap, bestvar, nodeclass, cat, nodestatus,
                      catgoleft, n, mdim, maxcat, jtr_.data(), nodextr_.data(), maxnode);
    }

    // Value of sample i, variable var, in the matrix the tree was grown on.
    auto value_at = [&](int32_t i, int32_t var) -> float {
        if (csr) return x_train_sparse_.csr_value_at(i, var);
        return x[static_cast<size_t>(i) * umd + static_cast<size_t>(var)];
    };
    auto terminal_of = [&](int32_t i) -> int32_t {
        if (csr) return find_terminal_node_csr(i, nodestatus, bestvar, xbestsplit, treemap, catgoleft);
        return find_terminal_node(x + static_cast<size_t>(i) * umd, nodestatus, bestvar,
                                  xbestsplit, treemap, catgoleft);
    };

    // 9. Casewise node weights: mean in-bag multiplicity of each terminal node.
    if (!regression && cfg.use_casewise) {
        std::fill(tnodewt, tnodewt + N, 0.0f);
        std::vector<float> sum(static_cast<size_t>(node_count), 0.0f);
        std::vector<int32_t> count(static_cast<size_t>(node_count), 0);
        for (int32_t i = 0; i < n; ++i) {
            if (nin_[i] <= 0) continue;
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
            sum[node] += static_cast<float>(nin_[i]);
            count[node] += 1;
        }
        for (int32_t j = 0; j < node_count; ++j)
            if (count[j] > 0) tnodewt[j] = sum[j] / static_cast<float>(count[j]);
    }

    // 10. Out-of-bag votes or prediction sums.
    for (int32_t i = 0; i < n; ++i) {
        if (nin_[i] != 0) continue;
        const int32_t node = nodextr_[i];
        if (regression) {
            if (node >= 0 && node < node_count && nodepred != nullptr &&
                static_cast<size_t>(i) < oob_predictions_regression_.size())
                oob_predictions_regression_[i] += nodepred[node];
        } else {
            const int32_t c = jtr_[i];
            if (c < 0 || c >= nclass) continue;
            float w = 1.0f;
            if (cfg.use_casewise && node >= 0 && node < node_count) w = tnodewt[node];
            const size_t idx = static_cast<size_t>(i) * static_cast<size_t>(nclass) + c;
            if (idx < oob_votes_.size()) oob_votes_[idx] += w;
        }
    }

    // 11. Leaf assignments and the per-sample lists of out-of-bag trees.
    if (cfg.compute_leaf_assignments && !leaf_assignments_.empty()) {
        if (t == 0 && oob_trees_.empty()) oob_trees_.resize(un);
        const size_t lbase = static_cast<size_t>(t) * un;
        if (leaf_assignments_.size() >= lbase + un) {
            for (int32_t i = 0; i < n; ++i) {
                int32_t leaf;
                if (nin_[i] > 0) {
                    leaf = terminal_of(i);
                } else {
                    leaf = nodextr_[i];
                    if (static_cast<size_t>(i) < oob_trees_.size()) oob_trees_[i].push_back(t);
                }
                leaf_assignments_[lbase + i] = static_cast<int16_t>(leaf);
            }
        }
    }

    // 12. Proximity importance.
    if (cfg.compute_proximity_importance && !proximity_importance_.empty() && n > 0 &&
        proximity_importance_.size() >= un * umd) {
        int32_t count_oob = 0;
        for (int32_t i = 0; i < n; ++i) count_oob += nin_[i] == 0 ? 1 : 0;
        if (count_oob > 0) {
            ProximityImportanceInput pin;
            pin.tree_index = t;
            pin.x = csr ? nullptr : x;
            pin.csr = csr ? &x_train_sparse_ : nullptr;
            pin.nsample = n;
            pin.mdim = mdim;
            pin.maxcat = maxcat;
            pin.nin = nin_.data();
            pin.nodextr = nodextr_.data();
            if (task == TaskType::CLASSIFICATION && y_train_classification_.size() >= un)
                pin.labels = y_train_classification_.data();
            else if (task == TaskType::UNSUPERVISED)
                pin.labels = y_train_unsupervised_.data();
            pin.cat = cat;
            pin.nodestatus = nodestatus;
            pin.bestvar = bestvar;
            pin.xbestsplit = xbestsplit;
            pin.treemap = treemap;
            pin.catgoleft = catgoleft;
            pin.nodeclass = nodeclass;
            pin.node_count = node_count;
            pin.inv_noob = 1.0f / static_cast<float>(count_oob);
            proximity_importance_tree(pin, proximity_importance_.data());
        }
    }

    // 13. Permutation importance.
    if (cfg.compute_importance) {
        run_options.use_casewise = cfg.use_casewise;
        const bool local = cfg.compute_local_importance && local_importance_.size() >= un * umd;
        std::vector<float> qimp(un, 0.0f), avimp(umd, 0.0f), sqsd(umd, 0.0f);
        std::vector<float> qimpm(local ? un * umd : 0, 0.0f);
        if (regression) {
            std::vector<float> pred(un, 0.0f);
            for (int32_t i = 0; i < n; ++i) {
                const int32_t node = nodextr_[i];
                if (nin_[i] == 0 && node >= 0 && node < node_count && nodepred != nullptr)
                    pred[i] = nodepred[node];
            }
            require(y_train_regression_.size() >= un, "regression targets are missing");
            const int32_t nc = node_count > 0 ? node_count : 1;
            if (csr) {
                permutation_importance_regression_csr(
                    x_train_sparse_, n, mdim, y_train_regression_.data(), nin_.data(), pred.data(),
                    local ? 1 : 0, qimp.data(), local ? qimpm.data() : nullptr, avimp.data(),
                    sqsd.data(), treemap, nodestatus, xbestsplit, bestvar, nodepred, tnodewt, nc, cat,
                    maxcat, catgoleft, nodextr_.data());
            } else {
                permutation_importance_regression(
                    x, n, mdim, y_train_regression_.data(), nin_.data(), pred.data(),
                    local ? 1 : 0, qimp.data(), local ? qimpm.data() : nullptr, avimp.data(),
                    sqsd.data(), treemap, nodestatus, xbestsplit, bestvar, nodepred, tnodewt, nc, cat,
                    maxcat, catgoleft, nodextr_.data());
            }
        } else {
            ClassImportanceInput cin;
            cin.x = csr ? nullptr : x;
            cin.csr = csr ? &x_train_sparse_ : nullptr;
            cin.nsample = n;
            cin.mdim = mdim;
            cin.labels = labels;
            cin.nin = nin_.data();
            cin.jtr = jtr_.data();
            cin.nodextr = nodextr_.data();
            cin.cat = cat;
            cin.local = local;
            cin.tree = TreeView{nodestatus, bestvar,  xbestsplit, treemap,    catgoleft,
                                nodeclass,  nullptr,  tnodewt,    node_count, maxcat};
            permutation_importance_classification(
                cin, TreeImportance{qimp.data(), local ? qimpm.data() : nullptr, avimp.data(),
                                    sqsd.data()});
        }
        if (sample_importance_.size() >= un)
            for (size_t i = 0; i < un; ++i) sample_importance_[i] += qimp[i];
        if (local)
            for (size_t k = 0; k < un * umd; ++k) local_importance_[k] += qimpm[k];
        if (avimp_.size() >= umd && sqsd_.size() >= umd) {
            for (size_t m = 0; m < umd; ++m) {
                avimp_[m] += avimp[m];
                sqsd_[m] += sqsd[m];
            }
        }
    }

    // 14. Proximity: per-tree RF-GAP data, or the standard update.
    if (cfg.compute_proximity) {
        if (cfg.use_rfgap) {
            if (csr) return;
            if (static_cast<size_t>(t) >= rfgap_nin_.size()) {
                rfgap_nin_.resize(static_cast<size_t>(cfg.ntree));
                rfgap_nodextr_.resize(static_cast<size_t>(cfg.ntree));
            }
            rfgap_nin_[t].assign(nin_.begin(), nin_.begin() + un);
            std::vector<int32_t>& leaf = rfgap_nodextr_[t];
            leaf.assign(un, -1);
            for (int32_t i = 0; i < n; ++i) leaf[i] = nin_[i] == 0 ? nodextr_[i] : terminal_of(i);
        } else {
            if (proximity_.empty()) {
                require(un == 0 || un <= std::numeric_limits<size_t>::max() / un,
                        "proximity matrix size overflows");
                proximity_.reserve(un * un);
                proximity_.assign(un * un, 0.0);
            }
            require(proximity_.size() >= un * un, "proximity matrix is smaller than n x n");
            for (int32_t i = 0; i < n; ++i)
                if (nin_[i] > 0) nodextr_[i] = terminal_of(i);
            const size_t nc = static_cast<size_t>(std::max(node_count, 1));
            std::vector<int32_t> term_rank(std::max(nc, N)), pos(un), sample_rank(un),
                grouped(un);
            update_proximity_tree(nodestatus, nodextr_.data(), nin_.data(), n, node_count,
                                  proximity_.data(), term_rank.data(), nullptr, pos.data(),
                                  sample_rank.data(), nullptr, grouped.data());
        }
    }
}

}  // namespace rf
