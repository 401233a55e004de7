// The few ways a GPU unit answers a failed CUDA call. Each unit picks one and
// keeps its own output text (the unit names printed are message text, not
// paths): units differ in what their callers can do with a failure, not in
// how a failure is detected.
//
//   clear silently        clear_cuda_error
//   return a status       cuda_succeeded, launch_succeeded, launch_error
//   print and carry on    cuda_ok, launch_ok, PrintOnCudaError
//   tell the caller       cuda_ok_or_describe (the printed line, as text)
//   pass the code on      KAV_CUDA_TRY, KAV_CUDA_TRY_PRINTED
//   throw                 throw_on_cuda_error, ThrowOnCudaError
//   print and throw       PrintAndThrowOnCudaError (the imputation's line)
#pragma once

#include <cuda_runtime.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace rf {
namespace cuda {

// Clear silently: reads, and so resets, the runtime's last error, so that a
// failure already dealt with does not surface in a later call.
inline void clear_cuda_error() { (void)cudaGetLastError(); }

// Return a status: whether err is success; a failure's error is cleared.
inline bool cuda_succeeded(cudaError_t err) {
    if (err == cudaSuccess) return true;
    clear_cuda_error();
    return false;
}

// The last launch's own error, else the completion of its stream, as a code
// (left for the caller to clear).
inline cudaError_t launch_error(cudaStream_t stream) {
    const cudaError_t err = cudaGetLastError();
    return err != cudaSuccess ? err : cudaStreamSynchronize(stream);
}

// launch_error as a status; a failure's error is cleared.
inline bool launch_succeeded(cudaStream_t stream) { return cuda_succeeded(launch_error(stream)); }

// The printing units' line: "CUDA error in UNIT:LINE: TEXT".
inline std::string cuda_error_line(cudaError_t err, const char* unit, int line) {
    return std::string("CUDA error in ") + unit + ":" + std::to_string(line) + ": " +
           cudaGetErrorString(err);
}

// Print and carry on: the unit's line on standard error when err is a
// failure; returns whether err is success.
inline bool cuda_ok(cudaError_t err, const char* unit, int line) {
    if (err == cudaSuccess) return true;
    std::fprintf(stderr, "%s\n", cuda_error_line(err, unit, line).c_str());
    return false;
}

// Tell the caller: the unit's line goes into *failure (when given) for the
// caller to report; returns whether err is success.
inline bool cuda_ok_or_describe(cudaError_t err, const char* unit, int line, std::string* failure) {
    if (err == cudaSuccess) return true;
    if (failure != nullptr) *failure = cuda_error_line(err, unit, line);
    return false;
}

// cuda_ok for the last launch's own error, then its stream's completion.
inline bool launch_ok(cudaStream_t stream, const char* unit, int line) {
    return cuda_ok(cudaGetLastError(), unit, line) &&
           cuda_ok(cudaStreamSynchronize(stream), unit, line);
}

// A printing unit's policy, named once: report(err, __LINE__). With
// clear_after the failure's error is cleared once printed.
struct PrintOnCudaError {
    const char* unit;
    bool clear_after;
    bool operator()(cudaError_t err, int line) const {
        if (err != cudaSuccess && clear_after) clear_cuda_error();
        return cuda_ok(err, unit, line);
    }
};

// Throw: std::runtime_error "WHAT: TEXT", or "WHAT (STEP): TEXT" when a step
// is named; "CUDA error: TEXT" by default. The error is cleared first, so a
// caller that catches finds the runtime clean.
[[noreturn]] inline void throw_cuda_error(cudaError_t err, const char* what = "CUDA error",
                                          const char* step = nullptr) {
    clear_cuda_error();
    std::string message(what);
    if (step != nullptr) message += std::string(" (") + step + ")";
    throw std::runtime_error(message + ": " + cudaGetErrorString(err));
}

inline void throw_on_cuda_error(cudaError_t err, const char* what = "CUDA error",
                                const char* step = nullptr) {
    if (err != cudaSuccess) throw_cuda_error(err, what, step);
}

// A throwing unit's policy, named once with the unit's text:
//   constexpr ThrowOnCudaError check{"GPU tree growing failed"};
//   check(err, "bootstrap");  // "GPU tree growing failed (bootstrap): TEXT"
struct ThrowOnCudaError {
    const char* what;
    void operator()(cudaError_t err, const char* step = nullptr) const {
        throw_on_cuda_error(err, what, step);
    }
    // The last launch's own error, then its stream's completion.
    void after_launch(cudaStream_t stream, const char* step = nullptr) const {
        (*this)(cudaGetLastError(), step);
        (*this)(cudaStreamSynchronize(stream), step);
    }
};

// Print and throw, the imputation's form: "CUDA error at UNIT:LINE - TEXT" on
// standard error (flushed, so it is seen before the exception unwinds), then
// the throw "WHAT: TEXT".
struct PrintAndThrowOnCudaError {
    const char* unit;
    const char* what;
    void operator()(cudaError_t err, int line) const {
        if (err == cudaSuccess) return;
        std::fprintf(stderr, "CUDA error at %s:%d - %s\n", unit, line, cudaGetErrorString(err));
        std::fflush(stderr);
        throw_cuda_error(err, what);
    }
};

}  // namespace cuda
}  // namespace rf

// Return a failing step's code from the enclosing function.
#define KAV_CUDA_TRY(expr)                                      \
    do {                                                        \
        const cudaError_t kav_cuda_err_ = (expr);               \
        if (kav_cuda_err_ != cudaSuccess) return kav_cuda_err_; \
    } while (0)

// The same, printing the unit's line first (the unit's name is its kUnit).
#define KAV_CUDA_TRY_PRINTED(expr)                                                      \
    do {                                                                                \
        const cudaError_t kav_cuda_err_ = (expr);                                       \
        if (!::rf::cuda::cuda_ok(kav_cuda_err_, kUnit, __LINE__)) return kav_cuda_err_; \
    } while (0)
