// Quantile binning on the device: one bin per distinct value up to 256, the
// bin rule "code <= t exactly when value <= edge t + 1" for every cell, NaN
// in the last used bin, and edges from the real rows only. The histograms of
// binned codes are the same bit for bit whatever order threads run in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binning.hpp"
#include "cuda/binning/first_generation_histograms.cuh"
#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/launch.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/sanitizer_sizes.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace {

struct Binned {
    int32_t n = 0, m = 0, stride = 0;
    std::vector<uint8_t> codes;
    std::vector<float> edges;
    std::vector<int32_t> used;
};

// Edges from the first `edge_rows` rows, codes for all rows.
Binned bin(const std::vector<float>& x, int32_t n, int32_t m, int32_t n_bins,
           int32_t edge_rows = -1) {
    DeviceArray<float> x_d(x);
    auto rec = std::make_unique<rf::cuda::GpuBinnedData>();
    rf::cuda::build_bin_edges_gpu(x_d.get(), edge_rows < 0 ? n : edge_rows, m, n_bins, rec.get(),
                                  nullptr);
    EXPECT_EQ(rec->bins.allocate_zeroed(static_cast<size_t>(n) * m), cudaSuccess);
    rec->n_samples = n;
    rf::cuda::launch_bin_dense_data(x_d.get(), rec.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Binned b;
    b.n = n;
    b.m = m;
    b.stride = rec->n_bins + 1;
    b.codes.resize(static_cast<size_t>(n) * m);
    b.edges.resize(static_cast<size_t>(m) * b.stride);
    b.used.resize(m);
    EXPECT_EQ(rec->bins.download(b.codes.data(), b.codes.size()), cudaSuccess);
    EXPECT_EQ(rec->edges.download(b.edges.data(), b.edges.size()), cudaSuccess);
    EXPECT_EQ(rec->edges_used.download(b.used.data(), b.used.size()), cudaSuccess);
    return b;
}

// The split rule of the tree kernel holds for every non-NaN cell, and NaN
// takes the last used bin.
void expect_bin_rule(const Binned& b, const std::vector<float>& x, int32_t f) {
    const int32_t nb = b.used[f];
    const float* e = &b.edges[static_cast<size_t>(f) * b.stride];
    for (int32_t i = 0; i < b.n; ++i) {
        const float v = x[static_cast<size_t>(i) * b.m + f];
        const int32_t code = b.codes[static_cast<size_t>(i) * b.m + f];
        ASSERT_LT(code, nb) << "feature " << f << " row " << i;
        if (std::isnan(v)) {
            ASSERT_EQ(code, nb - 1) << "feature " << f << " row " << i;
            continue;
        }
        for (int32_t t = 0; t + 1 < nb; ++t)
            ASSERT_EQ(code <= t, v <= e[t + 1]) << "feature " << f << " row " << i << " t " << t;
    }
}

std::set<int32_t> codes_of(const Binned& b, int32_t f) {
    std::set<int32_t> s;
    for (int32_t i = 0; i < b.n; ++i) s.insert(b.codes[static_cast<size_t>(i) * b.m + f]);
    return s;
}

class HistogramBinningTest : public DeviceTest {};

TEST_F(HistogramBinningTest, DistinctValuesGetTheirOwnBins) {
    const int32_t n = 1000, m = 5;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        float* row = &x[static_cast<size_t>(i) * m];
        row[0] = static_cast<float>(i % 3);                  // {0, 1, 2}
        row[1] = 0.25f * static_cast<float>((i * 7) % 200);  // 200 distinct values
        row[2] = 5.0f;                                       // constant
        row[3] = static_cast<float>((i * 37) % 1000) - 500.0f;  // 1000 distinct values
        row[4] = i % 10 == 0 ? nan : static_cast<float>(i % 7);
    }
    const Binned b = bin(x, n, m, 256);
    struct Case {
        int32_t feature, bins;
    };
    for (const Case& k : {Case{0, 3}, Case{1, 200}, Case{3, 256}, Case{4, 7}}) {
        EXPECT_EQ(b.used[k.feature], k.bins) << "feature " << k.feature;
        EXPECT_EQ(static_cast<int32_t>(codes_of(b, k.feature).size()), k.bins)
            << "feature " << k.feature << ": every bin holds a value";
    }
    // {0, 1, 2} splits as 0 | {1, 2} as well as {0, 1} | 2.
    EXPECT_EQ(b.codes[0], 0);
    EXPECT_EQ(b.codes[static_cast<size_t>(1) * m], 1);
    EXPECT_EQ(b.codes[static_cast<size_t>(2) * m], 2);
    EXPECT_EQ(codes_of(b, 2), std::set<int32_t>{0});
    for (int32_t f = 0; f < m; ++f) expect_bin_rule(b, x, f);
}

