// The presort, the bins and the last in-bag order built over all features at
// once (blocked, on several threads) against plain per-feature references.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "binning.hpp"
#include "category_rule.hpp"
#include "bootstrap.hpp"
#include "bit_checks.hpp"

namespace {

using bitcheck::kInf;
using bitcheck::kNaN;

// x is stored row by row: the value of sample i in feature f is x[i * m + f]. cat has one entry
// per feature, and the references below treat a feature as categorical only when its entry is
// above 2.
struct Matrix {
    int32_t n = 0, m = 0;
    std::vector<float> x;
    std::vector<int32_t> cat;
};

// Columns that stress the order and the edges: continuous, few values (ties),
// NaN, -0 beside 0, infinities, large values closer than the edge nudge, a
// constant, an all-NaN and two categorical columns; repeated across the
// width so that the features span many blocks.
Matrix tricky_matrix(int32_t n, int32_t m) {
    Matrix d;
    d.n = n;
    d.m = m;
    d.x.resize(static_cast<size_t>(n) * m);
    d.cat.assign(static_cast<size_t>(m), 1);
    // The fixed seed gives both tests the same matrix for the same size.
    std::mt19937 g(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int32_t f = 0; f < m; ++f) {
        // With 250 features each of the ten kinds occurs 25 times, spread evenly over the width.
        const int kind = f % 10;
        if (kind == 8 || kind == 9) d.cat[f] = kind == 8 ? 4 : 7;
        for (int32_t i = 0; i < n; ++i) {
            float v = u(g);
            switch (kind) {
            case 1: v = std::floor(v * 3.0f); break;
            case 2: v = (g() % 7 == 0) ? kNaN : v; break;
            case 3: v = (g() % 3 == 0) ? -0.0f : ((g() % 2) ? 0.0f : v); break;
            case 4: v = (g() % 5 == 0) ? -kInf : ((g() % 5 == 0) ? kInf : v); break;
            // Floats near 1e9 are 64 apart, so neighbouring values here differ by the smallest
            // possible step, and adding the 1e-7 edge nudge leaves them unchanged.
            case 5: v = 1.0e9f + static_cast<float>(g() % 400) * 64.0f; break;
            // Feature 6 is the constant and feature 16 the all-NaN column, alternating from there
            // on.
            case 6: v = (f % 20 == 6) ? 2.5f : kNaN; break;
            case 7: v = (g() % 2) ? 1.0f : -3.0f; break;
            case 8: v = static_cast<float>(g() % 5) - 0.5f; break;
            case 9: v = (g() % 9 == 0) ? kNaN : static_cast<float>(g() % 7); break;
            default: break;
            }
            d.x[static_cast<size_t>(i) * m + f] = v;
        }
    }
    return d;
}

// Numbers come first in ascending order, then NaN, and equal values go by sample number, with -0
// and 0 counting as equal. A plain < on the values would not be a valid ordering for std::sort
// once NaN occurs. As no two pairs are equivalent, there is exactly one right order, and the
// tables can be compared entry by entry.
bool value_index_less(const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
    const bool a_nan = std::isnan(a.first);
    const bool b_nan = std::isnan(b.first);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.first != b.first) return a.first < b.first;
    return a.second < b.second;
}

// Per feature, as the rules read: the sorted (value, sample) pairs and the
// tie runs; categorical columns keep each sample's category code.
void reference_presort(const Matrix& d, std::vector<int32_t>& index, std::vector<int32_t>& ties) {
    const size_t m = static_cast<size_t>(d.m);
    index.assign(d.x.size(), 0);
    ties.assign(d.x.size(), 0);
    for (int32_t f = 0; f < d.m; ++f) {
        // A categorical column is not sorted: entry r is the category of sample r, not a sample
        // number, and its tie flags stay 0.
        if (d.cat[f] > 2) {
            for (int32_t r = 0; r < d.n; ++r)
                index[r * m + f] = rf::category_of(d.x[r * m + f]);
            continue;
        }
        std::vector<std::pair<float, int32_t>> p;
        for (int32_t i = 0; i < d.n; ++i) p.push_back({d.x[i * m + f], i});
        std::sort(p.begin(), p.end(), value_index_less);
        for (int32_t r = 0; r < d.n; ++r) index[r * m + f] = p[r].second;
        for (int32_t r = 0; r + 1 < d.n; ++r) {
            // Both neighbours are flagged, so three equal values at ranks 4, 5 and 6 set all three
            // flags. Two NaNs, or two infinities of the same sign, have a NaN difference; the
            // comparison is then false and they are not marked as ties.
            if (std::fabs(p[r].first - p[r + 1].first) < 1e-6) {
                ties[r * m + f] = 1;
                ties[(r + 1) * m + f] = 1;
            }
        }
    }
}

