// Data sets and configurations shared by the fit and prediction tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "random_forest.hpp"

#ifndef KAV_DATA_DIR
#error "KAV_DATA_DIR must name the directory holding iris.csv"
#endif

namespace fitfix {

// Runs `fn` and returns the message of the std::exception it throws ("" if none).
inline std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct Table {
    int32_t n = 0, m = 0;
    std::vector<float> x;        // n x m, row-major
    std::vector<int32_t> label;  // classification labels
    std::vector<float> y;        // regression targets

    const float* row(int32_t i) const { return x.data() + static_cast<size_t>(i) * m; }
};

// CSR copy of a dense table; with keep_zeros every cell is stored.
inline rf::SparseMatrixCSR to_csr(const Table& t, bool keep_zeros) {
    rf::SparseMatrixCSR m;
    m.n_rows = t.n;
    m.n_cols = t.m;
    m.indptr.push_back(0);
    for (int32_t i = 0; i < t.n; ++i) {
        for (int32_t f = 0; f < t.m; ++f) {
            const float v = t.row(i)[f];
            if (v == 0.0f && !keep_zeros) continue;
            m.indices.push_back(f);
            m.data.push_back(v);
        }
        m.indptr.push_back(static_cast<int32_t>(m.data.size()));
    }
    m.nnz = static_cast<int32_t>(m.data.size());
    return m;
}

// Fisher's iris: 150 rows, 4 features, labels 0..2.
inline Table iris() {
    std::ifstream in(std::string(KAV_DATA_DIR) + "/iris.csv");
    Table t;
    t.m = 4;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream ss(line);
        std::string cell;
        for (int f = 0; f < 4; ++f) {
            std::getline(ss, cell, ',');
            t.x.push_back(std::stof(cell));
        }
        std::getline(ss, cell, ',');
        t.label.push_back(std::stoi(cell));
        ++t.n;
    }
    return t;
}

// Friedman #1: y = 10 sin(pi x0 x1) + 20 (x2 - 0.5)^2 + 10 x3 + 5 x4 + noise,
// x uniform on [0, 1)^10 (five features carry no signal).
inline Table friedman1(int32_t n, double noise, uint32_t seed) {
    std::mt19937 g(seed);
    auto uniform = [&g]() { return (g() + 0.5) / 4294967296.0; };
    const double pi = 3.14159265358979323846;
    Table t;
    t.n = n;
    t.m = 10;
    for (int32_t i = 0; i < n; ++i) {
        double v[10];
        for (double& e : v) e = uniform();
        for (double e : v) t.x.push_back(static_cast<float>(e));
        // Box-Muller normal noise.
        const double z = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * pi * uniform());
        const double y = 10.0 * std::sin(pi * v[0] * v[1]) + 20.0 * (v[2] - 0.5) * (v[2] - 0.5) +
                         10.0 * v[3] + 5.0 * v[4] + noise * z;
        t.y.push_back(static_cast<float>(y));
    }
    return t;
}

// Two Gaussian blobs far apart in every coordinate (label = blob).
inline Table two_blobs(int32_t per_blob, int32_t m, float gap, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> z(0.0f, 1.0f);
    Table t;
    t.n = 2 * per_blob;
    t.m = m;
    for (int32_t i = 0; i < t.n; ++i) {
        const int32_t blob = i < per_blob ? 0 : 1;
        for (int32_t f = 0; f < m; ++f) t.x.push_back(z(g) + (blob == 0 ? 0.0f : gap));
        t.label.push_back(blob);
    }
    return t;
}

// Rows `keep` of a table.
inline Table subset(const Table& t, const std::vector<int32_t>& keep) {
    Table s;
    s.m = t.m;
    for (int32_t i : keep) {
        s.x.insert(s.x.end(), t.row(i), t.row(i) + t.m);
        if (!t.label.empty()) s.label.push_back(t.label[i]);
        if (!t.y.empty()) s.y.push_back(t.y[i]);
        ++s.n;
    }
    return s;
}

// The configuration an estimator driver would build for this table.
// A 1-5 rating and a noise column; the class is rating >= 4.
inline Table rating_table() {
    std::mt19937 g(3);
    std::normal_distribution<float> z(0.0f, 1.0f);
    Table t;
    t.n = 400;
    t.m = 2;
    for (int32_t i = 0; i < t.n; ++i) {
        const int32_t rating = 1 + static_cast<int32_t>(g() % 5);
        t.x.insert(t.x.end(), {static_cast<float>(rating), z(g)});
        t.label.push_back(rating >= 4 ? 1 : 0);
    }
    return t;
}

inline rf::RandomForestConfig config_for(const Table& t, rf::TaskType task, int32_t ntree) {
    rf::RandomForestConfig c;
    c.task_type = task;
    c.nsample = t.n;
    c.mdim = t.m;
    c.ntree = ntree;
    c.mtry = rf::default_mtry(t.m);
    c.maxnode = rf::default_maxnode(t.n, c.minndsize);
    return c;
}

}  // namespace fitfix
