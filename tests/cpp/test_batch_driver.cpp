// The GPU batch driver, exercised through the grower hook with a grower
// built from the CPU tree builder (this machine has no device).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bootstrap.hpp"
#include "fit_common.hpp"
#include "fit_fixtures.hpp"
#include "gpu_grower_seam.hpp"
#include "random_forest.hpp"
#include "tree_builder.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

// Installs a grower for one test; restores the device grower afterwards.
class GrowerGuard {
public:
    // The destructor installs nullptr, not the grower that was there before, so guards do not
    // nest: when an inner one ends, the outer grower is gone too. Keep the guard alive until
    // fit_batch_gpu has returned.
    explicit GrowerGuard(rf::GpuBatchGrower g) { rf::set_gpu_batch_grower(std::move(g)); }
    ~GrowerGuard() { rf::set_gpu_batch_grower(nullptr); }
};

// What the CPU stand-in grower saw and did.
struct Record {
    std::vector<rf::GpuStepOptions> options;  // per batch
    std::vector<int32_t> batch_sizes;
    std::vector<int32_t> seeds;
    std::vector<std::vector<int32_t>> nin;      // per tree, in call order
    std::vector<std::vector<int32_t>> nodextr;  // per tree: OOB nodes, 0 in bag
};

// Grows each tree of the batch with the CPU bootstrap, builder and OOB walk,
// filling the slices and accumulators the driver hands over.
void grow_batch_on_cpu(const rf::GpuBatchCall& call, Record& rec) {
    // Order matters for each tree: the bootstrap fills the in-bag counts, the builder grows from
    // them, and the OOB walk then needs both the counts and the finished tree.
    const rf::GpuBatchShape& s = call.shape;
    const rf::SampleRecord& rows = call.data.samples;
    const int32_t n = rows.n;
    rec.batch_sizes.push_back(s.trees);
    rec.options.push_back(call.options);
    for (int32_t k = 0; k < s.trees; ++k) {
        rec.seeds.push_back(s.seeds[k]);
        // Tree k owns the n entries from k * n on, so with 150 rows tree 2 starts at 300. The cast
        // makes the product 64 bits wide, so it cannot overflow int32_t.
        int32_t* nin = call.results.nin + static_cast<int64_t>(k) * n;
        std::vector<float> win(n);
        std::vector<int32_t> jinbag(n), joob(n);
        int32_t ninbag = 0, noob = 0;
        // oob_counts goes in without a tree offset, so the trees of a batch share one array, while
        // nin is this tree's own slice.
        rf::bootstrap_sample(rows.weights, n, win.data(), nin, call.results.oob_counts,
                             jinbag.data(), joob.data(), &ninbag, &noob, s.seeds[k], nullptr,
                             call.options.use_casewise);

        rf::NodeArrays out = call.nodes.tree(k);
        // These trees are grown from class labels, so the builder is handed no array for node
        // predictions.
        out.nodepred = nullptr;
        // The input holds raw pointers into win and jinbag, so both vectors have to live until
        // build_tree returns.
        rf::TreeGrowInput in;
        in.win = win.data();
        in.cl = rows.labels;
        in.nin = nin;
        in.jinbag = jinbag.data();
        in.cat = rows.cat;
        in.mdim = rows.m;
        in.nsample = n;
        in.nclass = s.nclass;
        in.maxnode = s.maxnode;
        in.minndsize = s.minndsize;
        in.mtry = s.mtry;
        in.ninbag = ninbag;
        in.maxcat = s.maxcat;
        // A seed that has wrapped below zero keeps its bits here: INT32_MIN becomes 2147483648.
        in.seed = static_cast<uint32_t>(s.seeds[k]);
        in.casewise = call.options.use_casewise;
        rf::build_tree(rows.x, in, out, nullptr);

        std::vector<int32_t> jtr(n);
        int32_t* nodextr = call.work.nodextr + static_cast<int64_t>(k) * n;
        rf::oob_predict_tree(rows.x, out.xbestsplit, nin, out.treemap, out.bestvar,
                             out.nodeclass, rows.cat, out.nodestatus, out.catgoleft, n,
                             rows.m, 0, s.maxcat, jtr.data(), nodextr, s.maxnode);
        for (int32_t i = 0; i < n; ++i) {
            if (nin[i] != 0) continue;
            // Votes are laid out by sample, then class: with 3 classes, a vote of sample 3 for
            // class 1 lands at 3 * 3 + 1 = 10. The vote is added, not stored, because other trees
            // vote into the same cells.
            call.results.oob_votes[static_cast<int64_t>(i) * s.nclass + jtr[i]] += 1.0f;
            // Leaf assignments are optional, and a null pointer means none are wanted. They are
            // stored in 16 bits, so a node number must fit int16_t.
            if (call.results.leaf_assignments != nullptr) {
                call.results.leaf_assignments[static_cast<int64_t>(k) * n + i] =
                    static_cast<int16_t>(nodextr[i]);
            }
        }
        rec.nin.emplace_back(nin, nin + n);
        rec.nodextr.emplace_back(nodextr, nodextr + n);
    }
}