// Edges from the sorted column, codes by bin_code cell by cell.
void expect_reference_bins(const Matrix& d, const rf::BinnedData& b, int32_t J) {
    const size_t m = static_cast<size_t>(d.m);
    for (int32_t f = 0; f < d.m; ++f) {
        SCOPED_TRACE(f);
        const rf::FeatureBins& fb = b.features[f];
        if (d.cat[f] > 2) {
            EXPECT_TRUE(fb.categorical);
            EXPECT_EQ(fb.n_bins, d.cat[f]);
        } else {
            std::vector<float> col;
            for (int32_t i = 0; i < d.n; ++i)
                if (!std::isnan(d.x[i * m + f])) col.push_back(d.x[i * m + f]);
            std::sort(col.begin(), col.end());
            std::vector<float> distinct;
            for (float v : col)
                if (distinct.empty() || v != distinct.back()) distinct.push_back(v);
            // An all-NaN column is treated as if it held the single value 0, which gives the edges
            // -1, 0 and then 1 up to J.
            if (distinct.empty()) distinct.push_back(0.0f);
            const int64_t U = static_cast<int64_t>(distinct.size());
            rf::FeatureBins want;
            want.two_valued = U <= 2;
            want.min_value = col.empty() ? 0.0f : col.front();
            want.max_value = col.empty() ? 0.0f : col.back();
            // For the values -3 and 1 the edges are -4, -1 and then 2 for the rest. A constant 2.5
            // takes the same path and gives 1.5, 2.5 and 3.5.
            if (U <= 2) {
                want.n_bins = 2;
                want.edges[0] = distinct.front() - 1.0f;
                want.edges[1] = (distinct.back() + distinct.front()) * 0.5f;
                for (int32_t k = 2; k <= J; ++k) want.edges[k] = distinct.back() + 1.0f;
            } else {
                const int32_t nb = static_cast<int32_t>(std::min<int64_t>(J, U));
                want.n_bins = nb;
                want.edges[0] = distinct.front() - 1.0f;
                // Edges are picked at even steps through the distinct values. With 300 of them and
                // 16 bins, edge 1 is distinct[18], and edge 16 would be distinct[300], so it is
                // clipped to the last, 299. With no more values than bins, the clipping makes the
                // last two edges equal.
                for (int32_t k = 1; k <= nb; ++k)
                    want.edges[k] = distinct[std::min<int64_t>((int64_t{k} * U) / nb, U - 1)];
                // The padding copies the last edge before the nudge below can raise it. The edge
                // arrays are compared as whole blocks of bytes, so swapping these two steps would
                // change the expected result.
                for (int32_t k = nb + 1; k <= J; ++k) want.edges[k] = want.edges[nb];
                // Goes upwards because each edge is compared with a predecessor that may itself
                // just have been raised.
                for (int32_t k = 1; k <= nb; ++k)
                    if (want.edges[k - 1] >= want.edges[k]) want.edges[k] = want.edges[k - 1] + 1e-7f;
            }
            EXPECT_FALSE(fb.categorical);
            EXPECT_EQ(fb.two_valued, want.two_valued);
            EXPECT_EQ(fb.n_bins, want.n_bins);
            // Bit for bit: -0 and 0 are different edges.
            EXPECT_EQ(std::memcmp(fb.edges, want.edges, sizeof fb.edges), 0);
            EXPECT_EQ(std::memcmp(&fb.min_value, &want.min_value, sizeof(float)), 0);
            EXPECT_EQ(std::memcmp(&fb.max_value, &want.max_value, sizeof(float)), 0);
        }
        // The codes are stored twice, by sample and by feature, and both layouts must hold the
        // same code for a cell.
        for (int32_t i = 0; i < d.n; ++i) {
            const uint8_t code = rf::bin_code(fb, d.x[i * m + f]);
            ASSERT_EQ(b.bins[i * m + f], code) << "sample " << i;
            ASSERT_EQ(b.bins_by_feature[static_cast<size_t>(f) * d.n + i], code) << "sample " << i;
        }
    }
}

