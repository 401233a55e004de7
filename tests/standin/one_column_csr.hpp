// One-column CSR tables the CSR grower tests share.
#pragma once

#include <cstdint>
#include <vector>

#include "core/sparse_matrix.hpp"

namespace kavtest {

// One column holding `x`, its zeros left implicit.
inline rf::SparseMatrixCSR column_csr(const std::vector<float>& x) {
    rf::SparseMatrixCSR m;
    m.n_rows = static_cast<int32_t>(x.size());
    m.n_cols = 1;
    m.indptr.push_back(0);
    for (const float v : x) {
        if (v != 0.0f) {
            m.indices.push_back(0);
            m.data.push_back(v);
        }
        m.indptr.push_back(static_cast<int32_t>(m.data.size()));
    }
    m.nnz = static_cast<int32_t>(m.data.size());
    return m;
}

// One column: class 0 below 1 (half of them implicit zeros), class 1 from 2.
inline rf::SparseMatrixCSR one_column(int32_t n) {
    std::vector<float> x(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        x[i] = i % 2 == 1 ? 2.0f + 0.1f * (i % 5) : (i % 4 == 0 ? 0.0f : 0.5f);
    return column_csr(x);
}

}  // namespace kavtest
