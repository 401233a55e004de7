// The cuBLAS and cuSOLVER calls our GPU units make, for the stand-in device:
// host BLAS and LAPACK behind the libraries' own names and signatures (the
// toolkit headers map cublasDgemm to cublasDgemm_v2 and so on; we define what
// they map to). Device memory is host memory here, so host and device pointer
// modes read the same plain pointers, and every call runs when it is made,
// whatever the stream.
//
// Arguments are checked before BLAS/LAPACK see them: the Fortran libraries
// report a bad argument through XERBLA, which stops the process. In strict
// mode the operands are checked as a GPU would use them: arrays in device
// memory, scalars on the side the pointer mode names; a wrong one faults the
// device (cudaErrorIllegalAddress) and the call fails. Each call is a device
// operation: guarded device memory is open while it runs.
#include <cublas_v2.h>
#include <cusolverDn.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <vector>

#include "standin/runtime.hpp"

// Fortran BLAS/LAPACK. Character arguments carry a hidden length at the end
// (gfortran's convention); passing it keeps LAPACK built with newer gfortran
// from reading garbage off the stack.
extern "C" {
double dnrm2_(const int* n, const double* x, const int* incx);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b,
            const int* ldb, const double* beta, double* c, const int* ldc,
            std::size_t transa_len, std::size_t transb_len);
int idamax_(const int* n, const double* x, const int* incx);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
             double* w, double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, std::size_t jobz_len, std::size_t uplo_len);
}

struct cublasContext {
    cudaStream_t stream = nullptr;
    cublasMath_t math_mode = CUBLAS_DEFAULT_MATH;
    cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
};

struct cusolverDnContext {
    cudaStream_t stream = nullptr;
};

