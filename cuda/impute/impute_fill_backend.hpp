// The initial stage of an imputation (find the missing cells, tell
// categorical columns apart, give every missing cell its first value) on the
// device or on the CPU; both give the same results. The device keeps the
// filled matrix for the refinement, whose column forests read their rows
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda/impute/rf_impute.hpp"
#include "index_draw.hpp"

namespace rf {
namespace cuda {

// Held while a column forest fits: the fit reads its rows from the device.
class ColumnRowsLease {
public:
    virtual ~ColumnRowsLease() = default;
};

class ImputeFillBackend {
public:
    virtual ~ImputeFillBackend() = default;
    virtual bool on_device() const = 0;
    // Missing mask (one bit per cell) and missing cells per column.
    virtual void find_missing(std::vector<bool>& missing, std::vector<int32_t>& counts) = 0;
    // Categorical flag per column.
    virtual std::vector<bool> detect_categorical(int32_t max_categories) = 0;
    // The whole matrix with each missing cell set to its column's fill value.
    virtual void fill_rough(const std::vector<float>& fill_values, std::vector<float>& out) = 0;
    // The whole matrix with each missing cell set to a value drawn from its
    // column's pool (0 for an empty pool).
    virtual void fill_random(const ObservedPool& pool, uint32_t seed, std::vector<float>& out) = 0;

    // While the lease lives, a dense fit on host_rows (the observed rows of
    // column j, every column but j) reads them from the backend's matrix.
    // Null: the fit uploads its own rows.
    virtual std::unique_ptr<ColumnRowsLease> lend_column_rows(
        int32_t /*j*/, const std::vector<int32_t>& /*observed*/, const float* /*host_rows*/) {
        return nullptr;
    }
    // An iteration's column forests are about to run on the matrix as it is
    // now: a backend that keeps it on the device bins it once (n_bins a
    // column) for all of them.
    virtual void start_iteration(int32_t /*n_bins*/) {}
    // The refined values of column j's missing cells (rows ascending), so the
    // backend's matrix stays the same as the caller's.
    virtual void refine_column(int32_t /*j*/, const std::vector<float>& /*values*/) {}
};

// Over a host matrix of n x m cells that outlives the backend.
std::unique_ptr<ImputeFillBackend> make_host_fill_backend(const float* data, int32_t n,
                                                          int32_t m);

// Uploads the matrix to the device; null when no device is present. A failed
// CUDA step prints the unit's message and throws std::runtime_error.
std::unique_ptr<ImputeFillBackend> make_device_fill_backend(const float* data, int32_t n,
                                                            int32_t m);

// The pool value of a missing cell in a column with a non-empty pool, from
// the first two outputs of the cell's generator.
inline size_t random_pool_index(uint32_t first, uint32_t second, int32_t count) {
    return static_cast<size_t>(remainder_or_joined_index(first, second, count));
}

}  // namespace cuda
}  // namespace rf