// The presort restricted to the in-bag samples, as the rules read.
std::vector<int32_t> reference_inbag(const Matrix& d, const std::vector<int32_t>& presort,
                                     const std::vector<int32_t>& nin) {
    const size_t m = static_cast<size_t>(d.m);
    std::vector<int32_t> out(d.x.size(), 0);
    for (int32_t f = 0; f < d.m; ++f) {
        // Counts the in-bag samples written so far, so they fill the column from the top without
        // gaps and the remainder stays 0. With nin {0, 2, 1} and presort order 2, 0, 1 the column
        // becomes 2, 1, 0; a sample drawn twice is listed once.
        size_t j = 0;
        for (int32_t r = 0; r < d.n; ++r) {
            const int32_t v = presort[r * m + f];
            if (v < 0 || v >= d.n) continue;
            // Category codes are copied at their own row whether or not that sample is in the bag.
            if (d.cat[f] > 2) {
                out[r * m + f] = v;
            } else if (nin[v] > 0) {
                out[j++ * m + f] = v;
            }
        }
    }
    return out;
}

struct Tables {
    std::vector<int32_t> index, ties;
    rf::BinnedData bins;
};

Tables build(const Matrix& d, int threads, int32_t J) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Tables t;
    // No tie flag or sample number is -7, so an entry the builder leaves unwritten there fails the
    // comparison.
    t.index.assign(d.x.size(), -7);
    t.ties.assign(d.x.size(), -7);
    t.bins = rf::build_binned_data(d.x.data(), d.n, d.m, d.cat, J);
    rf::build_feature_tables(d.x.data(), d.n, d.m, d.cat, J, t.index.data(), t.ties.data(),
                             nullptr);
    omp_set_num_threads(before);
    return t;
}

TEST(FeatureTables, PresortAndBinsMatchTheReferenceAtAnyThreadCount) {
    // 300 x 250 cells: enough for the parallel path and the radix sort.
    const Matrix d = tricky_matrix(300, 250);
    std::vector<int32_t> index, ties;
    reference_presort(d, index, ties);
    // 300 rows can give more distinct values than 256 bins, so continuous columns have to merge
    // values at either setting.
    for (int32_t J : {256, 16}) {
        SCOPED_TRACE(J);
        const Tables one = build(d, 1, J);
        EXPECT_EQ(one.index, index);
        EXPECT_EQ(one.ties, ties);
        expect_reference_bins(d, one.bins, J);
        const Tables four = build(d, 4, J);
        EXPECT_EQ(four.index, index);
        EXPECT_EQ(four.ties, ties);
        // The one-thread codes were just checked against the reference, so equality with them
        // carries that result over to four threads.
        EXPECT_EQ(four.bins.bins, one.bins.bins);
    }
}

TEST(FeatureTables, InbagOrderFromBinsEqualsThePresortRestricted) {
    const Matrix d = tricky_matrix(300, 250);
    std::vector<int32_t> index, ties;
    reference_presort(d, index, ties);
    const rf::BinnedData bins = rf::build_binned_data(d.x.data(), d.n, d.m, d.cat, 256);
    std::mt19937 g(3);
    std::vector<int32_t> nin(static_cast<size_t>(d.n));
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        // trial 2: nothing in bag
        for (int32_t& v : nin) v = trial == 2 ? 0 : static_cast<int32_t>(g() % 3);
        // When nothing is in the bag, the expected numeric columns are all 0 but the categorical
        // ones still hold their codes.
        const std::vector<int32_t> want = reference_inbag(d, index, nin);
        for (int threads : {1, 4}) {
            const int before = omp_get_max_threads();
            omp_set_num_threads(threads);
            std::vector<int32_t> from_presort(d.x.size(), -7), from_bins(d.x.size(), -7);
            rf::build_sorted_inbag_index(index.data(), nin.data(), d.cat.data(), d.n, d.m,
                                         from_presort.data());
            // Takes the raw values and the bins instead of the presort, and must still give the
            // same order inside a bin, where several different values can share one code.
            rf::build_sorted_inbag_index_from_bins(d.x.data(), bins, nin.data(), d.cat.data(),
                                                   d.n, d.m, from_bins.data());
            // Restored before the checks, so the thread setting does not leak into later trials or
            // tests.
            omp_set_num_threads(before);
            EXPECT_EQ(from_presort, want) << threads << " threads";
            EXPECT_EQ(from_bins, want) << threads << " threads";
        }
    }
}

}  // namespace
