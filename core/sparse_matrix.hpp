// Host record of a sparse matrix in compressed sparse row form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace rf {

struct SparseMatrixCSR {
    std::vector<float> data;
    std::vector<int32_t> indices;
    std::vector<int32_t> indptr;
    int32_t n_rows = 0;
    int32_t n_cols = 0;
    int32_t nnz = 0;

    // Structurally sound: positive shape, n_rows + 1 offsets starting at 0,
    // non-decreasing and ending at nnz, nnz values and column indices, and
    // every column index inside 0 .. n_cols - 1.
    bool csr_is_valid() const;

    // Value at (row, col); 0 outside the matrix or for an absent entry. Scans
    // the row in stored order and stops at the first larger column, so rows
    // must be in canonical form (see canonicalize) for every entry to be found.
    float csr_value_at(int32_t row, int32_t col) const;

    // Sorts every row by column (stable) and sums repeated columns in stored
    // order, as SciPy does; nnz shrinks accordingly. Throws std::runtime_error
    // with a description when the record is not structurally valid.
    void canonicalize();

    // True when every row's columns are strictly ascending.
    bool is_canonical() const;

    // Builds a record from raw CSR arrays (as SciPy holds them), checks it and
    // puts it in canonical form. Throws std::runtime_error on malformed input.
    static SparseMatrixCSR from_arrays(int32_t n_rows, int32_t n_cols, std::vector<float> data,
                                       std::vector<int32_t> indices, std::vector<int32_t> indptr);
};

// Column-side copy of a canonical CSR matrix: per column, the rows that store
// a value (ascending) and those values. Lets a split search read a candidate
// by its stored entries rather than a lookup in every row.
struct SparseColumns {
    int32_t n_rows = 0;
    int32_t n_cols = 0;
    std::vector<int32_t> colptr;  // n_cols + 1 offsets into rows/values
    std::vector<int32_t> rows;
    std::vector<float> values;

    // Empty (n_cols 0) when `m` is not valid and canonical: a row lookup stops
    // at the first larger column, which a column copy could not mirror.
    static SparseColumns from_csr(const SparseMatrixCSR& m);

    // Built from a record of this shape and entry count.
    bool matches(const SparseMatrixCSR& m) const;
};

// csr_value_at for a record in canonical form (as every column copy's source
// is): a binary search in the row in place of the scan.
inline float csr_sorted_value_at(const SparseMatrixCSR& m, int32_t row, int32_t col) {
    if (row < 0 || row >= m.n_rows || col < 0 || col >= m.n_cols) return 0.0f;
    const int32_t* begin = m.indices.data() + m.indptr[static_cast<size_t>(row)];
    const int32_t* end = m.indices.data() + m.indptr[static_cast<size_t>(row) + 1];
    const int32_t* at = std::lower_bound(begin, end, col);
    return at != end && *at == col ? m.data[static_cast<size_t>(at - m.indices.data())] : 0.0f;
}

// Explains why a record is not valid, or returns an empty string.
const char* csr_validation_error(const SparseMatrixCSR& m);

}  // namespace rf
