// The stand-in's cuBLAS and cuSOLVER subset against independent references:
// a plain triple loop for gemm, the defining equations for the eigensolver.
// Device memory is host memory in the stand-in, so plain vectors serve.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include <cmath>
#include <vector>

namespace {

class Blas : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cublasCreate(&h), CUBLAS_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(cublasDestroy(h), CUBLAS_STATUS_SUCCESS); }
    cublasHandle_t h = nullptr;
};

class Solver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(cusolverDnCreate(&h), CUSOLVER_STATUS_SUCCESS); }
    void TearDown() override { EXPECT_EQ(cusolverDnDestroy(h), CUSOLVER_STATUS_SUCCESS); }
    cusolverDnHandle_t h = nullptr;
};

TEST_F(Blas, HandleKeepsItsModesAndStream) {
    cublasMath_t math;
    ASSERT_EQ(cublasGetMathMode(h, &math), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(math, CUBLAS_DEFAULT_MATH);
    ASSERT_EQ(cublasSetMathMode(h, CUBLAS_TENSOR_OP_MATH), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetMathMode(h, &math), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(math, CUBLAS_TENSOR_OP_MATH);
    EXPECT_EQ(cublasSetMathMode(h, static_cast<cublasMath_t>(5)), CUBLAS_STATUS_INVALID_VALUE);

    cublasPointerMode_t pm;
    ASSERT_EQ(cublasGetPointerMode(h, &pm), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(pm, CUBLAS_POINTER_MODE_HOST);
    ASSERT_EQ(cublasSetPointerMode(h, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasGetPointerMode(h, &pm), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(pm, CUBLAS_POINTER_MODE_DEVICE);

    cudaStream_t s = reinterpret_cast<cudaStream_t>(0x10);
    ASSERT_EQ(cublasSetStream(h, s), CUBLAS_STATUS_SUCCESS);
    cudaStream_t got = nullptr;
    ASSERT_EQ(cublasGetStream(h, &got), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(got, s);
}

TEST(BlasHandle, NullHandleIsNotInitialized) {
    double x = 1.0, r = 0.0;
    int i = 0;
    EXPECT_EQ(cublasDestroy(nullptr), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasSetMathMode(nullptr, CUBLAS_DEFAULT_MATH), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasDnrm2(nullptr, 1, &x, 1, &r), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasIdamax(nullptr, 1, &x, 1, &i), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasDgemm(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &x, &x, 1, &x, 1, &x, &r, 1),
              CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cublasCreate(nullptr), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cusolverDnDestroy(nullptr), CUSOLVER_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(cusolverDnSetStream(nullptr, nullptr), CUSOLVER_STATUS_NOT_INITIALIZED);
}

// Strided x = {3, _, -4, _, 4, _, 1}: three of the cases step over the gaps.
TEST_F(Blas, LevelOneOnAKnownVector) {
    const std::vector<double> x = {3, 9, -4, 9, 4, 9, 1};
    double r = -1.0;
    int idx = -1;

    struct NormCase {
        int n, inc;
        double want;
    };
    for (const NormCase& c : std::vector<NormCase>{{4, 2, std::sqrt(42.0)},
                                                   {2, 1, std::sqrt(90.0)},
                                                   {0, 1, 0.0},
                                                   {3, 0, 0.0},
                                                   {3, -1, 0.0}}) {
        ASSERT_EQ(cublasDnrm2(h, c.n, x.data(), c.inc, &r), CUBLAS_STATUS_SUCCESS);
        EXPECT_NEAR(r, c.want, 1e-14) << "n=" << c.n << " inc=" << c.inc;
    }

    // 1-based; ties go to the first (|-4| and |4|); nothing to search gives 0.
    struct MaxCase {
        int n, inc, want;
    };
    for (const MaxCase& c :
         std::vector<MaxCase>{{4, 2, 2}, {7, 1, 2}, {1, 1, 1}, {0, 1, 0}, {4, 0, 0}, {4, -2, 0}}) {
        ASSERT_EQ(cublasIdamax(h, c.n, x.data(), c.inc, &idx), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(idx, c.want) << "n=" << c.n << " inc=" << c.inc;
    }

    const std::vector<double> y = {1, 2, 3, 4};
    ASSERT_EQ(cublasDdot(h, 4, x.data(), 2, y.data(), 1, &r), CUBLAS_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(r, 3 - 8 + 12 + 4);
    ASSERT_EQ(cublasDdot(h, 4, x.data(), 2, y.data(), -1, &r), CUBLAS_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(r, 12 - 12 + 8 + 1);  // a negative stride walks y from its end
    ASSERT_EQ(cublasDdot(h, 0, x.data(), 2, y.data(), 1, &r), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(r, 0.0);

    std::vector<double> z(4, 0.0);
    ASSERT_EQ(cublasDcopy(h, 4, x.data(), 2, z.data(), 1), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(z, (std::vector<double>{3, -4, 4, 1}));
    const double half = 0.5, two = 2.0;
    ASSERT_EQ(cublasDscal(h, 2, &half, z.data(), 2), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(z, (std::vector<double>{1.5, -4, 2, 1}));
    ASSERT_EQ(cublasDscal(h, 2, &half, z.data(), -1), CUBLAS_STATUS_SUCCESS);  // no effect
    EXPECT_EQ(z, (std::vector<double>{1.5, -4, 2, 1}));
    ASSERT_EQ(cublasDaxpy(h, 4, &two, y.data(), 1, z.data(), 1), CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(z, (std::vector<double>{3.5, 0, 8, 9}));

    EXPECT_EQ(cublasDnrm2(h, 2, x.data(), 1, nullptr), CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(cublasDscal(h, 2, nullptr, z.data(), 1), CUBLAS_STATUS_INVALID_VALUE);
}

// Results come back through the same pointers in device pointer mode.
TEST_F(Blas, DevicePointerModeWritesThroughThePointer) {
    ASSERT_EQ(cublasSetPointerMode(h, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
    std::vector<double> x = {3, 4};
    const double scale = 2.0;
    double r = 0.0;
    ASSERT_EQ(cublasDscal(h, 2, &scale, x.data(), 1), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasDnrm2(h, 2, x.data(), 1, &r), CUBLAS_STATUS_SUCCESS);
    EXPECT_DOUBLE_EQ(r, 10.0);
}

// A is 3 x 2 in a leading dimension of 4 (the padding row holds 99).
TEST_F(Blas, GemvBothWays) {
    const std::vector<double> A = {1, 2, 3, 99, 4, 5, 6, 99};
    const double alpha = 2.0, beta = -1.0;
    std::vector<double> x = {1, -1, 2}, y = {10, 20, 30};

    ASSERT_EQ(
        cublasDgemv(h, CUBLAS_OP_N, 3, 2, &alpha, A.data(), 4, x.data(), 1, &beta, y.data(), 1),
        CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(y, (std::vector<double>{2 * (1 - 4) - 10, 2 * (2 - 5) - 20, 2 * (3 - 6) - 30}));

    std::vector<double> t = {7, 8};
    ASSERT_EQ(
        cublasDgemv(h, CUBLAS_OP_T, 3, 2, &alpha, A.data(), 4, x.data(), 1, &beta, t.data(), 1),
        CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(t, (std::vector<double>{2 * (1 - 2 + 6) - 7, 2 * (4 - 5 + 12) - 8}));

    EXPECT_EQ(
        cublasDgemv(h, CUBLAS_OP_N, 3, 2, &alpha, A.data(), 2, x.data(), 1, &beta, y.data(), 1),
        CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(
        cublasDgemv(h, CUBLAS_OP_N, 3, 2, &alpha, A.data(), 4, x.data(), 0, &beta, y.data(), 1),
        CUBLAS_STATUS_INVALID_VALUE);
    EXPECT_EQ(
        cublasDgemv(h, CUBLAS_OP_CONJG, 3, 2, &alpha, A.data(), 4, x.data(), 1, &beta, y.data(), 1),
        CUBLAS_STATUS_INVALID_VALUE);
}

double at(const std::vector<double>& M, int ld, bool trans, int i, int j) {
    return trans ? M[i * ld + j] : M[j * ld + i];
}

TEST_F(Blas, GemmMatchesATripleLoop) {
    struct Case {
        cublasOperation_t ta, tb;
        int m, n, k;
        double alpha, beta;
    };
    const std::vector<Case> cases = {
        {CUBLAS_OP_N, CUBLAS_OP_N, 3, 4, 5, 1.0, 0.0},
        {CUBLAS_OP_T, CUBLAS_OP_N, 3, 4, 5, 0.5, 2.0},
        {CUBLAS_OP_N, CUBLAS_OP_T, 4, 4, 2, 1.0, 0.0},  // the store's A * B^T
        {CUBLAS_OP_T, CUBLAS_OP_T, 2, 3, 4, -1.5, 1.0},
        {CUBLAS_OP_C, CUBLAS_OP_N, 1, 5, 3, 1.0, -0.5},
        {CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 0, 1.0, 3.0},  // empty inner dimension: C = beta * C
    };
    for (const Case& c : cases) {
        const bool ta = c.ta != CUBLAS_OP_N, tb = c.tb != CUBLAS_OP_N;
        // Leading dimensions one larger than needed, so padding must be skipped.
        const int lda = (ta ? c.k : c.m) + 1, ldb = (tb ? c.n : c.k) + 1, ldc = c.m + 1;
        std::vector<double> A(std::size_t(lda) * (ta ? c.m : c.k) + 1);
        std::vector<double> B(std::size_t(ldb) * (tb ? c.k : c.n) + 1);
        std::vector<double> C(std::size_t(ldc) * c.n);
        for (std::size_t i = 0; i < A.size(); ++i) A[i] = double((i * 7) % 11) - 5.0;
        for (std::size_t i = 0; i < B.size(); ++i) B[i] = double((i * 5) % 13) / 4.0 - 1.0;
        for (std::size_t i = 0; i < C.size(); ++i) C[i] = double(i % 3) + 0.25;

        std::vector<double> want = C;
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i) {
                double s = 0.0;
                for (int l = 0; l < c.k; ++l) s += at(A, lda, ta, i, l) * at(B, ldb, tb, l, j);
                want[j * ldc + i] = c.alpha * s + c.beta * C[j * ldc + i];
            }

        ASSERT_EQ(cublasDgemm(h, c.ta, c.tb, c.m, c.n, c.k, &c.alpha, A.data(), lda, B.data(), ldb,
                              &c.beta, C.data(), ldc),
                  CUBLAS_STATUS_SUCCESS);
        for (std::size_t i = 0; i < C.size(); ++i)
            EXPECT_NEAR(C[i], want[i], 1e-12 * (1.0 + std::fabs(want[i])))
                << "case ta=" << c.ta << " tb=" << c.tb << " m=" << c.m << " entry " << i;
    }
}

// beta = 0 must not read C: NaN there stays out of the result.
TEST_F(Blas, GemmWithZeroBetaIgnoresC) {
    const std::vector<double> A = {1, 2}, B = {3, 4};
    std::vector<double> C(4, std::nan(""));
    const double one = 1.0, zero = 0.0;
    ASSERT_EQ(cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_T, 2, 2, 1, &one, A.data(), 2, B.data(), 2,
                          &zero, C.data(), 2),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(C, (std::vector<double>{3, 6, 4, 8}));
}

TEST_F(Blas, GemmRefusesBadArgumentsAndLeavesCAlone) {
    struct Case {
        cublasOperation_t ta, tb;
        int m, n, k, lda, ldb, ldc;
    };
    const std::vector<Case> cases = {
        {CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 2, 2, 2, 2},
        {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, -1, 2, 2, 2},
        {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, 1, 2, 2},  // lda < m
        {CUBLAS_OP_T, CUBLAS_OP_N, 2, 2, 3, 2, 3, 2},  // lda < k when transposed
        {CUBLAS_OP_N, CUBLAS_OP_T, 2, 3, 2, 2, 2, 2},  // ldb < n when transposed
        {CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, 2, 2, 1},  // ldc < m
        {CUBLAS_OP_CONJG, CUBLAS_OP_N, 2, 2, 2, 2, 2, 2},
        {CUBLAS_OP_N, CUBLAS_OP_CONJG, 2, 2, 2, 2, 2, 2},
    };
    const std::vector<double> A(16, 1.0), B(16, 1.0);
    const double one = 1.0;
    for (const Case& c : cases) {
        std::vector<double> C(16, 5.0);
        EXPECT_EQ(cublasDgemm(h, c.ta, c.tb, c.m, c.n, c.k, &one, A.data(), c.lda, B.data(), c.ldb,
                              &one, C.data(), c.ldc),
                  CUBLAS_STATUS_INVALID_VALUE)
            << "m=" << c.m << " k=" << c.k << " lda=" << c.lda << " ldb=" << c.ldb;
        EXPECT_EQ(C, std::vector<double>(16, 5.0));
    }
    std::vector<double> C(4, 0.0);
    EXPECT_EQ(cublasDgemm(h, CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, nullptr, A.data(), 2, B.data(), 2,
                          &one, C.data(), 2),
              CUBLAS_STATUS_INVALID_VALUE);
}

// The second-difference matrix tridiag(-1, 2, -1) of order n has eigenvalues
// 2 - 2 cos(k pi / (n + 1)), k = 1..n, already ascending.
std::vector<double> second_difference(int n, int ld, double junk) {
    std::vector<double> M(std::size_t(ld) * n, junk);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            M[j * ld + i] = i == j ? 2.0 : (std::abs(i - j) == 1 ? -1.0 : 0.0);
    return M;
}

// Solves with only the named triangle valid (the other holds junk) and checks
// the defining equations against the full matrix.
void check_eigensystem(cusolverDnHandle_t h, const std::vector<double>& full, int n, int ld,
                       cublasFillMode_t uplo, const std::vector<double>& want_values) {
    std::vector<double> A = full;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (uplo == CUBLAS_FILL_MODE_UPPER ? i > j : i < j) A[j * ld + i] = 1e3;

    std::vector<double> W(n);
    int lwork = 0;
    ASSERT_EQ(cusolverDnDsyevd_bufferSize(h, CUSOLVER_EIG_MODE_VECTOR, uplo, n, A.data(), ld,
                                          W.data(), &lwork),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_GE(lwork, 1 + 6 * n + 2 * n * n);
    std::vector<double> work(lwork);
    int info = -99;
    ASSERT_EQ(cusolverDnDsyevd(h, CUSOLVER_EIG_MODE_VECTOR, uplo, n, A.data(), ld, W.data(),
                               work.data(), lwork, &info),
              CUSOLVER_STATUS_SUCCESS);
    ASSERT_EQ(info, 0);

    for (int k = 0; k + 1 < n; ++k) EXPECT_LE(W[k], W[k + 1]);
    if (!want_values.empty()) {
        for (int k = 0; k < n; ++k) EXPECT_NEAR(W[k], want_values[k], 1e-12) << "eigenvalue " << k;
    }

    for (int k = 0; k < n; ++k) {
        const double* v = &A[std::size_t(k) * ld];
        for (int i = 0; i < n; ++i) {
            double mv = 0.0;
            for (int j = 0; j < n; ++j) mv += full[j * ld + i] * v[j];
            EXPECT_NEAR(mv, W[k] * v[i], 1e-11) << "A v = lambda v, vector " << k << " row " << i;
        }
        for (int l = 0; l <= k; ++l) {
            double d = 0.0;
            for (int i = 0; i < n; ++i) d += v[i] * A[std::size_t(l) * ld + i];
            EXPECT_NEAR(d, l == k ? 1.0 : 0.0, 1e-12) << "v" << k << " . v" << l;
        }
    }
}

TEST_F(Solver, SyevdOnAKnownMatrixBothTriangles) {
    const int n = 6, ld = 8;
    const double pi = std::acos(-1.0);
    std::vector<double> want(n);
    for (int k = 0; k < n; ++k) want[k] = 2.0 - 2.0 * std::cos((k + 1) * pi / (n + 1));
    const std::vector<double> M = second_difference(n, ld, 0.0);
    for (cublasFillMode_t uplo : {CUBLAS_FILL_MODE_LOWER, CUBLAS_FILL_MODE_UPPER}) {
        SCOPED_TRACE(uplo == CUBLAS_FILL_MODE_UPPER ? "upper" : "lower");
        check_eigensystem(h, M, n, ld, uplo, want);
    }
}

// Large enough for LAPACK's divide and conquer rather than its small-matrix path.
TEST_F(Solver, SyevdOnADenseSymmetricMatrix) {
    const int n = 40;
    std::vector<double> M(std::size_t(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i <= j; ++i)
            M[j * n + i] = M[i * n + j] =
                std::sin(0.37 * (i + 1) * (j + 2)) + (i == j ? 0.5 * i : 0.0);
    check_eigensystem(h, M, n, n, CUBLAS_FILL_MODE_UPPER, {});
}

TEST_F(Solver, SyevdValuesOnlyAndEmptyMatrix) {
    const int n = 5;
    std::vector<double> A = second_difference(n, n, 0.0), W(n);
    int lwork = 0, info = -99;
    ASSERT_EQ(cusolverDnDsyevd_bufferSize(h, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER, n,
                                          A.data(), n, W.data(), &lwork),
              CUSOLVER_STATUS_SUCCESS);
    std::vector<double> work(lwork);
    ASSERT_EQ(cusolverDnDsyevd(h, CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_LOWER, n, A.data(),
                               n, W.data(), work.data(), lwork, &info),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(info, 0);
    EXPECT_NEAR(W[0], 2.0 - std::sqrt(3.0), 1e-12);
    EXPECT_NEAR(W[4], 2.0 + std::sqrt(3.0), 1e-12);

    ASSERT_EQ(cusolverDnDsyevd_bufferSize(h, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 0,
                                          nullptr, 1, nullptr, &lwork),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_GE(lwork, 1);
    info = -99;
    EXPECT_EQ(cusolverDnDsyevd(h, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 0, nullptr, 1,
                               nullptr, work.data(), lwork, &info),
              CUSOLVER_STATUS_SUCCESS);
    EXPECT_EQ(info, 0);
}

// A bad argument fails the call and names the argument in info, and the
// matrix is left as it was.
TEST_F(Solver, SyevdRefusesBadArguments) {
    const int n = 4;
    struct Case {
        cusolverEigMode_t jobz;
        cublasFillMode_t uplo;
        int n, lda, lwork, info;
    };
    const int enough = 1 + 6 * n + 2 * n * n;
    const std::vector<Case> cases = {
        {CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_FULL, n, n, enough, -2},
        {CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, -1, n, enough, -3},
        {CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n, n - 1, enough, -5},
        {CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n, n, enough - 1, -8},
        {CUSOLVER_EIG_MODE_NOVECTOR, CUBLAS_FILL_MODE_UPPER, n, n, 2 * n, -8},
        {CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, 1 << 16, 1 << 16, enough,
         -3},  // lwork overflows int
    };
    std::vector<double> work(enough), W(n);
    for (const Case& c : cases) {
        std::vector<double> A = second_difference(n, n, 0.0);
        int lwork = 0, info = 0;
        EXPECT_EQ(cusolverDnDsyevd(h, c.jobz, c.uplo, c.n, A.data(), c.lda, W.data(), work.data(),
                                   c.lwork, &info),
                  CUSOLVER_STATUS_INVALID_VALUE)
            << "expected info " << c.info;
        EXPECT_EQ(info, c.info);
        EXPECT_EQ(A, second_difference(n, n, 0.0));
        if (c.info != -8) {
            EXPECT_EQ(cusolverDnDsyevd_bufferSize(h, c.jobz, c.uplo, c.n, A.data(), c.lda, W.data(),
                                                  &lwork),
                      CUSOLVER_STATUS_INVALID_VALUE)
                << "expected info " << c.info;
        }
    }
    int info = 0;
    std::vector<double> A = second_difference(n, n, 0.0);
    EXPECT_EQ(cusolverDnDsyevd(nullptr, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER, n,
                               A.data(), n, W.data(), work.data(), enough, &info),
              CUSOLVER_STATUS_NOT_INITIALIZED);
}

}  // namespace
