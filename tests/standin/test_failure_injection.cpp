// Every device operation a small fit can reach, failed in turn: for each kind
// (allocation, copy, launch, synchronisation) and every k up to the count the
// call makes, the k-th operation of that kind fails. The call must then throw,
// or finish after saying on its output that it fell back (where the code
// decides a fallback), and leave no device allocation behind. A failed
// synchronisation is a kernel fault, which the device keeps: a fit that met
// it throws. A fit that
// throws never replaces a forest: the estimators install the new one only
// after the call returns.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cuda/impute/rf_impute.hpp"
#include "gpu_services.hpp"
#include "random_forest.hpp"
#include "run_options.hpp"
#include "sparse_matrix.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN)

namespace {

// 60 rows of 4 features (24 under a sanitizer: every operation of the fit
// is failed in turn, so the run grows with the square of the fit's size),
// two classes decided by the first two.
struct SmallData {
    int32_t n = kavtest::sized(60, 24), m = 4;
    std::vector<float> x;
    std::vector<int32_t> y;
    SmallData() {
        uint32_t state = 2024u;
        auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < m; ++j) {
                // Every third value zero, so the CSR form stores a fraction.
                const float v = (i + j) % 3 == 0 ? 0.0f : static_cast<float>(next() % 1000) / 100.0f;
                x.push_back(v);
            }
            y.push_back(x[static_cast<size_t>(i) * m] + x[static_cast<size_t>(i) * m + 1] > 9.0f);
        }
    }
    // Regression targets: the first two features' sum.
    std::vector<float> targets() const {
        std::vector<float> t;
        for (int32_t i = 0; i < n; ++i)
            t.push_back(x[static_cast<size_t>(i) * m] + x[static_cast<size_t>(i) * m + 1]);
        return t;
    }
    rf::SparseMatrixCSR csr() const {
        rf::SparseMatrixCSR c;
        c.n_rows = n;
        c.n_cols = m;
        c.indptr.push_back(0);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < m; ++j) {
                const float v = x[static_cast<size_t>(i) * m + j];
                if (v == 0.0f) continue;
                c.data.push_back(v);
                c.indices.push_back(j);
            }
            c.indptr.push_back(static_cast<int32_t>(c.data.size()));
        }
        c.nnz = static_cast<int32_t>(c.data.size());
        return c;
    }
};

const SmallData& data() {
    static const SmallData d;
    return d;
}

rf::RandomForestConfig small_config() {
    const SmallData& d = data();
    rf::RandomForestConfig c;
    c.task_type = rf::TaskType::CLASSIFICATION;
    c.nsample = d.n;
    c.mdim = d.m;
    c.nclass = 2;
    c.ntree = 3;
    c.batch_size = 2;
    c.mtry = 2;
    c.use_gpu = true;
    c.iseed = 11;
    c.compute_importance = false;
    c.compute_proximity = false;
    c.use_qlora = false;
    return c;
}

using Fingerprint = std::vector<double>;

void append(Fingerprint& f, const std::vector<float>& v) { f.insert(f.end(), v.begin(), v.end()); }
void append(Fingerprint& f, const std::vector<double>& v) { f.insert(f.end(), v.begin(), v.end()); }

// What a fit produced: class probabilities of the training rows, out-of-bag
// probabilities, importance and proximity of every kind.
Fingerprint fingerprint(const rf::RandomForest& forest) {
    const SmallData& d = data();
    Fingerprint f;
    if (forest.config_.task_type == rf::TaskType::REGRESSION) {
        std::vector<float> predicted(static_cast<size_t>(d.n));
        forest.predict_regression(d.x.data(), d.n, predicted.data());
        append(f, predicted);
        append(f, forest.oob_predictions_regression_);
    } else {
        std::vector<float> proba(static_cast<size_t>(d.n) * 2);
        forest.predict_proba(d.x.data(), d.n, proba.data());
        append(f, proba);
        append(f, forest.oob_proba_);
    }
    append(f, forest.importance_);
    append(f, forest.proximity_importance_);
    append(f, forest.proximity_);
    append(f, forest.lowrank_A_);
    append(f, forest.lowrank_B_);
    return f;
}

Fingerprint dense_fit(const rf::RandomForestConfig& c) {
    rf::RandomForest forest(c);
    forest.fit_dense_classification(data().x.data(), data().y.data(), nullptr);
    return fingerprint(forest);
}

