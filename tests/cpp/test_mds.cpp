// CPU MDS against a hand-written classical MDS (Jacobi eigensolver).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "factor_signs.hpp"
#include "fit_fixtures.hpp"
#include "host_memory.hpp"
#include "random_forest.hpp"

namespace {

// Checks rf::compute_mds_cpu against a slow reference written here in plain double arithmetic.
// Most MDS tests build a similarity matrix, pass it to the library and to reference_mds, which
// centres the squared distances and gets its eigenpairs from jacobi, and compare the two n x 3
// row-major results. An eigenvector's sign is arbitrary, so the comparison aligns each column
// first, except where the sign convention itself is under test. The remaining tests cover column
// sign canonicalisation on small tables, error messages for refused input, and a forest that holds
// no low-rank factors.
std::vector<std::vector<double>> read_iris() {
    std::ifstream in(std::string(KAV_DATA_DIR) + "/iris.csv");
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::vector<double>> rows;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        std::vector<double> row;
        std::string cell;
        // Stops after four cells, so whatever follows them on the line never reaches std::stod,
        // which throws on text that is not a number.
        for (int c = 0; c < 4 && std::getline(ss, cell, ','); ++c) row.push_back(std::stod(cell));
        rows.push_back(row);
    }
    return rows;
}

// A finished proximity-like matrix of iris: symmetric, diagonal 1, entries in
// (0, 1], decaying with distance.
std::vector<double> iris_proximity(int& n) {
    const auto x = read_iris();
    n = static_cast<int>(x.size());
    std::vector<double> P(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double d2 = 0.0;
            for (int c = 0; c < 4; ++c) d2 += (x[i][c] - x[j][c]) * (x[i][c] - x[j][c]);
            // Two rows that differ by 1 in a single feature have d2 = 1 and similarity exp(-0.5),
            // about 0.607; equal rows give exactly 1.
            P[i * n + j] = std::exp(-d2 / 2.0);
        }
    }
    return P;
}

