// Device fits against stored outputs: every array of small dense, CSR and
// unsupervised GPU fits, a low-rank store's bookkeeping and an imputed matrix
// must stay bit-identical to tests/data/gpu_reference.txt, so that moving or
// reorganising device code cannot change a result unnoticed. The low-rank
// factors pass through the solver, whose rounding depends on the CPU: their
// product is compared by sign-free numbers within a tolerance.
//
// To write the reference again (only when a result is meant to change, and
// say why in the commit):
//   KAV_WRITE_GPU_REFERENCE=1 build/standin/kavtide_standin_tests \
//       --gtest_filter='GpuReference.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "../cpp/growth_record.hpp"
#include "cuda/impute/rf_impute.hpp"
#include "sanitizer_sizes.hpp"
#include "standin_fixture.hpp"

namespace {

using growthrec::Record;

const std::string kReferencePath = std::string(KAV_DATA_DIR) + "/gpu_reference.txt";
// The entry compared with a tolerance (see product_summary).
const std::string kLowRankProduct = "gpu_lowrank_product";

// The entries a sanitizer build fits: each input (dense, CSR), task, route
// (histogram, exact, CSR histogram, large dense nodes, a cut node cap) and
// proximity kind (plain, RF-GAP, case-weighted, low-rank) once, and the
// imputation. Its memory checks need every route, not every combination,
// and each fit there costs many times its plain time.
bool sanitizer_entry(const std::string& name) {
    for (const char* kept :
         {"gpu_class_dense_hist", "gpu_class_dense_exact_rfgap", "gpu_class_dense_casewise",
          "gpu_reg_dense_hist", "gpu_unsup_dense_rfgap", "gpu_class_dense_maxnode_cut",
          "gpu_class_csr", "gpu_reg_csr_hist40", "gpu_class_dense_hist_700", "gpu_lowrank",
          "gpu_impute", "gpu_lowrank_product"})
        if (name == kept) return true;
    return false;
}

bool fitted_here(const std::string& name) {
    return !kavtest::kSanitizerBuild || sanitizer_entry(name);
}

// The last tree's host work arrays are scratch, not results.
void drop_scratch(Record& r) {
    for (const char* name : {"nin", "win", "jinbag", "joob", "jtr", "nodextr", "classpop",
                             "inbag_sorted_index"})
        r.erase(name);
}

void on_device(rf::RandomForestConfig& c) {
    c.use_gpu = true;
    c.batch_size = 7;  // three batches of 20 trees
}

// Numbers of the store's product M = A B^T that no eigenvector sign or
// rotation within equal eigenvalues changes: its Frobenius norm, trace and
// sum, and |M v| and u^T M v for fixed vectors of +-1 and 0. The factors come
// from the solver (OpenBLAS on the stand-in), whose rounding differs between
// CPUs and kernels, so these are compared with a tolerance, not by their bits.
Record product_summary(const double* a, const double* b, int32_t n, int32_t rank) {
    const size_t N = static_cast<size_t>(n);
    std::vector<double> m(N * N, 0.0);
    for (int32_t r = 0; r < rank; ++r)  // column-major factors
        for (size_t i = 0; i < N; ++i)
            for (size_t j = 0; j < N; ++j) m[i * N + j] += a[r * N + i] * b[r * N + j];
    std::vector<std::vector<double>> probes(4, std::vector<double>(N));
    std::mt19937 g(99);
    for (auto& v : probes)
        for (double& e : v) e = static_cast<double>(static_cast<int>(g() % 3) - 1);
    double frobenius = 0.0, trace = 0.0, sum = 0.0;
    for (size_t i = 0; i < N; ++i) {
        trace += m[i * N + i];
        for (size_t j = 0; j < N; ++j) {
            frobenius += m[i * N + j] * m[i * N + j];
            sum += m[i * N + j];
        }
    }
    auto value = [](double v) { return growthrec::digest(std::vector<double>{v}); };
    Record r;
    r["frobenius"] = value(std::sqrt(frobenius));
    r["trace"] = value(trace);
    r["sum"] = value(sum);
    for (size_t p = 0; p < probes.size(); ++p) {
        std::vector<double> mv(N, 0.0);
        for (size_t i = 0; i < N; ++i)
            for (size_t j = 0; j < N; ++j) mv[i] += m[i * N + j] * probes[p][j];
        double norm = 0.0, cross = 0.0;
        for (size_t i = 0; i < N; ++i) {
            norm += mv[i] * mv[i];
            cross += probes[(p + 1) % probes.size()][i] * mv[i];
        }
        r["probe" + std::to_string(p) + "_norm"] = value(std::sqrt(norm));
        r["probe" + std::to_string(p) + "_cross"] = value(cross);
    }
    return r;
}

// The low-rank store of a GPU fit: its factors' bits (for comparisons within
// one process) and, into `product`, their sign-free summary.
// A GPU classification fit of `d` that keeps a low-rank store of `rank`.
rf::RandomForestConfig lowrank_config(const growthrec::Data& d, int32_t ntree, int32_t rank) {
    rf::RandomForestConfig c;
    c.task_type = rf::TaskType::CLASSIFICATION;
    c.nsample = d.n;
    c.mdim = d.m;
    c.ntree = ntree;
    c.nclass = 3;
    c.mtry = 2;
    c.maxnode = rf::default_maxnode(d.n, c.minndsize);
    c.compute_proximity = true;
    c.use_qlora = true;
    c.rank = rank;
    on_device(c);
    return c;
}

Record lowrank_record(const growthrec::Data& d, Record* product = nullptr, uint32_t seed = 777) {
    rf::RandomForestConfig c = lowrank_config(d, 20, 8);
    c.iseed = seed;
    rf::RandomForest f(c);
    f.fit_dense_classification(d.x.data(), d.label.data(), nullptr);
    double* a = nullptr;
    double* b = nullptr;
    int32_t rank = 0;
    Record r;
    if (!f.copy_lowrank_factors(a, b, rank)) {
        r["error"] = growthrec::digest(std::vector<int32_t>{-1});
        return r;
    }
    const size_t count = static_cast<size_t>(d.n) * rank;
    r["rank"] = growthrec::digest(std::vector<int32_t>{rank});
    r["A"] = growthrec::digest(std::vector<double>(a, a + count));
    r["B"] = growthrec::digest(std::vector<double>(b, b + count));
    if (product != nullptr) *product = product_summary(a, b, d.n, rank);
    delete[] a;
    delete[] b;
    r["nodestatus"] = growthrec::digest(f.nodestatus_);
    r["oob_counts"] = growthrec::digest(f.oob_counts_);
    return r;
}

// A store's summary differs from another's when some number moves by more
// than this, relative to its size (or to 1 when smaller). The solver's
// rounding moves them far less: OpenBLAS's Sandybridge, Haswell, SkylakeX
// and Zen kernels with 1 or 8 threads gave the same summary to the last bit
// on one machine, while columns of the factors changed sign. A store built
// from other trees (another seed) moves every number by more than 1e-2
// (LowRankSummaryTellsOtherTrees).
constexpr double kSummaryTolerance = 1e-7;

void expect_close(const Record& want, const Record& got, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (const auto& [name, d] : want) {
        const auto it = got.find(name);
        ASSERT_NE(it, got.end()) << what << ": " << name << " missing";
        EXPECT_LE(std::fabs(d.sum - it->second.sum), kSummaryTolerance * std::max(1.0, std::fabs(d.sum)))
            << what << ": " << name << " " << d.sum << " vs " << it->second.sum;
    }
}

Record imputation_record(const growthrec::Data& d) {
    std::vector<float> x = d.x;
    for (size_t i = 0; i < x.size(); i += 7) x[i] = std::nanf("");
    rf::cuda::ImputeConfig config;
    config.n_trees = 10;
    config.max_iter = 2;
    const rf::cuda::ImputeResult result = rf::cuda::gpu_impute_dense(x.data(), d.n, d.m, config);
    Record r;
    r["imputed"] = growthrec::digest(x);
    r["iterations"] = growthrec::digest(std::vector<int32_t>{result.iterations});
    return r;
}

// The CSR cases on the histogram route, with few bins (so that a thread's
// share of the bins holds several and a node's occupied bins are sparse).
std::map<std::string, Record> binned_csr_fits(const growthrec::Data& d) {
    std::map<std::string, Record> all;
    for (const auto& k : growthrec::cases()) {
        if (k.input != growthrec::Input::Csr || !fitted_here("gpu_" + k.name + "_hist40")) continue;
        Record r = growthrec::fit_case(k, d, [](rf::RandomForestConfig& c) {
            on_device(c);
            c.use_histogram = true;
            c.n_bins = 40;
        });
        drop_scratch(r);
        all[k.name + "_hist40"] = r;
    }
    return all;
}

// The dense histogram cases on 700 rows: nodes too large for the direct
// search, whose candidates' histograms a block builds side by side.
std::map<std::string, Record> large_dense_fits() {
    const growthrec::Data d = growthrec::make_data(700);
    std::map<std::string, Record> all;
    for (const auto& k : growthrec::cases()) {
        if (k.name != "class_dense_hist" && k.name != "reg_dense_hist") continue;
        if (!fitted_here("gpu_" + k.name + "_700")) continue;
        Record r = growthrec::fit_case(k, d, on_device);
        drop_scratch(r);
        all[k.name + "_700"] = r;
    }
    return all;
}

std::map<std::string, Record> fit_all() {
    const growthrec::Data d = growthrec::make_data();
    std::map<std::string, Record> all;
    for (const auto& k : growthrec::cases()) {
        if (!fitted_here("gpu_" + k.name)) continue;
        Record r = growthrec::fit_case(k, d, on_device);
        drop_scratch(r);
        all["gpu_" + k.name] = r;
    }
    // A node cap that cuts the trees short.
    Record cut = growthrec::fit_case(growthrec::cases().front(), d, [](rf::RandomForestConfig& c) {
        on_device(c);
        c.maxnode = 15;
    });
    drop_scratch(cut);
    all["gpu_class_dense_maxnode_cut"] = cut;
    for (const auto& [name, csr] : binned_csr_fits(d)) all["gpu_" + name] = csr;
    for (const auto& [name, dense] : large_dense_fits()) all["gpu_" + name] = dense;
    Record product;
    Record lowrank = lowrank_record(d, &product);
    // The factors' bits depend on the solver's rounding: kept to their
    // product's summary and the integer bookkeeping.
    lowrank.erase("A");
    lowrank.erase("B");
    all["gpu_lowrank"] = lowrank;
    all[kLowRankProduct] = product;
    all["gpu_impute"] = imputation_record(d);
    return all;
}

class GpuReference : public DeviceTest {};

TEST_F(GpuReference, MatchesStoredOutputs) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "the stored outputs are the stand-in device's bits";
#else
    const auto now = fit_all();
    if (std::getenv("KAV_WRITE_GPU_REFERENCE") != nullptr) {
        if (kavtest::kSanitizerBuild) GTEST_SKIP() << "write the reference from the plain build";
        std::ofstream(kReferencePath) << growthrec::to_text(now);
        GTEST_SKIP() << "reference written to " << kReferencePath;
    }
    std::ifstream in(kReferencePath);
    ASSERT_TRUE(in.good()) << kReferencePath << " is missing";
    auto stored = growthrec::from_text(in);
    for (auto it = stored.begin(); it != stored.end();)
        it = fitted_here(it->first) ? std::next(it) : stored.erase(it);
    if (kavtest::kSanitizerBuild) ASSERT_EQ(stored.size(), 12u);
    auto exact = now;
    ASSERT_EQ(stored.count(kLowRankProduct), 1u);
    expect_close(stored[kLowRankProduct], exact[kLowRankProduct], "stored low-rank product vs now");
    stored.erase(kLowRankProduct);
    exact.erase(kLowRankProduct);
    growthrec::expect_same(stored, exact, "stored GPU reference vs now");
#endif
}