Fingerprint csr_fit(const rf::RandomForestConfig& c) {
    rf::RandomForest forest(c);
    forest.fit_sparse_classification(data().csr(), data().y.data(), nullptr);
    return fingerprint(forest);
}

rf::RandomForestConfig exact_config() {
    rf::RandomForestConfig c = small_config();
    c.use_histogram = false;
    return c;
}

rf::RandomForestConfig regression_config() {
    rf::RandomForestConfig c = small_config();
    c.task_type = rf::TaskType::REGRESSION;
    c.nclass = 1;
    return c;
}

struct Scenario {
    const char* name;
    std::function<Fingerprint()> run;
};

std::vector<Scenario> scenarios() {
    return {
        {"dense fit", [] { return dense_fit(small_config()); }},
        {"CSR fit", [] { return csr_fit(small_config()); }},
        // The exact route: the value ranks are sorted on the device.
        {"dense exact fit", [] { return dense_fit(exact_config()); }},
        {"CSR exact fit", [] { return csr_fit(exact_config()); }},
        {"dense regression fit",
         [] {
             rf::RandomForest forest(regression_config());
             forest.fit_dense_regression(data().x.data(), data().targets().data(), nullptr);
             return fingerprint(forest);
         }},
        {"CSR regression fit",
         [] {
             rf::RandomForest forest(regression_config());
             forest.fit_sparse_regression(data().csr(), data().targets().data(), nullptr);
             return fingerprint(forest);
         }},
        {"use_qlora fit",
         [] {
             rf::RandomForestConfig c = small_config();
             c.compute_proximity = true;
             c.use_qlora = true;
             c.rank = 4;
             return dense_fit(c);
         }},
        // The synthetic rows are drawn on the device.
        {"unsupervised fit",
         [] {
             rf::RandomForestConfig c = small_config();
             c.task_type = rf::TaskType::UNSUPERVISED;
             c.use_unsupervised = true;
             c.compute_proximity_importance = true;
             rf::RandomForest forest(c);
             forest.fit_dense_unsupervised(data().x.data());
             return fingerprint(forest);
         }},
        {"proximity importance fit",
         [] {
             rf::RandomForestConfig c = small_config();
             c.compute_importance = true;
             c.compute_proximity_importance = true;
             return dense_fit(c);
         }},
        {"RF-GAP fit and finalisation",
         [] {
             rf::RandomForestConfig c = small_config();
             c.compute_proximity = true;
             c.use_rfgap = true;
             return dense_fit(c);
         }},
        {"imputation",
         [] {
             const SmallData& d = data();
             std::vector<float> x = d.x;
             // Missing cells in two columns: two column forests.
             for (int32_t i = 0; i < d.n; i += 7) x[static_cast<size_t>(i) * d.m + i % 2] = NAN;
             rf::cuda::ImputeConfig c;
             c.method = "median";
             c.max_iter = 1;
             c.n_trees = 3;
             c.verbose = true;
             rf::cuda::gpu_impute_dense(x.data(), d.n, d.m, c);
             return Fingerprint(x.begin(), x.end());
         }},
    };
}

struct Kind {
    const char* name;
    int64_t kav_standin::Controls::*fail_at;
    int64_t kav_standin::Counters::*count;
    bool sticky;  // the failure stays on the device, as a kernel fault does
};

const Kind kKinds[] = {
    {"malloc", &kav_standin::Controls::fail_malloc_at, &kav_standin::Counters::mallocs, false},
    {"copy", &kav_standin::Controls::fail_copy_at, &kav_standin::Counters::copies, false},
    {"launch", &kav_standin::Controls::fail_launch_at, &kav_standin::Counters::launches, false},
    {"sync", &kav_standin::Controls::fail_sync_at, &kav_standin::Counters::syncs, true},
};

enum class Outcome { Raised, Completed };

struct CallResult {
    Outcome outcome = Outcome::Completed;
    Fingerprint result;
    std::string output;   // standard output and error
    std::string message;  // what a raised call said
    int64_t launches = 0;  // kernel launches of the call
    int64_t leaked = 0;    // device allocations left after the call
    bool device_given_up = false;  // the library's probe found no usable device

    // A completed call is fine when it said it fell back, when the failure
    // hit the library's device probe (a device that fails its probe is no
    // device: the fits go to the CPU, silently by design), or when its result
    // is the clean run's (the failure changed nothing).
    bool acceptable(const Fingerprint& clean) const {
        if (outcome == Outcome::Raised) return true;
        for (const char* word : {"Warning", "warning", "Error", "error", "failed"})
            if (output.find(word) != std::string::npos) return true;
        if (launches == 0 || device_given_up) return true;
        return same(result, clean);
    }