// A forest prepared as the classification fit prepares it before its GPU branch.
std::unique_ptr<RandomForest> prepared_iris(rf::RandomForestConfig c, const fitfix::Table& iris) {
    auto f = std::make_unique<RandomForest>(c);
    f->x_train_ = iris.x;
    // The tests pass weights_ and cl_ to fit_batch_gpu as raw pointers, so the forest's own arrays
    // have to be ready before this function returns.
    f->weights_.assign(150, 1.0f);
    f->y_train_classification_ = iris.label;
    f->encode_labels(iris.label.data());
    f->presort_features();
    return f;
}

TEST(BatchDriver, BatchesSeedsProgressAndOobTreeLists) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 10);
    c.iseed = 2147483645;  // tree seeds wrap past INT32_MAX
    c.compute_leaf_assignments = true;
    c.compute_importance = false;
    c.use_casewise = false;
    auto f = prepared_iris(c, iris);

    Record rec;
    // Read before the grower runs, because the first batch overwrites the field with 7; the
    // options of every batch are then held to this value.
    const int32_t rank_at_start = f->config_.rank;
    GrowerGuard guard([&](const rf::GpuBatchCall& call) {
        grow_batch_on_cpu(call, rec);
        // Configuration changes during the fit do not reach its later batches.
        f->config_.rank = 7;
        f->config_.compute_proximity = true;
    });
    std::vector<std::pair<int32_t, int32_t>> progress;
    f->progress_callback_ = [&](int32_t done, int32_t total) { progress.emplace_back(done, total); };
    // Ten trees in batches of 4 give 4, 4 and a remainder of 2. Progress counts finished trees, so
    // it reports 4, 8 and 10.
    f->fit_batch_gpu(iris.x.data(), f->cl_.data(), f->weights_.data(), 4);

    EXPECT_EQ(rec.batch_sizes, (std::vector<int32_t>{4, 4, 2}));
    ASSERT_EQ(rec.seeds.size(), 10u);
    for (int32_t t = 0; t < 10; ++t) {
        // The sum is taken unsigned because signed overflow is undefined. Tree 2 gets 2147483647,
        // the largest int32_t, and tree 3 gets 2147483648, which reads as INT32_MIN.
        EXPECT_EQ(rec.seeds[t], static_cast<int32_t>(2147483645u + static_cast<uint32_t>(t)));
    }
    EXPECT_EQ(rec.seeds[3], INT32_MIN);
    EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{4, 10}, {8, 10}, {10, 10}}));
    for (const rf::GpuStepOptions& o : rec.options) {
        EXPECT_TRUE(o.use_gpu);
        EXPECT_FALSE(o.use_casewise);
        EXPECT_EQ(o.rank, rank_at_start);
        EXPECT_EQ(o.iprox, 0);
        EXPECT_FALSE(o.use_qlora);
    }

    // OOB-tree lists: global tree numbers, ascending, exactly the trees in
    // which the sample had no in-bag count.
    ASSERT_EQ(f->oob_trees_.size(), 150u);
    for (int32_t i = 0; i < 150; ++i) {
        std::vector<int32_t> want;
        for (int32_t t = 0; t < 10; ++t) {
            if (rec.nin[t][i] == 0) want.push_back(t);
        }
        EXPECT_EQ(f->oob_trees_[i], want) << "sample " << i;
    }

    // Each tree landed in its own slice: the host descent of an OOB sample
    // reaches the node the grower reported, and the leaf slice holds it.
    const int64_t N = f->config_.maxnode;
    const int64_t C = f->config_.maxcat;
    for (int64_t t = 0; t < 10; ++t) {
        for (int32_t i = 0; i < 150; ++i) {
            if (rec.nin[t][i] != 0) continue;
            // The offsets follow the entries per node: one for status, variable and split, two for
            // treemap, and C for catgoleft. Tree 3 therefore starts at 3 * N, 6 * N and 3 * N * C.
            const int32_t node = f->find_terminal_node(
                iris.row(i), f->nodestatus_.data() + t * N, f->bestvar_.data() + t * N,
                f->xbestsplit_.data() + t * N, f->treemap_.data() + 2 * t * N,
                f->catgoleft_.data() + t * N * C);
            ASSERT_EQ(node, rec.nodextr[t][i]) << "tree " << t << " sample " << i;
            // Checked for OOB samples alone, as the grower writes no leaf for a sample in the bag.
            ASSERT_EQ(f->leaf_assignments_[t * 150 + i], node);
        }
    }

    // The grower switched this flag on during the fit, so it is set back before the host's error
    // step runs on the same config.
    f->config_.compute_proximity = false;
    f->compute_classification_error();
    EXPECT_LT(f->oob_error_, 0.1f);
}