TEST_F(HistogramBinningTest, EdgesComeFromTheRealRowsOnly) {
    const int32_t n_real = 300, n = 600, m = 2;
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        const bool real = i < n_real;
        x[static_cast<size_t>(i) * m] = real ? static_cast<float>(i % 40) : 100.0f + i;
        x[static_cast<size_t>(i) * m + 1] = real ? 0.5f * (i % 9) : -3.0f - i;
    }
    const Binned all = bin(x, n, m, 256, n_real);
    const std::vector<float> real_rows(x.begin(), x.begin() + n_real * m);
    const Binned real = bin(real_rows, n_real, m, 256);
    EXPECT_EQ(all.used, real.used);
    EXPECT_EQ(all.edges, real.edges);
    for (int32_t i = n_real; i < n; ++i) {
        // Above the real maximum: the last bin; below the minimum: bin 0.
        EXPECT_EQ(all.codes[static_cast<size_t>(i) * m], all.used[0] - 1) << i;
        EXPECT_EQ(all.codes[static_cast<size_t>(i) * m + 1], 0) << i;
    }
}

TEST_F(HistogramBinningTest, BinCountsOutsideTheCodeRangeAreClamped) {
    const int32_t n = 400, m = 2;
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (int32_t i = 0; i < n; ++i) {
        x[static_cast<size_t>(i) * m] = static_cast<float>(i);
        x[static_cast<size_t>(i) * m + 1] = static_cast<float>(i % 50);
    }
    struct Case {
        int32_t asked, used0, used1;
    };
    for (const Case& k : {Case{1, 2, 2}, Case{300, 256, 50}, Case{-5, 2, 2}}) {
        const Binned b = bin(x, n, m, k.asked);
        EXPECT_EQ(b.used[0], k.used0) << k.asked << " bins";
        EXPECT_EQ(b.used[1], k.used1) << k.asked << " bins";
        for (int32_t f = 0; f < m; ++f) expect_bin_rule(b, x, f);
    }
}

TEST_F(HistogramBinningTest, FirstGenerationCodesFollowTheCpuRecords) {
    // Feature 0 categorical with 4 bins, feature 1 two-valued around 0.5,
    // feature 2 numeric on edges 0 .. 4.
    std::vector<rf::FeatureBins> bins(3);
    bins[0].n_bins = 4;
    bins[0].categorical = true;
    bins[1].n_bins = 2;
    bins[1].two_valued = true;
    bins[1].edges[1] = 0.5f;
    bins[2].n_bins = 4;
    for (int32_t k = 0; k <= 4; ++k) bins[2].edges[k] = static_cast<float>(k);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {
        2.6f,  0.2f,  0.0f,  // 3 0 0: rounded category; at the first edge
        -0.7f, 0.9f,  4.0f,  // 0 1 3: at the last edge
        9.0f,  nan,   2.5f,  // 3 0 2: category past the bins
        nan,   0.5f,  nan,   // 0 0 3: NaN codes low, low, top
        1.4f,  0.51f, 1.0f,  // 1 1 1
    };
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 3, 3, 0, 2, 0, 0, 3, 1, 1, 1};
    DeviceArray<float> x_d(x);
    DeviceArray<uint8_t> codes(x.size());
    rf::launch_bin_data(x_d.get(), 5, 3, bins.data(), codes.get(), nullptr);
    EXPECT_EQ(codes.to_host(), expected);
}

// One feature (column 1 of 2) of 400 rows in 8 bins and 3 classes; 300
// rows listed in a scrambled order, some of them outside every cell (a code
// past the bins, a label out of range). Fractional weights span six orders
// of magnitude, so float sums in another order round differently.
enum class Weights { None, Whole, Fractional };

struct HistogramInput {
    int32_t n = 400, p = 2, feature = 1, nb = 8, C = 3;
    std::vector<uint8_t> codes;
    std::vector<int32_t> labels, samples;
    std::vector<float> y, weights;
};

