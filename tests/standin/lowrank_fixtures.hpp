// Reference pieces for the low-rank store tests: the proximity of trees as
// the FP16 triangle producer pairs them, the best PSD rank-r error by LAPACK,
// and a small forest's trees.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <cuda_runtime.h>

#include "gpu_services.hpp"

extern "C" void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a,
                        const int* lda, double* w, double* work, const int* lwork, int* iwork,
                        const int* liwork, int* info);

namespace lowrank_fix {

// Ascending eigenvalues of a symmetric n x n matrix (vectors into `vectors`
// when given, column-major).
inline std::vector<double> eigenvalues(std::vector<double> a, int n,
                                       std::vector<double>* vectors = nullptr) {
    std::vector<double> w(static_cast<size_t>(n));
    const char jobz = vectors ? 'V' : 'N';
    const char uplo = 'U';
    int lwork = -1, liwork = -1, info = 0, iw = 0;
    double wq = 0;
    dsyevd_(&jobz, &uplo, &n, a.data(), &n, w.data(), &wq, &lwork, &iw, &liwork, &info);
    lwork = static_cast<int>(wq) + 1;
    liwork = iw + 1;
    std::vector<double> work(static_cast<size_t>(lwork));
    std::vector<int> iwork(static_cast<size_t>(liwork));
    dsyevd_(&jobz, &uplo, &n, a.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &liwork,
            &info);
    if (vectors) *vectors = a;
    return w;
}

inline double frobenius(const std::vector<double>& g) {
    double s = 0;
    for (double v : g) s += v * v;
    return std::sqrt(s);
}

// Relative Frobenius error of G's best positive semi-definite rank-r
// approximation: the r largest positive eigenvalues are kept.
inline double best_psd_error(const std::vector<double>& g, int n, int r) {
    const std::vector<double> w = eigenvalues(g, n);
    double lost = 0;
    int kept = 0;
    for (int i = n - 1; i >= 0; --i) {
        if (w[i] > 0 && kept < r) {
            ++kept;
            continue;
        }
        lost += w[i] * w[i];
    }
    return std::sqrt(lost) / frobenius(g);
}

// Host copy of a store's factor (column-major n x rank) and its rank.
struct Factors {
    std::vector<double> a;
    int32_t rank = 0;
};

inline Factors factors_of(rf::cuda::LowRankProximity& store) {
    const double* A = nullptr;
    const double* B = nullptr;
    Factors f;
    store.get_factors(&A, &B, &f.rank);
    f.a.resize(static_cast<size_t>(store.n()) * f.rank);
    if (f.rank > 0)
        cudaMemcpy(f.a.data(), A, f.a.size() * sizeof(double), cudaMemcpyDeviceToHost);
    return f;
}

// Relative Frobenius error of A A^T against G.
inline double relative_error(const Factors& f, const std::vector<double>& g, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double p = 0;
            for (int k = 0; k < f.rank; ++k) p += f.a[k * n + i] * f.a[k * n + j];
            const double d = p - g[static_cast<size_t>(i) * n + j];
            s += d * d;
        }
    }
    return std::sqrt(s) / frobenius(g);
}

// One tree as the store's producers read it.
struct Tree {
    std::vector<int32_t> nodestatus, nodextr, nin;
};

// Adds the tree's pairs to G (n x n): each OOB sample i < m with the in-bag
// samples j < m of its leaf, weight 1, both (i, j) and (j, i).
inline void add_pairs(std::vector<double>& g, const Tree& t, int m) {
    const int n = static_cast<int>(t.nin.size());
    for (int i = 0; i < m; ++i) {
        if (t.nin[i] > 0) continue;
        const int leaf = t.nodextr[i];
        if (leaf < 0 || leaf >= static_cast<int>(t.nodestatus.size()) ||
            t.nodestatus[leaf] != -1) {
            continue;
        }
        for (int j = 0; j < std::min(n, m); ++j) {
            if (t.nin[j] > 0 && t.nodextr[j] == leaf) {
                g[static_cast<size_t>(i) * m + j] += 1.0;
                g[static_cast<size_t>(j) * m + i] += 1.0;
            }
        }
    }
}

// A random tree over n samples: `leaves` terminal nodes after one root
// split node per leaf, bootstrap counts from n draws.
inline Tree random_tree(int n, int leaves, uint32_t seed) {
    std::mt19937 g(seed);
    Tree t;
    t.nodestatus.assign(static_cast<size_t>(2 * leaves - 1), 1);
    for (int k = leaves - 1; k < 2 * leaves - 1; ++k) t.nodestatus[k] = -1;
    t.nodextr.resize(static_cast<size_t>(n));
    t.nin.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
        t.nodextr[i] = leaves - 1 + static_cast<int>(g() % leaves);
        ++t.nin[g() % n];
    }
    return t;
}

// A tree over n rows that lie along a line: `leaves` stretches between
// random cut points, bootstrap counts from n draws. Such trees give G
// smooth leading eigenvectors with slowly falling positive eigenvalues, and
// a spread of negative ones from the out-of-bag/in-bag pairing.
inline Tree interval_tree(int n, int leaves, uint32_t seed) {
    std::mt19937 g(seed);
    Tree t;
    t.nodestatus.assign(static_cast<size_t>(2 * leaves - 1), 1);
    for (int k = leaves - 1; k < 2 * leaves - 1; ++k) t.nodestatus[k] = -1;
    std::vector<char> cut(static_cast<size_t>(n), 0);
    for (int c = 0; c < leaves - 1;) {
        const int at = 1 + static_cast<int>(g() % static_cast<uint32_t>(n - 1));
        if (!cut[at]) {
            cut[at] = 1;
            ++c;
        }
    }
    t.nodextr.resize(static_cast<size_t>(n));
    t.nin.assign(static_cast<size_t>(n), 0);
    int leaf = leaves - 1;
    for (int i = 0; i < n; ++i) {
        if (cut[i]) ++leaf;
        t.nodextr[i] = leaf;
        ++t.nin[g() % n];
    }
    return t;
}

}  // namespace lowrank_fix