    static bool same(const Fingerprint& a, const Fingerprint& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
        return true;
    }
};

class FailureInjection : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        rf::cuda::release_gpu_state();
        saved_options_ = rf::run_options;
    }
    void TearDown() override {
        // A release during a fault would give up every later clean-up.
        fresh_device(with_device());
        // The fits write the process-wide run options; later tests expect
        // them as they were.
        rf::run_options = saved_options_;
        DeviceTest::TearDown();
    }

    rf::RunOptions saved_options_;

    // A clean device (an earlier sticky fault cleared, the library's context
    // forgotten) with the given controls.
    static void fresh_device(const kav_standin::Controls& c) {
        kav_standin::set_controls(with_device());
        cudaDeviceReset();
        rf::cuda::release_gpu_state();
        kav_standin::set_controls(c);
    }

    static CallResult run(const Scenario& s) {
        CallResult r;
        const kav_standin::Counters before = kav_standin::counters();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            r.result = s.run();
        } catch (const std::exception& e) {
            r.outcome = Outcome::Raised;
            r.message = e.what();
        }
        r.launches = kav_standin::counters().launches - before.launches;
        // The context is open after any fit, so this reads its verdict.
        r.device_given_up = !rf::cuda::cuda_available(true);
        r.output = testing::internal::GetCapturedStdout();
        r.output += testing::internal::GetCapturedStderr();
        r.leaked = kav_standin::counters().live_allocations - before.live_allocations;
        return r;
    }

    // The clean run's result, and the operations of each kind it makes.
    static std::pair<Fingerprint, std::vector<int64_t>> clean_run(const Scenario& s) {
        fresh_device(with_device());
        const kav_standin::Counters before = kav_standin::counters();
        const CallResult clean = run(s);
        const kav_standin::Counters after = kav_standin::counters();
        EXPECT_EQ(clean.outcome, Outcome::Completed) << s.name << ":\n" << clean.output;
        EXPECT_GT(clean.launches, 0) << s.name << " did not reach the device";
        std::vector<int64_t> counts;
        for (const Kind& kind : kKinds) counts.push_back(after.*kind.count - before.*kind.count);
        return {clean.result, counts};
    }

    void every_failure_of(int kind_index) {
        const Kind& kind = kKinds[kind_index];
        for (const Scenario& s : scenarios()) {
            const auto [clean, counts] = clean_run(s);
            const int64_t reached = counts[kind_index];
            for (int64_t k = 1; k <= reached; ++k) {
                SCOPED_TRACE(testing::Message() << s.name << ", " << kind.name << " " << k << " of "
                                                << reached);
                kav_standin::Controls c = with_device();
                c.*kind.fail_at = k;
                fresh_device(c);
                const CallResult r = run(s);
                EXPECT_TRUE(r.acceptable(clean))
                    << "the failure was reported as success:\n" << r.output;
                // A fit, or the imputation, that reached the device never
                // survives a fault of it (sticky, as the injected
                // synchronisation failure is), whichever wait saw the fault:
                // its last one included. Its device results cannot be trusted.
                if (kind.sticky && r.launches > 0 && !r.device_given_up)
                    EXPECT_EQ(r.outcome, Outcome::Raised) << "the fit survived a fault:\n"
                                                          << r.output;
                EXPECT_EQ(r.leaked, 0) << r.output;
                // A raised call says what failed: the dense driver's step,
                // the CSR trainer's step, the imputation, the low-rank store;
                // never a bare status code.
                if (r.outcome == Outcome::Raised) {
                    EXPECT_NE(r.message.find("failed"), std::string::npos) << r.message;
                    EXPECT_TRUE(r.message.empty() || !std::isdigit(static_cast<unsigned char>(
                                                         r.message.back())))
                        << r.message;
                }
            }
        }
    }
};

TEST_F(FailureInjection, EveryAllocation) { every_failure_of(0); }
TEST_F(FailureInjection, EveryCopy) { every_failure_of(1); }
TEST_F(FailureInjection, EveryLaunch) { every_failure_of(2); }
TEST_F(FailureInjection, EverySynchronisation) { every_failure_of(3); }

}  // namespace

#endif  // KAV_STANDIN
