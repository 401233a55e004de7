// A stop request (rf::check_interrupt) ends the CPU tree loop and RF-GAP with
// rf::Interrupted, skipping the work still to come.
#include <gtest/gtest.h>
#include <omp.h>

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

}  // namespace
