// Histogram binning of features and the host CSR record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "binning.hpp"
#include "sparse_matrix.hpp"
#include "bit_checks.hpp"

namespace {

using bitcheck::kNaN;

// Bins of a single column.
rf::BinnedData bin_column(const std::vector<float>& values, int32_t n_bins,
                          std::vector<int32_t> cat = {}) {
    // One feature, so the values are the whole matrix. With the default empty cat no category
    // count is given, and the column is expected to be numeric.
    return rf::build_binned_data(values.data(), static_cast<int32_t>(values.size()), 1, cat,
                                 n_bins);
}

// Widens the 8-bit codes to int, so that a failed comparison prints numbers instead of characters.
std::vector<int> codes_of(const rf::BinnedData& b) { return {b.bins.begin(), b.bins.end()}; }

TEST(Binning, ConstantFeatureIsTwoValuedWithCodeZero) {
    const rf::BinnedData b = bin_column({4.0f, 4.0f, 4.0f}, 256);
    const rf::FeatureBins& fb = b.features[0];
    EXPECT_TRUE(b.ready);
    EXPECT_TRUE(fb.two_valued);
    EXPECT_FALSE(fb.categorical);
    EXPECT_EQ(fb.n_bins, 2);
    // A constant has no second value to take a midpoint with, so the edges are the value minus 1,
    // the value, and the value plus 1. The slots past n_bins repeat the last edge, up to index
    // 256.
    EXPECT_FLOAT_EQ(fb.edges[0], 3.0f);
    EXPECT_FLOAT_EQ(fb.edges[1], 4.0f);
    EXPECT_FLOAT_EQ(fb.edges[2], 5.0f);
    EXPECT_FLOAT_EQ(fb.edges[256], 5.0f);
    // The value equals the middle edge and still gets code 0: in a two-valued feature a value on
    // the edge stays left, whereas with more bins it belongs to the bin that starts there.
    EXPECT_EQ(codes_of(b), (std::vector<int>{0, 0, 0}));
}

TEST(Binning, TwoDistinctValuesSplitAtTheirMidpoint) {
    const rf::BinnedData b = bin_column({1.0f, 3.0f, 1.0f, 3.0f}, 256);
    EXPECT_TRUE(b.features[0].two_valued);
    EXPECT_FLOAT_EQ(b.features[0].edges[1], 2.0f);
    EXPECT_EQ(codes_of(b), (std::vector<int>{0, 1, 0, 1}));
}

// Reference edges and codes from NumPy: edges[k] = distinct[(k * 300) // 256].
TEST(Binning, ThreeHundredValuesIn256Bins) {
    std::vector<float> values;
    // Pushed in descending order, so the edges come out right only if the builder sorts the
    // values.
    for (int i = 299; i >= 0; --i) values.push_back(static_cast<float>(i));
    const rf::BinnedData b = bin_column(values, 256);
    const rf::FeatureBins& fb = b.features[0];
    EXPECT_EQ(fb.n_bins, 256);
    EXPECT_FALSE(fb.two_valued);
    EXPECT_FLOAT_EQ(fb.min_value, 0.0f);
    EXPECT_FLOAT_EQ(fb.max_value, 299.0f);
    const struct {
        int k;
        float edge;
    } edges[] = {{0, -1.0f}, {1, 1.0f}, {2, 2.0f}, {128, 150.0f}, {255, 298.0f}, {256, 299.0f}};
    // For k = 128 the index is 128 * 300 / 256 = 150, and for 255 it is 298. Edge 0 lies 1 below
    // the minimum, and edge 256, whose index would be 300, stops at the largest value.
    for (const auto& e : edges) EXPECT_FLOAT_EQ(fb.edges[e.k], e.edge) << e.k;
    const struct {
        float value;
        int code;
    } codes[] = {{0, 0},     {1, 1},     {2, 2},     {3, 3},     {100, 86},
                 {150, 128}, {151, 129}, {297, 254}, {298, 255}, {299, 255}};
    // A code is the last bin whose lower edge does not exceed the value. For 100 that is bin 86,
    // with edge 25800 / 256 = 100, as bin 87 starts at 101. The maximum 299 stays in bin 255
    // instead of opening a bin 256.
    for (const auto& c : codes) EXPECT_EQ(rf::bin_code(fb, c.value), c.code) << c.value;
    long sum = 0;
    for (uint8_t code : b.bins) sum += code;
    // The sum covers the whole column, including the values the table above does not list.
    EXPECT_EQ(sum, 38376);
}

TEST(Binning, MoreThan256BinsBehavesAs256) {
    std::vector<float> values;
    for (int i = 0; i < 300; ++i) values.push_back(static_cast<float>(i) * 0.5f);
    const rf::BinnedData a = bin_column(values, 1000);
    const rf::BinnedData b = bin_column(values, 256);
    // Codes are stored in 8 bits, which leaves room for 256 bins at most, so a request for 1000 is
    // cut to that.
    EXPECT_EQ(a.features[0].n_bins, 256);
    for (int k = 0; k <= 256; ++k) EXPECT_EQ(a.features[0].edges[k], b.features[0].edges[k]);
    EXPECT_EQ(a.bins, b.bins);
}

TEST(Binning, FewDistinctValuesAndRepeatedEdges) {
    // 3 distinct values with 256 bins: nb = 3, the last edge repeats the
    // largest value and is nudged by 1e-7 (lost in float at this magnitude).
    const rf::BinnedData b = bin_column({1.0f, 2.0f, 3.0f, 2.0f}, 256);
    const rf::FeatureBins& fb = b.features[0];
    EXPECT_EQ(fb.n_bins, 3);
    EXPECT_FLOAT_EQ(fb.edges[0], 0.0f);
    EXPECT_FLOAT_EQ(fb.edges[1], 2.0f);
    EXPECT_FLOAT_EQ(fb.edges[2], 3.0f);
    EXPECT_FLOAT_EQ(fb.edges[3], 3.0f);
    EXPECT_FLOAT_EQ(fb.edges[256], 3.0f);
    // The value 3 lies on edges 2 and 3 at once and takes code 2, the last of the three bins.
    EXPECT_EQ(codes_of(b), (std::vector<int>{0, 1, 2, 1}));
}

TEST(Binning, CategoricalFeature) {
    const rf::BinnedData b = bin_column({0.0f, 1.0f, 2.5f, 4.0f, 7.0f, -3.0f, 0.4f, kNaN}, 256, {5});
    const rf::FeatureBins& fb = b.features[0];
    EXPECT_TRUE(fb.categorical);
    EXPECT_FALSE(fb.two_valued);
    EXPECT_EQ(fb.n_bins, 5);
    // A categorical feature is coded from the value itself, so its edges and its range are
    // expected to stay at zero.
    EXPECT_FLOAT_EQ(fb.edges[1], 0.0f);
    EXPECT_FLOAT_EQ(fb.min_value, 0.0f);
    EXPECT_FLOAT_EQ(fb.max_value, 0.0f);
    // The category code clamped to 0..4; NaN and a value that is no code (-3)
    // take the top bin, on the right of every split.
    EXPECT_EQ(codes_of(b), (std::vector<int>{0, 1, 3, 4, 4, 4, 0, 4}));
}

TEST(Binning, CategoryCountOfTwoIsNumeric) {
    // Two categories allow a single split, the same one a numeric two-valued feature has, so this
    // column takes the numeric path.
    const rf::BinnedData b = bin_column({0.0f, 1.0f, 1.0f}, 256, {2});
    EXPECT_FALSE(b.features[0].categorical);
    EXPECT_TRUE(b.features[0].two_valued);
}

TEST(Binning, NanValuesTakeTheTopBin) {
    struct Case {
        std::vector<float> values;
        int n_bins;
        bool two_valued;
        std::vector<int> codes;
        float min_value, max_value;
    };
    // NaN does not count as a distinct value: 1, 2, 3 and two NaNs make 3 bins, with the NaNs
    // sharing code 2 with the value 3. A column of NaNs alone still has two bins and takes code 1,
    // with its range set to 0. Infinities are ordered like ordinary values.
    const Case cases[] = {
        {{1.0f, kNaN, 2.0f, 3.0f, kNaN}, 3, false, {0, 2, 1, 2, 2}, 1.0f, 3.0f},
        {{5.0f, kNaN, 6.0f}, 2, true, {0, 1, 1}, 5.0f, 6.0f},
        {{kNaN, kNaN}, 2, true, {1, 1}, 0.0f, 0.0f},
        {{-std::numeric_limits<float>::infinity(), 0.0f, 1.0f,
          std::numeric_limits<float>::infinity()},
         4, false, {0, 1, 2, 3}, -std::numeric_limits<float>::infinity(),
         std::numeric_limits<float>::infinity()},
    };
    for (const Case& c : cases) {
        const rf::BinnedData b = bin_column(c.values, 256);
        const rf::FeatureBins& fb = b.features[0];
        EXPECT_EQ(fb.n_bins, c.n_bins);
        EXPECT_EQ(fb.two_valued, c.two_valued);
        EXPECT_EQ(codes_of(b), c.codes);
        EXPECT_EQ(fb.min_value, c.min_value);
        EXPECT_EQ(fb.max_value, c.max_value);
        // Subtracting equal infinities would give NaN, so all 257 edges are checked, those past
        // n_bins included.
        for (int k = 0; k <= 256; ++k) EXPECT_FALSE(std::isnan(fb.edges[k])) << k;
    }
}

TEST(Binning, RowMajorLayoutOverSeveralFeatures) {
    // 3 samples x 2 features.
    const std::vector<float> x = {1.0f, 10.0f, 2.0f, 10.0f, 1.0f, 20.0f};
    const rf::BinnedData b = rf::build_binned_data(x.data(), 3, 2, {1, 1}, 256);
    EXPECT_EQ(b.n_samples, 3);
    EXPECT_EQ(b.n_features, 2);
    // Codes keep the row-major order of the input: sample i, feature j is at i * 2 + j. Feature 0
    // has codes 0, 1, 0 and feature 1 has 0, 0, 1; stored by column they would read 0, 1, 0, 0, 0,
    // 1.
    EXPECT_EQ(codes_of(b), (std::vector<int>{0, 0, 1, 0, 0, 1}));
}

// --- CSR ---------------------------------------------------------------------

rf::SparseMatrixCSR make_csr(int32_t rows, int32_t cols, std::vector<float> data,
                             std::vector<int32_t> indices, std::vector<int32_t> indptr) {
    // Fills the fields as given, with no check or sorting, so that tests can build records
    // from_arrays would refuse.
    rf::SparseMatrixCSR m;
    m.n_rows = rows;
    m.n_cols = cols;
    // Taken before data is moved from, since its size is not to be relied on afterwards.
    m.nnz = static_cast<int32_t>(data.size());
    m.data = std::move(data);
    m.indices = std::move(indices);
    m.indptr = std::move(indptr);
    return m;
}

TEST(Csr, ValueLookup) {
    // Row 0: columns 2 and 5; row 1 empty; row 2: column 0.
    const rf::SparseMatrixCSR m = make_csr(3, 8, {1.5f, -2.0f, 7.0f}, {2, 5, 0}, {0, 2, 2, 3});
    ASSERT_TRUE(m.csr_is_valid());
    const struct {
        int32_t row, col;
        float value;
    } cases[] = {{0, 5, -2.0f}, {0, 2, 1.5f}, {0, 3, 0.0f}, {0, 7, 0.0f}, {0, -1, 0.0f},
                 {3, 0, 0.0f},  {-1, 0, 0.0f}, {1, 2, 0.0f}, {2, 0, 7.0f}, {0, 8, 0.0f}};
    // A column that is not stored and a row or column outside the matrix both read as 0 instead of
    // throwing. Row 1 has equal bounds in indptr, 2 and 2, so its lookup finds nothing.
    for (const auto& c : cases) EXPECT_EQ(m.csr_value_at(c.row, c.col), c.value) << c.row << "," << c.col;
}

TEST(Csr, ValidityTable) {
    struct Case {
        const char* name;
        rf::SparseMatrixCSR m;
        bool valid;
    };
    // Two rows need three indptr entries that start at 0, do not decrease and end at nnz. Most bad
    // cases break one such rule and leave the rest of the good record alone.
    const Case cases[] = {
        {"good", make_csr(2, 3, {1, 2}, {0, 2}, {0, 1, 2}), true},
        {"empty rows are fine", make_csr(2, 3, {}, {}, {0, 0, 0}), true},
        {"no rows", make_csr(0, 3, {}, {}, {0}), false},
        {"no columns", make_csr(1, 0, {}, {}, {0, 0}), false},
        {"indptr one short", make_csr(2, 3, {1, 2}, {0, 2}, {0, 2}), false},
        {"indptr not starting at 0", make_csr(2, 3, {1, 2}, {0, 2}, {1, 1, 2}), false},
        {"indptr decreasing", make_csr(2, 3, {1, 2}, {0, 2}, {0, 2, 1}), false},
        {"indptr not ending at nnz", make_csr(2, 3, {1, 2}, {0, 2}, {0, 1, 1}), false},
        {"column out of range", make_csr(2, 3, {1, 2}, {0, 3}, {0, 1, 2}), false},
        {"negative column", make_csr(2, 3, {1, 2}, {-1, 2}, {0, 1, 2}), false},
        {"indices shorter than data", make_csr(2, 3, {1, 2}, {0}, {0, 1, 2}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.m.csr_is_valid(), c.valid) << c.name;
        if (!c.valid) {
            // canonicalize changes the record it is called on and the cases are const, so it works
            // on a copy.
            rf::SparseMatrixCSR copy = c.m;
            EXPECT_THROW(copy.canonicalize(), std::runtime_error) << c.name;
        }
    }
    rf::SparseMatrixCSR wrong_nnz = make_csr(2, 3, {1, 2}, {0, 2}, {0, 1, 2});
    // Set by hand, because make_csr derives nnz from the data and cannot produce a mismatch.
    wrong_nnz.nnz = 3;
    EXPECT_FALSE(wrong_nnz.csr_is_valid());
}

TEST(Csr, UnsortedAndRepeatedColumnsAreMadeCanonical) {
    // Row 0 stored as columns 5, 2, 5 (SciPy allows both); row 1 as 1, 0.
    const rf::SparseMatrixCSR m =
        rf::SparseMatrixCSR::from_arrays(2, 6, {1.0f, 2.0f, 0.25f, 3.0f, 4.0f}, {5, 2, 5, 1, 0},
                                         {0, 3, 5});
    EXPECT_TRUE(m.csr_is_valid());
    EXPECT_TRUE(m.is_canonical());
    // The two entries of row 0 at column 5 merge into 1 + 0.25 = 1.25, so five entries become four
    // and the row bounds shift from 0, 3, 5 to 0, 2, 4.
    EXPECT_EQ(m.nnz, 4);
    EXPECT_EQ(m.indices, (std::vector<int32_t>{2, 5, 0, 1}));
    EXPECT_EQ(m.data, (std::vector<float>{2.0f, 1.25f, 4.0f, 3.0f}));
    EXPECT_EQ(m.indptr, (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(m.csr_value_at(0, 2), 2.0f);
    EXPECT_EQ(m.csr_value_at(0, 5), 1.25f);
    EXPECT_EQ(m.csr_value_at(1, 0), 4.0f);
    EXPECT_EQ(m.csr_value_at(1, 1), 3.0f);
}

TEST(Csr, FromArraysRejectsMalformedInput) {
    // Column 7 does not fit in 3 columns. from_arrays throws on such input instead of returning a
    // record that fails csr_is_valid.
    EXPECT_THROW(rf::SparseMatrixCSR::from_arrays(2, 3, {1, 2}, {0, 7}, {0, 1, 2}),
                 std::runtime_error);
    EXPECT_THROW(rf::SparseMatrixCSR::from_arrays(2, 3, {1, 2}, {0, 1}, {0, 2, 1}),
                 std::runtime_error);
    EXPECT_THROW(rf::SparseMatrixCSR::from_arrays(0, 3, {}, {}, {0}), std::runtime_error);
}

TEST(Csr, LookupOnDamagedRecordStaysInBounds) {
    // indptr points past the stored arrays: the lookup must not read beyond them.
    rf::SparseMatrixCSR m = make_csr(1, 4, {9.0f}, {3}, {0, 5});
    EXPECT_FALSE(m.csr_is_valid());
    // Row 0 claims five entries but one is stored. The search is held to that one, so column 3 is
    // still found and column 2 reads as 0.
    EXPECT_EQ(m.csr_value_at(0, 3), 9.0f);
    EXPECT_EQ(m.csr_value_at(0, 2), 0.0f);
}

}  // namespace