// Cyclic Jacobi: eigenvalues and eigenvectors (columns of V) of symmetric A.
void jacobi(std::vector<double> A, int n, std::vector<double>& w, std::vector<double>& V) {
    // V starts as the identity and collects each rotation applied to A, so its columns turn into
    // the eigenvectors while A turns diagonal. A is taken by value because the rotations overwrite
    // it.
    V.assign(static_cast<size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) V[i * n + i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int p = 0; p < n; ++p)
            for (int q = p + 1; q < n; ++q) off += A[p * n + q] * A[p * n + q];
        // The sum covers the upper triangle alone, which is enough for a symmetric matrix. The
        // limit is absolute, not relative to the size of A, and the 100-sweep cap ends the loop if
        // it is not reached.
        if (off < 1e-22) break;
        for (int p = 0; p < n; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double apq = A[p * n + q];
                // An entry that is already zero needs no rotation, and dividing by it below would
                // make theta infinite or NaN.
                if (std::fabs(apq) < 1e-300) continue;
                const double theta = (A[q * n + q] - A[p * n + p]) / (2.0 * apq);
                // Takes the root of t^2 + 2 theta t - 1 = 0 with the smaller magnitude, so |t| <=
                // 1 and the angle is at most 45 degrees. For the block [[2, 1], [1, 2]] theta is
                // 0, t is 1, c and s are both about 0.707, and the diagonal becomes 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                // Columns p and q are rotated first, then rows p and q of that result. Both halves
                // are needed: together they form R^T A R, which keeps A symmetric with the same
                // eigenvalues and zeroes A[p][q].
                for (int k = 0; k < n; ++k) {
                    const double akp = A[k * n + p];
                    const double akq = A[k * n + q];
                    A[k * n + p] = c * akp - s * akq;
                    A[k * n + q] = s * akp + c * akq;
                }
                for (int k = 0; k < n; ++k) {
                    const double apk = A[p * n + k];
                    const double aqk = A[q * n + k];
                    A[p * n + k] = c * apk - s * aqk;
                    A[q * n + k] = s * apk + c * aqk;
                }
                // V is multiplied from the right only, so column p of V stays matched with
                // diagonal entry p of A.
                for (int k = 0; k < n; ++k) {
                    const double vkp = V[k * n + p];
                    const double vkq = V[k * n + q];
                    V[k * n + p] = c * vkp - s * vkq;
                    V[k * n + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    w.resize(n);
    // The eigenvalues come out in diagonal order, not sorted; w[i] belongs to column i of V.
    for (int i = 0; i < n; ++i) w[i] = A[i * n + i];
}

// Torgerson MDS of a symmetric similarity matrix W: D = max(W) - W off the
// diagonal, B = -1/2 J D^2 J, top three eigenpairs scaled by sqrt(lambda).
std::vector<double> reference_mds(const std::vector<double>& W, int n) {
    double m = 0.0;
    for (double v : W) m = std::max(m, v);
    std::vector<double> D2(static_cast<size_t>(n) * n);
    // The diagonal is forced to 0 because W[i][i] may be smaller than the maximum, and a point
    // must have no distance to itself.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) D2[i * n + j] = i == j ? 0.0 : std::pow(m - W[i * n + j], 2);
    std::vector<double> row(n, 0.0), col(n, 0.0);
    double all = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            row[i] += D2[i * n + j] / n;
            col[j] += D2[i * n + j] / n;
            all += D2[i * n + j] / (double(n) * n);
        }
    std::vector<double> B(static_cast<size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) B[i * n + j] = -0.5 * (D2[i * n + j] - row[i] - col[j] + all);
    // Double centring makes each row and column of B sum to zero. For two points with squared
    // distance 1 the means are all 0.5, so B is 0.25 on the diagonal and -0.25 off it.
    std::vector<double> w, V;
    jacobi(B, n, w, V);
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    // Sorts indices instead of w itself, so each eigenvalue can still be paired with its column of
    // V.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return w[a] > w[b]; });
    std::vector<double> coords(static_cast<size_t>(n) * 3);
    // Needs n >= 3 and three leading eigenvalues that are not negative; std::sqrt would otherwise
    // put NaN into the axis, and a comparison with NaN fails.
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < n; ++s) coords[s * 3 + p] = std::sqrt(w[order[p]]) * V[s * n + order[p]];
    return coords;
}

// Equal up to the sign of each column.
void expect_same_up_to_sign(const std::vector<double>& got, const std::vector<double>& want,
                            int n, double tol) {
    // A failed ASSERT leaves this helper only, before the indexing below could run past a short
    // result; the calling test carries on.
    ASSERT_EQ(got.size(), static_cast<size_t>(n) * 3);
    for (int p = 0; p < 3; ++p) {
        // The sign is chosen once per column from the dot product, so a column with mixed signs
        // cannot pass by flipping single entries.
        double dot = 0.0;
        for (int s = 0; s < n; ++s) dot += got[s * 3 + p] * want[s * 3 + p];
        const double sign = dot < 0 ? -1.0 : 1.0;
        for (int s = 0; s < n; ++s) {
            EXPECT_NEAR(got[s * 3 + p], sign * want[s * 3 + p], tol) << "sample " << s << " axis " << p;
        }
    }
}

using fitfix::message_of;

TEST(CpuMds, FinishedIrisProximityMatchesClassicalMds) {
    int n = 0;
    const auto P = iris_proximity(n);
    ASSERT_EQ(n, 150);
    const auto want = reference_mds(P, n);
    // A finished matrix is used as it is, whatever the OOB counts say.
    const std::vector<int32_t> counts(n, 7);
    expect_same_up_to_sign(rf::compute_mds_cpu(P.data(), n, counts.data(), false, true), want, n, 1e-8);
    // Here the matrix is not marked finished, but there are no counts to divide by, and it is
    // already symmetric with a diagonal of 1, so the same coordinates are expected.
    expect_same_up_to_sign(rf::compute_mds_cpu(P.data(), n, nullptr, false, false), want, n, 1e-8);
}

// The solver's eigenvector signs depend on rounding; the axes returned have
// one sign: each axis's entry of largest magnitude is positive.
TEST(CpuMds, AxesFollowTheSignConvention) {
    int n = 0;
    const auto P = iris_proximity(n);
    std::vector<double> want = reference_mds(P, n);
    // Brings the reference to the convention before comparing, so the check below allows no sign
    // freedom. The strict > keeps the lowest row when magnitudes tie.
    for (int p = 0; p < 3; ++p) {
        int at = 0;
        for (int s = 1; s < n; ++s)
            if (std::fabs(want[s * 3 + p]) > std::fabs(want[at * 3 + p])) at = s;
        if (want[at * 3 + p] < 0)
            for (int s = 0; s < n; ++s) want[s * 3 + p] = -want[s * 3 + p];
    }
    const std::vector<double> got = rf::compute_mds_cpu(P.data(), n, nullptr, false, true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-8) << k;
}

TEST(FactorSigns, EachColumnsLargestEntryIsPositive) {
    struct Case {
        const char* what;
        std::vector<double> column;
        std::vector<double> want;
    };
    const std::vector<Case> cases = {
        {"largest negative: flipped", {0.5, -2.0, 1.0}, {-0.5, 2.0, -1.0}},
        {"largest positive: kept", {-0.5, 2.0, 1.0}, {-0.5, 2.0, 1.0}},
        {"a tie goes to the lowest row", {-3.0, 1.0, 3.0}, {3.0, -1.0, -3.0}},
        {"a zero column is kept", {0.0, 0.0, -0.0}, {0.0, 0.0, -0.0}},
    };
    for (const Case& k : cases) {
        // Two columns, row-major: the case and its negation, each with a
        // partner column of its row numbers that must flip with it.
        std::vector<double> m, partner;
        for (size_t r = 0; r < k.column.size(); ++r) {
            // For the column {0.5, -2, 1} the table is {0.5, -0.5, -2, 2, 1, -1}. The first column
            // must flip and the second stay, and both end as {-0.5, 2, -1}.
            m.insert(m.end(), {k.column[r], -k.column[r]});
            partner.insert(partner.end(), {double(r + 1), double(r + 1)});
        }
        rf::canonicalise_column_signs(m.data(), static_cast<int64_t>(k.column.size()), 2, 2, 1,
                                      partner.data());
        for (size_t r = 0; r < k.column.size(); ++r) {
            EXPECT_EQ(m[2 * r], k.want[r]) << k.what;
            // No expected column that was flipped equals its input in any row, so one unequal
            // entry is enough to tell a flip. 0.0 and -0.0 compare equal, which makes the zero
            // column count as kept.
            const bool flipped_first = k.want[r] != k.column[r];
            EXPECT_EQ(partner[2 * r], flipped_first ? -double(r + 1) : double(r + 1)) << k.what;
        }
        // The negated column ends the same.
        for (size_t r = 0; r < k.column.size(); ++r) EXPECT_EQ(m[2 * r + 1], k.want[r]) << k.what;
    }
}

// The proximity matrix of a forest grown on iris, after finalisation.
TEST(CpuMds, FittedIrisForestProximity) {
    const fitfix::Table iris = fitfix::iris();
    rf::RandomForestConfig c = fitfix::config_for(iris, rf::TaskType::CLASSIFICATION, 60);
    c.compute_proximity = true;
    c.compute_importance = false;
    rf::RandomForest f(c);
    f.fit_dense_classification(iris.x.data(), iris.label.data(), nullptr);
    // The reference does no normalising of its own, so the comparison holds only if the fit has
    // already finalised the matrix.
    ASSERT_TRUE(f.proximity_final_);
    const int n = iris.n;
    expect_same_up_to_sign(rf::compute_mds_cpu(f.proximity_.data(), n, f.oob_counts_.data(),
                                               false, f.proximity_final_),
                           reference_mds(f.proximity_, n), n, 1e-7);
}

// Raw OOB sums: columns divided by the OOB counts, diagonal 1 (not with
// RF-GAP), then symmetrised.
TEST(CpuMds, UnfinishedMatrixIsNormalisedFirst) {
    const int n = 12;
    std::vector<double> raw(n * n);
    std::vector<int32_t> counts(n);
    for (int j = 0; j < n; ++j) counts[j] = j % 4;  // includes 0: column left alone
    uint32_t state = 12345;  // small LCG: distinct eigenvalues, no structure
    for (double& v : raw) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so the values lie in [0, 3). The unsigned multiplication wraps
        // by definition, which makes the sequence the same on each platform.
        v = (state >> 8) * (3.0 / 16777216.0);
    }
    for (bool rfgap : {false, true}) {
        // Repeats the expected steps in their order: dividing by column counts breaks symmetry,
        // the diagonal is set after the division so that it stays 1, and averaging comes last.
        std::vector<double> W = raw;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                if (counts[j] >= 1) W[i * n + j] /= counts[j];
        if (!rfgap)
            for (int i = 0; i < n; ++i) W[i * n + i] = 1.0;
        // With j > i each pair is visited once, so both inputs of the average are still the
        // unaveraged values.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) W[i * n + j] = W[j * n + i] = (W[i * n + j] + W[j * n + i]) / 2;
        expect_same_up_to_sign(rf::compute_mds_cpu(raw.data(), n, counts.data(), rfgap, false),
                               reference_mds(W, n), n, 1e-8);
    }
}