namespace {

// Real matrices: the conjugate transpose is the transpose.
bool blas_trans(cublasOperation_t op, char* out) {
    switch (op) {
    case CUBLAS_OP_N: *out = 'N'; return true;
    case CUBLAS_OP_T:
    case CUBLAS_OP_C: *out = 'T'; return true;
    default: return false;
    }
}

// LAPACK's minimum workspace for dsyevd; 64-bit so that a large n is refused
// instead of wrapping.
std::int64_t syevd_min_lwork(bool vectors, int n) {
    if (n <= 1) return 1;
    const std::int64_t m = n;
    return vectors ? 1 + 6 * m + 2 * m * m : 2 * m + 1;
}

int syevd_min_liwork(bool vectors, int n) { return (n <= 1 || !vectors) ? 1 : 3 + 5 * n; }

// cuSOLVER's numbering of a bad argument (handle not counted), 0 when all are
// good: the same numbers LAPACK's info would give.
int syevd_bad_argument(cusolverEigMode_t jobz, cublasFillMode_t uplo, int n, int lda) {
    if (jobz != CUSOLVER_EIG_MODE_NOVECTOR && jobz != CUSOLVER_EIG_MODE_VECTOR) return 1;
    if (uplo != CUBLAS_FILL_MODE_LOWER && uplo != CUBLAS_FILL_MODE_UPPER) return 2;
    if (n < 0) return 3;
    if (lda < std::max(1, n)) return 5;
    if (syevd_min_lwork(jobz == CUSOLVER_EIG_MODE_VECTOR, n) > INT_MAX) return 3;
    return 0;
}

// Strict mode's operand checks; true when the call may run. Null operands are
// left to the argument checks.
bool operands_on_device(std::initializer_list<const void*> arrays) {
    namespace d = kav_standin::detail;
    if (!d::current_controls().strict) return true;
    for (const void* p : arrays) {
        if (p != nullptr && !d::in_allocation(p, 0)) {
            d::raise_fault(cudaErrorIllegalAddress,
                           "device library operand points outside device memory");
            d::record(cudaErrorIllegalAddress);
            return false;
        }
    }
    return true;
}

bool scalars_where_mode_says(cublasHandle_t handle, std::initializer_list<const void*> scalars) {
    namespace d = kav_standin::detail;
    if (!d::current_controls().strict) return true;
    const bool device = handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
    for (const void* p : scalars) {
        if (p != nullptr && d::in_allocation(p, 0) != device) {
            d::raise_fault(cudaErrorIllegalAddress,
                           device ? "cuBLAS scalar in host memory under the device pointer mode"
                                  : "cuBLAS scalar in device memory under the host pointer mode");
            d::record(cudaErrorIllegalAddress);
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

// ---- cuBLAS handle ---------------------------------------------------------

cublasStatus_t CUBLASWINAPI cublasCreate(cublasHandle_t* handle) {
    if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *handle = new (std::nothrow) cublasContext();
    return *handle != nullptr ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_ALLOC_FAILED;
}

cublasStatus_t CUBLASWINAPI cublasDestroy(cublasHandle_t handle) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasSetStream(cublasHandle_t handle, cudaStream_t streamId) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    handle->stream = streamId;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasGetStream(cublasHandle_t handle, cudaStream_t* streamId) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (streamId == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *streamId = handle->stream;
    return CUBLAS_STATUS_SUCCESS;
}

// The mode is kept for callers that read it back; host arithmetic is the same
// in every mode.
cublasStatus_t CUBLASWINAPI cublasSetMathMode(cublasHandle_t handle, cublasMath_t mode) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    switch (mode & ~CUBLAS_MATH_DISALLOW_REDUCED_PRECISION_REDUCTION) {
    case CUBLAS_DEFAULT_MATH:
    case CUBLAS_TENSOR_OP_MATH:
    case CUBLAS_PEDANTIC_MATH:
    case CUBLAS_TF32_TENSOR_OP_MATH:
    case CUBLAS_FP32_EMULATED_BF16X9_MATH:
    case CUBLAS_FP64_EMULATED_FIXEDPOINT_MATH: break;
    default: return CUBLAS_STATUS_INVALID_VALUE;
    }
    handle->math_mode = mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasGetMathMode(cublasHandle_t handle, cublasMath_t* mode) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *mode = handle->math_mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasSetPointerMode(cublasHandle_t handle, cublasPointerMode_t mode) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE)
        return CUBLAS_STATUS_INVALID_VALUE;
    handle->pointer_mode = mode;
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasGetPointerMode(cublasHandle_t handle, cublasPointerMode_t* mode) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *mode = handle->pointer_mode;
    return CUBLAS_STATUS_SUCCESS;
}

// ---- cuBLAS level 1 --------------------------------------------------------
// A non-positive count or stride gives the BLAS quick answers (norm 0, index 0,
// nothing scaled); copy, dot and axpy walk negative strides from the end.

cublasStatus_t CUBLASWINAPI cublasDnrm2(cublasHandle_t handle, int n, const double* x, int incx,
                                        double* result) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x}) ||
        !scalars_where_mode_says(handle, {result}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *result = (n <= 0 || incx <= 0) ? 0.0 : dnrm2_(&n, x, &incx);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasDscal(cublasHandle_t handle, int n, const double* alpha,
                                        double* x, int incx) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x}) ||
        !scalars_where_mode_says(handle, {alpha}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (n > 0 && incx > 0) dscal_(&n, alpha, x, &incx);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasDcopy(cublasHandle_t handle, int n, const double* x, int incx,
                                        double* y, int incy) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x, y})) return CUBLAS_STATUS_EXECUTION_FAILED;
    if (n > 0) dcopy_(&n, x, &incx, y, &incy);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasDdot(cublasHandle_t handle, int n, const double* x, int incx,
                                       const double* y, int incy, double* result) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x, y}) ||
        !scalars_where_mode_says(handle, {result}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *result = n <= 0 ? 0.0 : ddot_(&n, x, &incx, y, &incy);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasDaxpy(cublasHandle_t handle, int n, const double* alpha,
                                        const double* x, int incx, double* y, int incy) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x, y}) ||
        !scalars_where_mode_says(handle, {alpha}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    if (alpha == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    if (n > 0) daxpy_(&n, alpha, x, &incx, y, &incy);
    return CUBLAS_STATUS_SUCCESS;
}

// 1-based, the first of equal magnitudes; 0 when there is nothing to search.
cublasStatus_t CUBLASWINAPI cublasIdamax(cublasHandle_t handle, int n, const double* x, int incx,
                                         int* result) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({x}) ||
        !scalars_where_mode_says(handle, {result}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    if (result == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
    *result = (n <= 0 || incx <= 0) ? 0 : idamax_(&n, x, &incx);
    return CUBLAS_STATUS_SUCCESS;
}

// ---- cuBLAS levels 2 and 3 (column-major) ----------------------------------

cublasStatus_t CUBLASWINAPI cublasDgemv(cublasHandle_t handle, cublasOperation_t trans, int m,
                                        int n, const double* alpha, const double* A, int lda,
                                        const double* x, int incx, const double* beta, double* y,
                                        int incy) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({A, x, y}) ||
        !scalars_where_mode_says(handle, {alpha, beta}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    char t;
    if (!blas_trans(trans, &t) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 ||
        incy == 0 || alpha == nullptr || beta == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    if (m > 0 && n > 0) dgemv_(&t, &m, &n, alpha, A, &lda, x, &incx, beta, y, &incy, 1);
    return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t CUBLASWINAPI cublasDgemm(cublasHandle_t handle, cublasOperation_t transa,
                                        cublasOperation_t transb, int m, int n, int k,
                                        const double* alpha, const double* A, int lda,
                                        const double* B, int ldb, const double* beta, double* C,
                                        int ldc) {
    if (handle == nullptr) return CUBLAS_STATUS_NOT_INITIALIZED;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({A, B, C}) ||
        !scalars_where_mode_says(handle, {alpha, beta}))
        return CUBLAS_STATUS_EXECUTION_FAILED;
    char ta, tb;
    if (!blas_trans(transa, &ta) || !blas_trans(transb, &tb) || m < 0 || n < 0 || k < 0 ||
        alpha == nullptr || beta == nullptr)
        return CUBLAS_STATUS_INVALID_VALUE;
    const int a_rows = ta == 'N' ? m : k;
    const int b_rows = tb == 'N' ? k : n;
    if (lda < std::max(1, a_rows) || ldb < std::max(1, b_rows) || ldc < std::max(1, m))
        return CUBLAS_STATUS_INVALID_VALUE;
    if (m > 0 && n > 0)
        dgemm_(&ta, &tb, &m, &n, &k, alpha, A, &lda, B, &ldb, beta, C, &ldc, 1, 1);
    return CUBLAS_STATUS_SUCCESS;
}

// ---- cuSOLVER dense --------------------------------------------------------

cusolverStatus_t CUSOLVERAPI cusolverDnCreate(cusolverDnHandle_t* handle) {
    if (handle == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
    *handle = new (std::nothrow) cusolverDnContext();
    return *handle != nullptr ? CUSOLVER_STATUS_SUCCESS : CUSOLVER_STATUS_ALLOC_FAILED;
}

cusolverStatus_t CUSOLVERAPI cusolverDnDestroy(cusolverDnHandle_t handle) {
    if (handle == nullptr) return CUSOLVER_STATUS_NOT_INITIALIZED;
    delete handle;
    return CUSOLVER_STATUS_SUCCESS;
}

cusolverStatus_t CUSOLVERAPI cusolverDnSetStream(cusolverDnHandle_t handle, cudaStream_t streamId) {
    if (handle == nullptr) return CUSOLVER_STATUS_NOT_INITIALIZED;
    handle->stream = streamId;
    return CUSOLVER_STATUS_SUCCESS;
}

// LAPACK's optimal workspace (its blocked tridiagonal reduction), never below
// its minimum.
cusolverStatus_t CUSOLVERAPI cusolverDnDsyevd_bufferSize(cusolverDnHandle_t handle,
                                                         cusolverEigMode_t jobz,
                                                         cublasFillMode_t uplo, int n,
                                                         const double* A, int lda,
                                                         const double* W, int* lwork) {
    (void)A;
    (void)W;
    if (handle == nullptr) return CUSOLVER_STATUS_NOT_INITIALIZED;
    if (lwork == nullptr || syevd_bad_argument(jobz, uplo, n, lda) != 0)
        return CUSOLVER_STATUS_INVALID_VALUE;
    const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
    const char jz = vectors ? 'V' : 'N';
    const char ul = uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L';
    const int query = -1;
    double best = 0.0;
    int ibest = 0, info = 0;
    dsyevd_(&jz, &ul, &n, nullptr, &lda, nullptr, &best, &query, &ibest, &query, &info, 1, 1);
    const std::int64_t least = syevd_min_lwork(vectors, n);
    const std::int64_t want = info == 0 ? std::max<std::int64_t>(least, std::int64_t(best)) : least;
    *lwork = int(std::min<std::int64_t>(want, INT_MAX));
    return CUSOLVER_STATUS_SUCCESS;
}

// The caller's workspace is LAPACK's; the integer workspace is our own. A bad
// argument is refused with INVALID_VALUE and also written to info as -i, so a
// caller that only reads info still sees the failure.
cusolverStatus_t CUSOLVERAPI cusolverDnDsyevd(cusolverDnHandle_t handle, cusolverEigMode_t jobz,
                                              cublasFillMode_t uplo, int n, double* A, int lda,
                                              double* W, double* work, int lwork, int* info) {
    if (handle == nullptr) return CUSOLVER_STATUS_NOT_INITIALIZED;
    if (info == nullptr) return CUSOLVER_STATUS_INVALID_VALUE;
    const kav_standin::detail::DeviceAccess access;
    if (!operands_on_device({A, W, work, info})) return CUSOLVER_STATUS_EXECUTION_FAILED;
    const bool vectors = jobz == CUSOLVER_EIG_MODE_VECTOR;
    int bad = syevd_bad_argument(jobz, uplo, n, lda);
    if (bad == 0 && n > 0 && A == nullptr) bad = 4;
    if (bad == 0 && n > 0 && W == nullptr) bad = 6;
    if (bad == 0 && work == nullptr) bad = 7;
    if (bad == 0 && lwork < syevd_min_lwork(vectors, n)) bad = 8;
    if (bad != 0) {
        *info = -bad;
        return CUSOLVER_STATUS_INVALID_VALUE;
    }
    std::vector<int> iwork;
    try {
        iwork.resize(std::size_t(syevd_min_liwork(vectors, n)));
    } catch (const std::bad_alloc&) {
        return CUSOLVER_STATUS_ALLOC_FAILED;
    }
    const char jz = vectors ? 'V' : 'N';
    const char ul = uplo == CUBLAS_FILL_MODE_UPPER ? 'U' : 'L';
    const int liwork = int(iwork.size());
    dsyevd_(&jz, &ul, &n, A, &lda, W, work, &lwork, iwork.data(), &liwork, info, 1, 1);
    return CUSOLVER_STATUS_SUCCESS;
}

}  // extern "C"