HistogramInput histogram_input(Weights kind) {
    HistogramInput in;
    in.codes.resize(static_cast<size_t>(in.n) * in.p);
    in.labels.resize(in.n);
    in.y.resize(in.n);
    for (int32_t i = 0; i < in.n; ++i) {
        in.codes[static_cast<size_t>(i) * in.p] = 0;
        const int32_t code = i % 23 == 0 ? 9 : (i * 5) % in.nb;  // 9: past the bins
        in.codes[static_cast<size_t>(i) * in.p + 1] = static_cast<uint8_t>(code);
        in.labels[i] = i % 31 == 0 ? in.C : (i * 7) % in.C;
        in.y[i] = 0.37f * static_cast<float>((i * 53) % 29) - 5.1f;
    }
    if (kind == Weights::Whole) {
        for (int32_t i = 0; i < in.n; ++i) in.weights.push_back(static_cast<float>(1 + i % 5));
    } else if (kind == Weights::Fractional) {
        for (int32_t i = 0; i < in.n; ++i)
            in.weights.push_back(0.001f * static_cast<float>(1 + (i * 7919) % 997) *
                                 (i % 3 == 0 ? 997.0f : 1.0f));
    }
    for (int32_t j = 0; j < 300; ++j) in.samples.push_back((j * 263) % in.n);
    return in;
}

float weight_at(const HistogramInput& in, int32_t i) {
    return in.weights.empty() ? 1.0f : in.weights[i];
}

// Plain sums in double, and the summed magnitude of each cell for the
// tolerance: the class histogram (bin-major, stride C), then w*y, w*y*y and
// w per bin one after another.
struct Reference {
    std::vector<double> sum, magnitude;
};

Reference class_reference(const HistogramInput& in) {
    Reference r{std::vector<double>(in.nb * in.C), std::vector<double>(in.nb * in.C)};
    for (int32_t i : in.samples) {
        const int32_t bin = in.codes[static_cast<size_t>(i) * in.p + in.feature];
        const int32_t c = in.labels[i];
        if (bin >= in.nb || c < 0 || c >= in.C) continue;
        r.sum[bin * in.C + c] += weight_at(in, i);
        r.magnitude[bin * in.C + c] += std::fabs(weight_at(in, i));
    }
    return r;
}

Reference regression_reference(const HistogramInput& in) {
    Reference r{std::vector<double>(3 * in.nb), std::vector<double>(3 * in.nb)};
    for (int32_t i : in.samples) {
        const int32_t bin = in.codes[static_cast<size_t>(i) * in.p + in.feature];
        if (bin >= in.nb) continue;
        const double w = weight_at(in, i), v = in.y[i];
        const double terms[3] = {w * v, w * v * v, w};
        for (int32_t q = 0; q < 3; ++q) {
            r.sum[q * in.nb + bin] += terms[q];
            r.magnitude[q * in.nb + bin] += std::fabs(terms[q]);
        }
    }
    return r;
}

// What both units answer for the input: the first-generation histogram and
// the (best, bin, split) its split kernel finds there, the split search's
// histogram and its (best, split) pair.
struct Answers {
    std::vector<float> first_generation, searched;
    float first_best = 0.0f, first_split = 0.0f;
    int32_t first_bin = -1;
    float best = 0.0f, split = 0.0f;
};

// The edges search_record gives every feature: edge k is k.
DeviceArray<float> unit_edges(int32_t nb) {
    std::vector<float> edges(static_cast<size_t>(nb) + 1);
    for (int32_t k = 0; k <= nb; ++k) edges[k] = static_cast<float>(k);
    return DeviceArray<float>(edges);
}

// Runs a first-generation split kernel (one block of a warp, as the split
// search launches its own) and reads its answers into `a`.
template <class Kernel, class... Args>
void first_generation_split(Answers& a, Kernel kernel, Args... args) {
    DeviceArray<float> best(1), split(1);
    DeviceArray<int32_t> bin(1);
    rf::cuda::launch(kernel, 1, 32, 0, nullptr, args..., false, best.get(), bin.get(),
                     split.get());
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    a.first_best = best.to_host()[0];
    a.first_bin = bin.to_host()[0];
    a.first_split = split.to_host()[0];
}

struct DeviceInput {
    explicit DeviceInput(const HistogramInput& in)
        : codes(in.codes), labels(in.labels), samples(in.samples), y(in.y),
          weights(in.weights.empty() ? std::vector<float>{0.0f} : in.weights),
          weights_or_null(in.weights.empty() ? nullptr : weights.get()) {}
    DeviceArray<uint8_t> codes;
    DeviceArray<int32_t> labels, samples;
    DeviceArray<float> y, weights;
    const float* weights_or_null;
};

