#include "sparse_matrix.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace rf {

const char* csr_validation_error(const SparseMatrixCSR& m) {
    if (m.n_rows <= 0) return "CSR matrix must have at least one row";
    if (m.n_cols <= 0) return "CSR matrix must have at least one column";
    if (m.nnz < 0) return "CSR matrix has a negative nnz";
    if (m.indptr.size() != static_cast<size_t>(m.n_rows) + 1)
        return "CSR indptr must hold n_rows + 1 entries";
    if (m.data.size() != static_cast<size_t>(m.nnz)) return "CSR data must hold nnz entries";
    if (m.indices.size() != m.data.size()) return "CSR indices and data differ in length";
    if (m.indptr[0] != 0) return "CSR indptr must start at 0";
    for (int32_t r = 0; r < m.n_rows; ++r) {
        if (m.indptr[r + 1] < m.indptr[r]) return "CSR indptr must be non-decreasing";
    }
    if (m.indptr[static_cast<size_t>(m.n_rows)] != m.nnz) return "CSR indptr must end at nnz";
    for (int32_t c : m.indices) {
        if (c < 0 || c >= m.n_cols) return "CSR column index out of range";
    }
    return "";
}

bool SparseMatrixCSR::csr_is_valid() const { return csr_validation_error(*this)[0] == '\0'; }

float SparseMatrixCSR::csr_value_at(int32_t row, int32_t col) const {
    if (row < 0 || row >= n_rows || col < 0 || col >= n_cols) return 0.0f;
    if (indptr.size() <= static_cast<size_t>(row) + 1) return 0.0f;
    // Clamp the row's range to the stored arrays so a damaged record cannot
    // be read out of bounds.
    const int64_t stored = static_cast<int64_t>(std::min(indices.size(), data.size()));
    const int64_t begin = std::max<int64_t>(0, indptr[row]);
    const int64_t end = std::min<int64_t>(stored, indptr[static_cast<size_t>(row) + 1]);
    for (int64_t p = begin; p < end; ++p) {
        const int32_t c = indices[static_cast<size_t>(p)];
        if (c == col) return data[static_cast<size_t>(p)];
        if (c > col) return 0.0f;
    }
    return 0.0f;
}

bool SparseMatrixCSR::is_canonical() const {
    if (!csr_is_valid()) return false;
    for (int32_t r = 0; r < n_rows; ++r) {
        for (int32_t p = indptr[r] + 1; p < indptr[r + 1]; ++p) {
            if (indices[p - 1] >= indices[p]) return false;
        }
    }
    return true;
}

void SparseMatrixCSR::canonicalize() {
    const char* err = csr_validation_error(*this);
    if (err[0] != '\0') throw std::runtime_error(std::string("Invalid CSR matrix: ") + err);
    if (is_canonical()) return;

    std::vector<float> new_data;
    std::vector<int32_t> new_indices;
    std::vector<int32_t> new_indptr(static_cast<size_t>(n_rows) + 1, 0);
    new_data.reserve(data.size());
    new_indices.reserve(indices.size());
    std::vector<int32_t> order;
    for (int32_t r = 0; r < n_rows; ++r) {
        const int32_t begin = indptr[r];
        const int32_t end = indptr[r + 1];
        order.resize(static_cast<size_t>(end - begin));
        std::iota(order.begin(), order.end(), begin);
        // Stable: repeated columns are summed in their stored order.
        std::stable_sort(order.begin(), order.end(),
                         [this](int32_t a, int32_t b) { return indices[a] < indices[b]; });
        for (int32_t p : order) {
            if (new_indices.size() > static_cast<size_t>(new_indptr[r]) &&
                new_indices.back() == indices[p]) {
                new_data.back() += data[p];
            } else {
                new_indices.push_back(indices[p]);
                new_data.push_back(data[p]);
            }
        }
        new_indptr[static_cast<size_t>(r) + 1] = static_cast<int32_t>(new_indices.size());
    }
    data = std::move(new_data);
    indices = std::move(new_indices);
    indptr = std::move(new_indptr);
    nnz = static_cast<int32_t>(data.size());
}

SparseMatrixCSR SparseMatrixCSR::from_arrays(int32_t n_rows, int32_t n_cols,
                                             std::vector<float> data,
                                             std::vector<int32_t> indices,
                                             std::vector<int32_t> indptr) {
    SparseMatrixCSR m;
    m.n_rows = n_rows;
    m.n_cols = n_cols;
    if (data.size() > static_cast<size_t>(INT32_MAX)) {
        throw std::runtime_error("Invalid CSR matrix: more than 2147483647 stored values");
    }
    m.nnz = static_cast<int32_t>(data.size());
    m.data = std::move(data);
    m.indices = std::move(indices);
    m.indptr = std::move(indptr);
    m.canonicalize();
    return m;
}

SparseColumns SparseColumns::from_csr(const SparseMatrixCSR& m) {
    SparseColumns c;
    if (!m.is_canonical()) return c;
    c.n_rows = m.n_rows;
    c.n_cols = m.n_cols;
    c.colptr.assign(static_cast<size_t>(m.n_cols) + 1, 0);
    for (int32_t p = 0; p < m.nnz; ++p) ++c.colptr[static_cast<size_t>(m.indices[p]) + 1];
    for (int32_t j = 0; j < m.n_cols; ++j) c.colptr[j + 1] += c.colptr[j];
    c.rows.resize(static_cast<size_t>(m.nnz));
    c.values.resize(static_cast<size_t>(m.nnz));
    std::vector<int32_t> next(c.colptr.begin(), c.colptr.end() - 1);
    // Rows in order, so every column's rows ascend.
    for (int32_t r = 0; r < m.n_rows; ++r) {
        for (int32_t p = m.indptr[r]; p < m.indptr[r + 1]; ++p) {
            const int32_t at = next[static_cast<size_t>(m.indices[p])]++;
            c.rows[static_cast<size_t>(at)] = r;
            c.values[static_cast<size_t>(at)] = m.data[p];
        }
    }
    return c;
}

bool SparseColumns::matches(const SparseMatrixCSR& m) const {
    return n_rows == m.n_rows && n_cols == m.n_cols && n_cols > 0 &&
           colptr.size() == static_cast<size_t>(n_cols) + 1 &&
           rows.size() == static_cast<size_t>(m.nnz);
}

}  // namespace rf