// The public GPU entries with guarded device memory and strict pointer
// checks: host code touching device memory, or a host pointer handed where
// the device reads, ends the run instead of passing unseen as device memory
// is host memory here. Fits of each kind (dense and CSR, with importance,
// proximity, RF-GAP, unsupervised), the low-rank store with its
// factor and MDS queries, and the dense and CSR imputations; their results
// are the stored ones where the reference holds them.
TEST_F(GpuReference, SameWithGuardedMemoryAndStrictChecks) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "modes of the stand-in device";
#else
    kav_standin::Controls c = with_device();
    c.guarded = true;
    c.strict = true;
    kav_standin::set_controls(c);
    std::ifstream in(kReferencePath);
    ASSERT_TRUE(in.good()) << kReferencePath << " is missing";
    const auto stored = growthrec::from_text(in);
    auto check = [&stored](const std::string& name, const Record& now) {
        ASSERT_EQ(stored.count(name), 1u) << name;
        growthrec::expect_same({{name, stored.at(name)}}, {{name, now}}, "guarded and strict");
    };
    const growthrec::Data d = growthrec::make_data();
    for (const auto& k : growthrec::cases()) {
        if (k.name != "class_dense_hist" && k.name != "reg_dense_exact_rfgap" &&
            k.name != "unsup_dense_rfgap" && k.name != "reg_csr")
            continue;
        Record r = growthrec::fit_case(k, d, on_device);
        drop_scratch(r);
        check("gpu_" + k.name, r);
    }
    Record product;
    Record lowrank = lowrank_record(d, &product);
    lowrank.erase("A");
    lowrank.erase("B");
    check("gpu_lowrank", lowrank);
    expect_close(stored.at(kLowRankProduct), product, "guarded and strict low-rank product");
    check("gpu_impute", imputation_record(d));
    growthrec::Data holes = d;
    for (size_t i = 0; i < holes.x.size(); i += 7) holes.x[i] = std::nanf("");
    rf::cuda::ImputeConfig sparse_config;
    sparse_config.n_trees = 5;
    sparse_config.max_iter = 1;
    const rf::cuda::SparseImputeResult sparse =
        rf::cuda::gpu_impute_sparse(growthrec::to_csr(holes), sparse_config);
    EXPECT_GT(sparse.result.missing_before, 0);
    EXPECT_EQ(sparse.result.missing_after, 0);
    // The MDS query reads the store's factors on the device.
    rf::RandomForest f(lowrank_config(d, 5, 4));
    f.fit_dense_classification(d.x.data(), d.label.data(), nullptr);
    const std::vector<double> mds = f.compute_mds_from_factors(2);
    ASSERT_EQ(mds.size(), static_cast<size_t>(d.n) * 2);
    for (const double v : mds) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
