// A stop request (rf::check_interrupt) ends the CPU tree loop, RF-GAP and the
// long queries with rf::Interrupted, skipping the work still to come; a
// stopped query leaves the model answering as before.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <string>
#include <vector>

#include "fit_fixtures.hpp"
#include "interrupt_poll_fixture.hpp"
#include "proximity.hpp"
#include "random_forest.hpp"

namespace {

using rf::RandomForest;
using rf::TaskType;

TEST(Interrupt, StopsTheTreeLoopOfEveryFit) {
    const fitfix::Table iris = fitfix::iris();
    std::vector<float> targets(iris.label.begin(), iris.label.end());
    const int32_t ntree = 2000;
    for (const TaskType task : {TaskType::CLASSIFICATION, TaskType::REGRESSION, TaskType::UNSUPERVISED}) {
        RandomForest f(fitfix::config_for(iris, task, ntree));
        const fitfix::CountdownPoll poll(10);
        bool interrupted = false;
        try {
            if (task == TaskType::CLASSIFICATION) f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
            if (task == TaskType::REGRESSION) f.fit_dense_regression(iris.x.data(), targets.data(), nullptr);
            if (task == TaskType::UNSUPERVISED) f.fit_dense_unsupervised(iris.x.data());
        } catch (const rf::Interrupted&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted) << static_cast<int>(task);
        // Every tree started polls first: after the stop, at most the trees
        // already claimed by the other threads start.
        EXPECT_LT(fitfix::CountdownPoll::calls_made(), 11 + 2 * omp_get_max_threads())
            << static_cast<int>(task);
    }
}

TEST(Interrupt, StopsRfGapBetweenTrees) {
    const int32_t n = 6, ntree = 3;
    const std::vector<int32_t> nin(ntree * n, 1), leaf(ntree * n, 0);
    std::vector<double> prox(n * n, 0.0);
    const fitfix::CountdownPoll poll(1);
    EXPECT_THROW(rf::compute_rfgap_proximity(prox.data(), nin.data(), leaf.data(), ntree, n),
                 rf::Interrupted);
    EXPECT_EQ(fitfix::CountdownPoll::calls_made(), 2);
}

// A query's answer, as doubles.
using Query = std::function<std::vector<double>(rf::RandomForest&)>;

template <class T>
std::vector<double> as_doubles(const std::vector<T>& v) {
    return {v.begin(), v.end()};
}

template <class T>
Query walk_query(void (RandomForest::*query)(const float*, int32_t, T*) const, int32_t per_row) {
    return [query, per_row](RandomForest& f) {
        const fitfix::Table iris = fitfix::iris();
        std::vector<T> out(static_cast<size_t>(iris.n * per_row));
        (f.*query)(iris.x.data(), iris.n, out.data());
        return as_doubles(out);
    };
}

TEST(Interrupt, StopsTheQueriesAndLeavesTheModelAsItWas) {
    const fitfix::Table iris = fitfix::iris();
    std::vector<float> targets(iris.label.begin(), iris.label.end());
    const int32_t ntree = 20;
    rf::RandomForestConfig cc = fitfix::config_for(iris, TaskType::CLASSIFICATION, ntree);
    cc.compute_leaf_assignments = true;
    RandomForest classifier(cc);
    classifier.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    RandomForest regressor(fitfix::config_for(iris, TaskType::REGRESSION, ntree));
    regressor.fit_dense_regression(iris.x.data(), targets.data(), nullptr);
    rf::RandomForestConfig uc = fitfix::config_for(iris, TaskType::UNSUPERVISED, ntree);
    uc.compute_proximity = true;
    RandomForest unsupervised(uc);
    unsupervised.fit_dense_unsupervised(iris.x.data());
    classifier.compute_outlier_scores("full", 0);
    const std::vector<float> scores = classifier.outlier_scores_;
    const std::vector<int32_t> anchors = classifier.outlier_anchors_;

    struct Case {
        const char* name;
        RandomForest& forest;
        int calls_before_stop;
        Query query;
    } cases[] = {
        {"classes", classifier, 0, walk_query(&RandomForest::predict_classes, 1)},
        {"probabilities", classifier, 0, walk_query(&RandomForest::predict_proba, 3)},
        {"values", regressor, 0, walk_query(&RandomForest::predict_regression, 1)},
        {"leaves", classifier, 0, walk_query(&RandomForest::predict_leaf_assignments, ntree)},
        {"groups", unsupervised, 0,
         [](RandomForest& f) {
             const fitfix::Table rows = fitfix::iris();
             std::vector<int32_t> out(static_cast<size_t>(rows.n));
             f.predict_dispatch(rows.x.data(), rows.n, out.data());
             return as_doubles(out);
         }},
        {"greedy outlier scores", classifier, 0,
         [](RandomForest& f) { return as_doubles(f.compute_outlier_scores("greedy", 10)); }},
        {"outlier scores", classifier, 0,
         [](RandomForest& f) { return as_doubles(f.compute_outlier_scores("full", 0)); }},
        {"diverse anchors", classifier, 0,
         [](RandomForest& f) { return as_doubles(f.select_outlier_anchors(10, "diverse")); }},
        // The poll after the eigensolver's one call.
        {"MDS", unsupervised, 1,
         [](RandomForest& f) {
             return rf::compute_mds_cpu(f.proximity_.data(), f.config_.nsample, nullptr, false,
                                        true);
         }},
    };
    for (Case& c : cases) {
        const std::vector<double> answer = c.query(c.forest);
        // The outlier queries store what they answer: put the first state back.
        classifier.outlier_scores_ = scores;
        classifier.outlier_anchors_ = anchors;
        {
            const fitfix::CountdownPoll poll(c.calls_before_stop);
            EXPECT_THROW(c.query(c.forest), rf::Interrupted) << c.name;
        }
        EXPECT_EQ(classifier.outlier_scores_, scores) << c.name;
        EXPECT_EQ(classifier.outlier_anchors_, anchors) << c.name;
        EXPECT_EQ(c.query(c.forest), answer) << c.name;
    }
}

}  // namespace
