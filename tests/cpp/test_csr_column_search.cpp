// CSR tree builder: the column search grows the tree of the row search, bit
// for bit, and classification trees equal the dense exact builder's.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grow_fixtures.hpp"
#include "sparse_matrix.hpp"
#include "tree_builder.hpp"
#include "bit_checks.hpp"

namespace {

struct Shape {
    const char* name;
    int32_t n, m;
    double density;      // chance a cell is stored
    double negative;     // chance a stored value is negative
    double stored_zero;  // chance a stored value is +0 or -0
    int32_t full_cols;   // leading columns stored in every row
    int32_t empty_cols;  // trailing columns with nothing stored
    int32_t levels;      // 0: continuous values; else values k / levels (ties)
    bool duplicates;     // some cells stored twice (summed when read in)
    bool nan;            // a few NaN values
};

// Raw CSR arrays of a random shape, canonicalised by from_arrays; `dense`
// receives the values the matrix reads as.
rf::SparseMatrixCSR make_matrix(const Shape& s, uint32_t seed, std::vector<float>& dense) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<float> data;
    std::vector<int32_t> idx, ptr{0};
    const int32_t stored_cols = s.m - s.empty_cols;
    for (int32_t i = 0; i < s.n; ++i) {
        // Every fifth row stores nothing beyond the full columns.
        const bool blank = i % 5 == 3;
        for (int32_t f = stored_cols - 1; f >= 0; --f) {  // descending: from_arrays sorts
            if (f >= s.full_cols && (blank || u(g) >= s.density)) continue;
            float v;
            if (u(g) < s.stored_zero) {
                v = u(g) < 0.5 ? 0.0f : -0.0f;
            } else {
                v = s.levels > 0 ? static_cast<float>(1 + static_cast<int>(u(g) * s.levels)) /
                                       static_cast<float>(s.levels)
                                 : static_cast<float>(u(g));
                if (u(g) < s.negative) v = -v;
                if (s.nan && u(g) < 0.03) v = std::numeric_limits<float>::quiet_NaN();
            }
            if (s.duplicates && u(g) < 0.1) {
                // Two parts that sum exactly to v, or cancel to a stored zero.
                const float part = u(g) < 0.3 ? -0.25f : 0.25f;
                data.push_back(part);
                idx.push_back(f);
                v = u(g) < 0.3 ? -part : v - part;
            }
            data.push_back(v);
            idx.push_back(f);
        }
        ptr.push_back(static_cast<int32_t>(data.size()));
    }
    rf::SparseMatrixCSR x = rf::SparseMatrixCSR::from_arrays(s.n, s.m, data, idx, ptr);
    dense.assign(static_cast<size_t>(s.n) * s.m, 0.0f);
    for (int32_t i = 0; i < s.n; ++i)
        for (int32_t p = x.indptr[i]; p < x.indptr[i + 1]; ++p)
            dense[static_cast<size_t>(i) * s.m + x.indices[p]] = x.data[p];
    return x;
}

using Tree = growfix::TreeArrays;

enum class Route { Rows, Columns, Dense };

Tree grow(const rf::SparseMatrixCSR& x, const std::vector<float>& dense, Route route,
          const std::vector<int32_t>& cl, int32_t nclass, int32_t mtry, uint32_t seed) {
    const int32_t n = x.n_rows;
    // A bootstrap: multiplicities, case weight 1 in bag, in-bag list ascending.
    std::mt19937 g(seed * 7 + 1);
    std::vector<int32_t> nin(static_cast<size_t>(n), 0), jinbag;
    for (int32_t k = 0; k < n; ++k) nin[g() % static_cast<uint32_t>(n)] += 1;
    std::vector<float> win(static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
        if (nin[i] == 0) continue;
        win[i] = 1.0f;
        jinbag.push_back(i);
    }
    const int32_t maxnode = 2 * n + 1, maxcat = 4;
    Tree t(maxnode, maxcat, n);
    rf::TreeGrowInput in;
    in.win = win.data();
    in.cl = cl.data();
    in.nin = nin.data();
    in.jinbag = jinbag.data();
    in.mdim = x.n_cols;
    in.nsample = n;
    in.nclass = nclass;
    in.maxnode = maxnode;
    in.minndsize = 1;
    in.mtry = mtry;
    in.ninbag = static_cast<int32_t>(jinbag.size());
    in.maxcat = maxcat;
    in.seed = seed;
    const rf::NodeArrays out = t.arrays(nclass);
    const rf::TreeSampleLeaves leaves = t.leaves();
    if (route == Route::Rows) {
        rf::build_tree_csr(x, nullptr, in, out, leaves);
    } else if (route == Route::Columns) {
        const rf::SparseColumns columns = rf::SparseColumns::from_csr(x);
        rf::build_tree_csr(x, &columns, in, out, leaves);
    } else {
        rf::build_tree(dense.data(), in, out, nullptr, leaves);
    }
    return t;
}

// Float arrays compared by their bits, so a split value of -0 against +0 shows.
using bitcheck::same_bits;