TEST(BatchDriver, RfgapPerTreeDataAndProximity) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, TaskType::CLASSIFICATION, 5);
    c.compute_proximity = true;
    c.use_rfgap = true;
    c.compute_importance = false;
    auto f = prepared_iris(c, iris);
    Record rec;
    GrowerGuard guard([&](const rf::GpuBatchCall& call) {
        // Although compute_proximity is on, RF-GAP expects no proximity buffer in the batch call
        // and iprox 0 in its options. The matrix is looked for after finalize_training instead.
        EXPECT_EQ(call.results.proximity_all, nullptr);
        EXPECT_EQ(call.results.lowrank, nullptr);
        grow_batch_on_cpu(call, rec);
    });
    // Five trees in batches of 2 leave a last batch of one, so the per-tree data has to be filed
    // under global tree numbers across three calls.
    f->fit_batch_gpu(iris.x.data(), f->cl_.data(), f->weights_.data(), 2);
    ASSERT_FALSE(rec.options.empty());
    EXPECT_EQ(rec.options[0].iprox, 0);
    EXPECT_TRUE(rec.options[0].use_rfgap);

    ASSERT_EQ(f->rfgap_nin_.size(), 5u);
    const int64_t N = f->config_.maxnode;
    const int64_t C = f->config_.maxcat;
    for (int64_t t = 0; t < 5; ++t) {
        EXPECT_EQ(f->rfgap_nin_[t], rec.nin[t]);
        for (int32_t i = 0; i < 150; ++i) {
            // RF-GAP needs a leaf for in-bag samples too, but the grower reports 0 for them. The
            // expected leaf of such a sample therefore comes from a host descent through the
            // stored tree.
            const int32_t want =
                rec.nin[t][i] == 0
                    ? rec.nodextr[t][i]
                    : f->find_terminal_node(iris.row(i), f->nodestatus_.data() + t * N,
                                            f->bestvar_.data() + t * N,
                                            f->xbestsplit_.data() + t * N,
                                            f->treemap_.data() + 2 * t * N,
                                            f->catgoleft_.data() + t * N * C);
            ASSERT_EQ(f->rfgap_nodextr_[t][i], want) << "tree " << t << " sample " << i;
        }
    }
    f->compute_classification_error();
    f->compute_oob_predictions();
    f->finalize_training();
    ASSERT_TRUE(f->proximity_final_);
    // The matrix is stored in full, one cell per ordered pair of samples: 150 * 150 = 22500.
    EXPECT_EQ(f->proximity_.size(), 150u * 150u);
}

TEST(BatchDriver, BatchSizeChoice) {
    struct Case {
        int32_t configured, ntree, batch;
    };
    // Without a device the automatic size is min(ntree, 100).
    for (const Case& k : {Case{25, 10, 10}, Case{1, 10, 1}, Case{4, 10, 4}, Case{0, 10, 10},
                          Case{0, 250, 100}, Case{-3, 5, 5}}) {
        // A positive setting is capped at the number of trees, so 25 for 10 trees gives 10. Zero
        // and negative settings both ask for the automatic size: 0 for 250 trees gives 100, and -3
        // for 5 trees gives 5.
        EXPECT_EQ(rf::fit_detail::choose_gpu_batch_size(k.configured, k.ntree), k.batch)
            << k.configured << " for " << k.ntree << " trees";
    }
}

}  // namespace