// The split search's record over the input's codes, every feature numeric in
// nb bins.
std::unique_ptr<rf::cuda::GpuHistogram> search_record(const HistogramInput& in) {
    auto h = std::make_unique<rf::cuda::GpuHistogram>();
    std::vector<float> edges(static_cast<size_t>(in.p) * 257, 0.0f);
    for (int32_t f = 0; f < in.p; ++f)
        for (int32_t k = 0; k <= in.nb; ++k) edges[f * 257 + k] = static_cast<float>(k);
    const std::vector<int32_t> bins(in.p, in.nb), numeric(in.p, 0);
    EXPECT_EQ(h->bins.assign(in.codes.data(), in.codes.size()), cudaSuccess);
    EXPECT_EQ(h->edges.assign(edges.data(), edges.size()), cudaSuccess);
    EXPECT_EQ(h->bins_per_feature.assign(bins.data(), bins.size()), cudaSuccess);
    EXPECT_EQ(h->categorical.assign(numeric.data(), numeric.size()), cudaSuccess);
    EXPECT_EQ(h->class_hist.allocate(static_cast<size_t>(in.nb) * in.C), cudaSuccess);
    EXPECT_EQ(h->reg_sum.allocate(in.nb), cudaSuccess);
    EXPECT_EQ(h->reg_sum2.allocate(in.nb), cudaSuccess);
    EXPECT_EQ(h->reg_count.allocate(in.nb), cudaSuccess);
    h->n_samples = in.n;
    h->n_features = in.p;
    h->ready = true;
    return h;
}

template <typename T>
std::vector<T> host_copy(const rf::cuda::DeviceBuffer<T>& buffer) {
    std::vector<T> host(buffer.size());
    EXPECT_EQ(buffer.download(host.data(), host.size()), cudaSuccess);
    return host;
}