void expect_same_tree(const Tree& a, const Tree& b, const std::string& what) {
    EXPECT_EQ(a.count, b.count) << what;
    EXPECT_EQ(a.status, b.status) << what;
    EXPECT_EQ(a.bestvar, b.bestvar) << what;
    EXPECT_EQ(a.treemap, b.treemap) << what;
    EXPECT_EQ(a.nodeclass, b.nodeclass) << what;
    EXPECT_EQ(a.leaf, b.leaf) << what;
    EXPECT_TRUE(same_bits(a.split, b.split)) << what;
    EXPECT_TRUE(same_bits(a.nodepred, b.nodepred)) << what;
    EXPECT_TRUE(same_bits(a.tnodewt, b.tnodewt)) << what;
}

const Shape kShapes[] = {
    // Up to 100 members a node searches on one thread; full_columns covers
    // the parallel regression search and small nodes in full columns.
    // name            n    m   dens  neg  zero full empty lvl  dup    nan
    {"sparse",         90, 40, 0.06, 0.0, 0.0, 0, 10, 0, false, false},
    {"ties",           90, 12, 0.30, 0.0, 0.0, 0, 2, 3, false, false},
    {"stored_zeros",   90, 10, 0.40, 0.0, 0.5, 0, 0, 4, false, false},
    {"negatives",      90, 15, 0.25, 0.5, 0.1, 0, 1, 0, false, false},
    {"full_columns",  240, 8, 0.10, 0.3, 0.05, 4, 1, 6, false, false},
    {"duplicates",     90, 10, 0.30, 0.2, 0.1, 1, 0, 4, true, false},
    {"nan",            90, 9, 0.40, 0.3, 0.1, 1, 0, 0, false, true},
    {"all_empty",      30, 6, 0.00, 0.0, 0.0, 0, 6, 0, false, false},
};

std::vector<int32_t> labels(int32_t n, int32_t nclass, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<int32_t> cl(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        if (nclass == 1) {
            cl[i] = static_cast<int32_t>(g() % 4000) - 2000;  // scaled targets
        } else {
            // A label outside the classes now and then: counted nowhere.
            cl[i] = i % 23 == 5 ? nclass : static_cast<int32_t>(g() % nclass);
        }
    }
    return cl;
}

TEST(CsrColumnSearch, GrowsTheRowSearchTreeOnEveryShape) {
    // Two threads are enough for the per-thread scratch of the parallel
    // regression search, and keep the test quick on a busy machine.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    for (const Shape& s : kShapes) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::vector<float> dense;
            const rf::SparseMatrixCSR x = make_matrix(s, seed, dense);
            for (const int32_t nclass : {1, 2, 3}) {
                const std::vector<int32_t> cl = labels(s.n, nclass, seed + 11);
                for (const int32_t mtry : {1, 4, s.m}) {
                    const std::string what = std::string(s.name) + " seed " +
                                             std::to_string(seed) + " nclass " +
                                             std::to_string(nclass) + " mtry " +
                                             std::to_string(mtry);
                    const Tree rows = grow(x, dense, Route::Rows, cl, nclass, mtry, seed);
                    const Tree cols = grow(x, dense, Route::Columns, cl, nclass, mtry, seed);
                    expect_same_tree(rows, cols, what);
                    if (s.n >= 90 && mtry > 1) {
                        EXPECT_GT(cols.count, 1) << what;  // the fixture splits
                    }
                    // Unit weights: a classification tree is the dense exact one.
                    if (nclass > 1) {
                        const Tree d = grow(x, dense, Route::Dense, cl, nclass, mtry, seed);
                        expect_same_tree(d, cols, what + " dense");
                    }
                }
            }
        }
    }
    omp_set_num_threads(threads);
}

TEST(CsrColumnSearch, ColumnCopyMirrorsCanonicalRowsOnly) {
    std::vector<float> dense;
    const rf::SparseMatrixCSR x = make_matrix(kShapes[5], 4, dense);
    const rf::SparseColumns c = rf::SparseColumns::from_csr(x);
    ASSERT_TRUE(c.matches(x));
    for (int32_t j = 0; j < x.n_cols; ++j) {
        for (int32_t p = c.colptr[j]; p < c.colptr[j + 1]; ++p) {
            if (p > c.colptr[j]) EXPECT_LT(c.rows[p - 1], c.rows[p]);
            const float v = x.csr_value_at(c.rows[p], j);
            EXPECT_TRUE(std::memcmp(&v, &c.values[p], sizeof v) == 0 || std::isnan(v));
        }
    }
    // A row stored out of column order has no column copy: the builder keeps
    // the row search, whose lookups stop at the first larger column.
    rf::SparseMatrixCSR unsorted = x;
    for (int32_t r = 0; r < unsorted.n_rows; ++r) {
        if (unsorted.indptr[r + 1] - unsorted.indptr[r] > 1) {
            std::swap(unsorted.indices[unsorted.indptr[r]], unsorted.indices[unsorted.indptr[r] + 1]);
            break;
        }
    }
    const rf::SparseColumns none = rf::SparseColumns::from_csr(unsorted);
    EXPECT_EQ(none.n_cols, 0);
    EXPECT_FALSE(none.matches(unsorted));
}

}  // namespace