#endif
}

// The summary's tolerance is far from what a store of other trees gives.
TEST_F(GpuReference, LowRankSummaryTellsOtherTrees) {
    const growthrec::Data d = growthrec::make_data();
    Record mine, other;
    lowrank_record(d, &mine, 777);
    lowrank_record(d, &other, 778);
    ASSERT_FALSE(mine.empty());
    ASSERT_EQ(mine.size(), other.size());
    for (const auto& [name, v] : mine) {
        const double moved = std::fabs(v.sum - other[name].sum) / std::max(1.0, std::fabs(v.sum));
        EXPECT_GT(moved, 1e-2) << name << ": " << v.sum << " vs " << other[name].sum;
    }
}

// Threads resumed in seeded random orders must not move a single bit: on a
// GPU the order of a block's threads changes from run to run. The cases are
// those whose sums many threads share (importances, case-weighted votes,
// proximities, the low-rank store).
TEST_F(GpuReference, SameUnderShuffledSchedules) {
#if !defined(KAV_STANDIN)
    GTEST_SKIP() << "needs the stand-in device's controls";
#else
    const growthrec::Data d = growthrec::make_data();
    auto fit_some = [&] {
        std::map<std::string, Record> all;
        for (const auto& k : growthrec::cases()) {
            if (k.name != "class_dense_casewise" && k.name != "reg_dense_exact_casewise" &&
                k.name != "class_csr" && k.name != "reg_csr")
                continue;
            Record r = growthrec::fit_case(k, d, on_device);
            drop_scratch(r);
            all[k.name] = r;
        }
        all["lowrank"] = lowrank_record(d);
        for (const auto& [name, csr] : binned_csr_fits(d)) all[name] = csr;
        for (const auto& [name, dense] : large_dense_fits()) all[name] = dense;
        return all;
    };
    const auto fixed = fit_some();
    for (const uint64_t seed : {1ull, 2ull, 3ull}) {
        kav_standin::Controls c = with_device();
        c.shuffle = true;
        c.shuffle_seed = seed;
        kav_standin::set_controls(c);
        growthrec::expect_same(fixed, fit_some(), "shuffle seed " + std::to_string(seed));
    }
#endif
}

}  // namespace