Answers class_answers(const HistogramInput& in) {
    const DeviceInput d(in);
    const int32_t count = static_cast<int32_t>(in.samples.size());
    DeviceArray<float> histogram(static_cast<size_t>(in.nb) * in.C);
    rf::launch_build_classification_histogram(d.codes.get(), d.labels.get(), d.weights_or_null,
                                              d.samples.get(), count, in.feature, in.p, in.nb,
                                              in.C, histogram.get(), nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Answers a;
    a.first_generation = histogram.to_host();
    const DeviceArray<float> edges = unit_edges(in.nb);
    first_generation_split(a, rf::cuda::gpu_find_best_split_classification_kernel,
                           static_cast<const float*>(histogram.get()), in.nb, in.C,
                           static_cast<const float*>(edges.get()));
    auto h = search_record(in);
    rf::cuda::histogram_find_split_classification(h.get(), d.samples.get(), count, in.feature,
                                                  d.labels.get(), d.weights_or_null, in.C,
                                                  &a.best, &a.split, nullptr);
    a.searched = host_copy(h->class_hist);
    return a;
}

Answers regression_answers(const HistogramInput& in) {
    const DeviceInput d(in);
    const int32_t count = static_cast<int32_t>(in.samples.size());
    DeviceArray<float> sums(3 * static_cast<size_t>(in.nb));
    float* s = sums.get();
    rf::launch_build_regression_histogram(d.codes.get(), d.y.get(), d.weights_or_null,
                                          d.samples.get(), count, in.feature, in.p, in.nb, s,
                                          s + in.nb, s + 2 * in.nb, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    Answers a;
    a.first_generation = sums.to_host();
    const DeviceArray<float> edges = unit_edges(in.nb);
    first_generation_split(a, rf::cuda::gpu_find_best_split_regression_kernel,
                           static_cast<const float*>(s), static_cast<const float*>(s + in.nb),
                           static_cast<const float*>(s + 2 * in.nb), in.nb,
                           static_cast<const float*>(edges.get()));
    auto h = search_record(in);
    rf::cuda::histogram_find_split_regression(h.get(), d.samples.get(), count, in.feature,
                                              d.y.get(), d.weights_or_null, &a.best, &a.split,
                                              nullptr);
    for (const auto* part : {&h->reg_sum, &h->reg_sum2, &h->reg_count}) {
        const std::vector<float> cells = host_copy(*part);
        a.searched.insert(a.searched.end(), cells.begin(), cells.end());
    }
    return a;
}

std::string weights_name(Weights kind) {
    return kind == Weights::None ? "no weights" : kind == Weights::Whole ? "whole weights"
                                                                          : "fractional weights";
}

// Whole-number sums come out exact; others match the double sum to float
// rounding of the cell's summed magnitude.
void expect_matches_reference(const std::vector<float>& got, const Reference& ref, bool exact,
                              const char* unit) {
    ASSERT_EQ(got.size(), ref.sum.size()) << unit;
    for (size_t k = 0; k < got.size(); ++k) {
        if (exact) {
            EXPECT_EQ(got[k], static_cast<float>(ref.sum[k])) << unit << " cell " << k;
        } else {
            EXPECT_NEAR(got[k], ref.sum[k], 1e-6 * ref.magnitude[k] + 1e-30)
                << unit << " cell " << k;
        }
    }
}

TEST_F(HistogramBinningTest, HistogramsAreTheSameInEveryThreadOrder) {
    struct Case {
        const char* name;
        Answers (*answers)(const HistogramInput&);
        Reference (*reference)(const HistogramInput&);
        bool whole_sums;  // with whole weights every cell is a whole number
    };
    for (const Case& k : {Case{"class", class_answers, class_reference, true},
                          Case{"regression", regression_answers, regression_reference, false}}) {
        for (const Weights kind : {Weights::None, Weights::Whole, Weights::Fractional}) {
            SCOPED_TRACE(std::string(k.name) + ", " + weights_name(kind));
            const HistogramInput in = histogram_input(kind);
            const Reference ref = k.reference(in);
            use_thread_order(0);
            const Answers first = k.answers(in);
            const bool exact = k.whole_sums && kind != Weights::Fractional;
            expect_matches_reference(first.first_generation, ref, exact, "first generation");
            expect_matches_reference(first.searched, ref, exact, "split search");
            EXPECT_LT(first.best, 1e20f) << "a split exists";
            // Both searches read the same sums with the same rule.
            EXPECT_EQ(first.first_best, first.best);
            EXPECT_EQ(first.first_split, first.split);
            EXPECT_GE(first.first_bin, 0);
            EXPECT_LT(first.first_bin, in.nb - 1);
            // Under a sanitizer one shuffled order: each order's launches cost
            // many times their plain time there.
            const std::vector<uint64_t> seeds =
                kavtest::kSanitizerBuild ? std::vector<uint64_t>{3}
                                         : std::vector<uint64_t>{3, 17, 101};
            for (const uint64_t seed : seeds) {
                use_thread_order(seed);
                const Answers again = k.answers(in);
                EXPECT_EQ(again.first_generation, first.first_generation) << "seed " << seed;
                EXPECT_EQ(again.searched, first.searched) << "seed " << seed;
                EXPECT_EQ(again.best, first.best) << "seed " << seed;
                EXPECT_EQ(again.split, first.split) << "seed " << seed;
                EXPECT_EQ(again.first_best, first.first_best) << "seed " << seed;
                EXPECT_EQ(again.first_bin, first.first_bin) << "seed " << seed;
            }
        }
    }
}

TEST_F(HistogramBinningTest, SumsWithoutAFiniteBoundGiveNoSplit) {
    // One infinite weight on a listed sample that lands in a cell: no sum has
    // a fixed-point form, so every cell is NaN and no boundary is chosen.
    HistogramInput in = histogram_input(Weights::Whole);
    in.weights[in.samples[1]] = std::numeric_limits<float>::infinity();
    for (const auto answers : {class_answers, regression_answers}) {
        const Answers a = answers(in);
        for (size_t k = 0; k < a.first_generation.size(); ++k) {
            EXPECT_TRUE(std::isnan(a.first_generation[k])) << "cell " << k;
            EXPECT_TRUE(std::isnan(a.searched[k])) << "cell " << k;
        }
        EXPECT_EQ(a.best, 1e20f);
        EXPECT_EQ(a.first_best, 1e20f);
    }
}

}  // namespace

namespace {

// The first-generation class histogram takes 8-byte cells in shared memory:
// 256 bins x 24 classes fill the 48 KB exactly and run; one class more is
// refused with a warning and leaves the histogram as it was.
TEST_F(HistogramBinningTest, ClassHistogramLimitIsFortyEightKilobytesOfCells) {
    for (const int32_t classes : {24, 25}) {
        SCOPED_TRACE(classes);
        const size_t cells = 256u * static_cast<size_t>(classes);
        DeviceArray<float> histogram(std::vector<float>(cells, -1.0f));
        testing::internal::CaptureStdout();
        rf::launch_build_classification_histogram(nullptr, nullptr, nullptr, nullptr, 0, 0, 1,
                                                  256, classes, histogram.get(), nullptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::vector<float> h = histogram.to_host();
        if (classes == 24) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(h, std::vector<float>(cells, 0.0f));
        } else {
            EXPECT_EQ(out, "Warning: Histogram too large for shared memory\n");
            EXPECT_EQ(h, std::vector<float>(cells, -1.0f));
        }
    }
}

}  // namespace
