// Parallel tree growth: every array a CPU fit leaves is the same at every
// thread count and in every run, and matches the stored outputs of the
// sequential engine (tests/data/growth_reference.txt).
//
// To write the reference again (only when a result is meant to change):
//   KAV_WRITE_GROWTH_REFERENCE=1 build/cpp/kavtide_cpp_tests \
//       --gtest_filter='GrowthReproducibility.MatchesStoredReference'
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "growth_record.hpp"
#include "tree_work.hpp"

namespace {

using growthrec::Record;
using growthrec::expect_same;

const std::string kReferencePath = std::string(KAV_DATA_DIR) + "/growth_reference.txt";

std::map<std::string, Record> fit_all(int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    const growthrec::Data d = growthrec::make_data();
    std::map<std::string, Record> all;
    for (const auto& k : growthrec::cases()) all[k.name] = growthrec::fit_case(k, d);
    omp_set_num_threads(before);
    return all;
}

TEST(GrowthReproducibility, IdenticalAtEveryThreadCountAndRun) {
    const auto one = fit_all(1);
    expect_same(one, fit_all(3), "1 vs 3 threads");
    const auto eight = fit_all(8);
    expect_same(one, eight, "1 vs 8 threads");
    expect_same(eight, fit_all(8), "two runs at 8 threads");
}

TEST(GrowthReproducibility, MatchesStoredReference) {
    const auto now = fit_all(omp_get_max_threads());
    if (std::getenv("KAV_WRITE_GROWTH_REFERENCE") != nullptr) {
        std::ofstream(kReferencePath) << growthrec::to_text(now);
        GTEST_SKIP() << "reference written to " << kReferencePath;
    }
    std::ifstream in(kReferencePath);
    ASSERT_TRUE(in.good()) << kReferencePath << " is missing";
    const auto stored = growthrec::from_text(in);
    expect_same(stored, now, "stored reference vs now");
}

// Progress may call into the interpreter: every tree is reported, in order,
// and only from the thread that started the fit.
TEST(GrowthReproducibility, ProgressInOrderFromCallingThread) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(4);
    const growthrec::Data d = growthrec::make_data();
    rf::RandomForestConfig c;
    c.nsample = d.n;
    c.mdim = d.m;
    c.ntree = 9;
    c.nclass = 3;
    c.maxnode = rf::default_maxnode(d.n, 1);
    rf::RandomForest f(c);
    std::vector<std::pair<int32_t, int32_t>> calls;
    bool other_thread = false;
    const std::thread::id caller = std::this_thread::get_id();
    f.progress_callback_ = [&](int32_t done, int32_t total) {
        other_thread = other_thread || std::this_thread::get_id() != caller;
        calls.emplace_back(done, total);
    };
    f.fit_dense_classification(d.x.data(), d.label.data(), nullptr);
    omp_set_num_threads(before);
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (int32_t t = 1; t <= 9; ++t) expected.emplace_back(t, 9);
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(other_thread);
}

// A tree that fails while trees grow in parallel surfaces as the exception
// of the call, not as a terminated process.
TEST(GrowthReproducibility, FailureInsideParallelGrowthIsThrown) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(4);
    const growthrec::Data d = growthrec::make_data();
    rf::RandomForestConfig c;
    c.task_type = rf::TaskType::REGRESSION;
    c.nsample = d.n;
    c.mdim = d.m;
    c.ntree = 8;
    c.nclass = 1;
    c.maxnode = rf::default_maxnode(d.n, 1);
    rf::RandomForest f(c);
    f.x_train_ = d.x;
    f.weights_.assign(static_cast<size_t>(d.n), 1.0f);
    f.y_train_regression_.assign(d.y.begin(), d.y.begin() + d.n / 2);  // too short
    f.presort_features();
    std::string message;
    try {
        rf::grow_forest(f);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    omp_set_num_threads(before);
    EXPECT_EQ(message, "grow_tree: regression targets are missing");
}

}  // namespace