TEST(CpuMds, ZeroMatrix) {
    const int n = 6;
    const std::vector<double> zeros(n * n, 0.0);
    // Without counts the diagonal stays 0, all distances are 0 and B is zero, so there is no
    // positive eigenvalue to scale an axis by.
    EXPECT_EQ(message_of([&] { rf::compute_mds_cpu(zeros.data(), n, nullptr, false, false); }),
              "Not enough positive eigenvalues for MDS. Proximity matrix may not be Euclidean.");
    // With OOB counts the diagonal becomes 1: D is 1 off the diagonal and
    // B = J/2 has the eigenvalue 0.5 (n-1 times), each axis's sum of squares.
    const std::vector<int32_t> counts(n, 3);
    const auto coords = rf::compute_mds_cpu(zeros.data(), n, counts.data(), false, false);
    // A repeated eigenvalue leaves the axes free to rotate within its eigenspace, so single
    // coordinates are not determined; the sum of squares of each axis is.
    for (int p = 0; p < 3; ++p) {
        double ss = 0.0;
        for (int s = 0; s < n; ++s) ss += coords[s * 3 + p] * coords[s * 3 + p];
        EXPECT_NEAR(ss, 0.5, 1e-12);
    }
}

TEST(CpuMds, RefusedInputs) {
    const double one = 1.0;
    EXPECT_EQ(message_of([&] { rf::compute_mds_cpu(&one, 1, nullptr, false, false); }),
              "MDS requires at least 2 samples");
    // Both arguments are wrong here, which pins the order of the checks: the sample count is
    // tested before the pointer.
    EXPECT_EQ(message_of([&] { rf::compute_mds_cpu(nullptr, 1, nullptr, false, false); }),
              "MDS requires at least 2 samples");
    EXPECT_EQ(message_of([&] { rf::compute_mds_cpu(nullptr, 5, nullptr, false, false); }),
              "Proximity matrix is null");
    // 200,000 samples need 2 x (32 n^2 + 76 n + 20) bytes, about 2384.2 GiB;
    // the guard refuses before the matrix is read, with a std::bad_alloc
    // (MemoryError in Python).
    std::string msg = "(no error)";
    try {
        // The pointer refers to a single double, so the call must stop before it reads the matrix.
        // n squared is 4e10, beyond 32 bits, so the size estimate has to be made in a wider type.
        rf::compute_mds_cpu(&one, 200000, nullptr, false, false);
    } catch (const rf::HostMemoryShortage& e) {
        msg = e.what();
    }
    // The match ends at "2384." because the decimals are left open; the end of the message is
    // searched for separately below.
    EXPECT_EQ(msg.rfind("CPU MDS would crash due to insufficient memory.\n  Required (with safety "
                        "margin): 2384.",
                        0),
              0u)
        << msg;
    EXPECT_NE(msg.find(" GB\n  Dataset size: 200000 samples\n\nSOLUTION: Use GPU mode"), std::string::npos);
}

TEST(LowRankQueries, NoStoreGivesEmptyAnswers) {
    rf::RandomForestConfig c;
    c.nsample = 5;
    c.compute_importance = false;
    rf::RandomForest f(c);
    // The forest is constructed but not fitted, so it has no factors to project or copy; both
    // queries must report that by their return value and not by throwing.
    EXPECT_TRUE(f.compute_mds_from_factors(3).empty());
    double* A = nullptr;
    double* B = nullptr;
    int32_t rank = -1;
    EXPECT_FALSE(f.copy_lowrank_factors(A, B, rank));
}

}  // namespace
