// Small CPU fits with every result switched on, and a record of every array
// they leave in the forest (length, FNV-1a hash of the bytes, sum), so that
// two fits can be compared array by array and against a stored reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "random_forest.hpp"
#include "sparse_matrix.hpp"
#include "tree_work.hpp"

namespace growthrec {

struct ArrayDigest {
    uint64_t count = 0;
    uint64_t hash = 0;
    double sum = 0.0;
    bool operator==(const ArrayDigest& o) const { return count == o.count && hash == o.hash; }
};

using Record = std::map<std::string, ArrayDigest>;  // array name -> digest

template <class T>
ArrayDigest digest(const std::vector<T>& v) {
    ArrayDigest d;
    d.count = v.size();
    uint64_t h = 1469598103934665603ull;
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    for (size_t i = 0; i < v.size() * sizeof(T); ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    d.hash = h;
    for (const T& e : v) d.sum += static_cast<double>(e);
    return d;
}

template <class T>
std::vector<T> flatten(const std::vector<std::vector<T>>& vv) {
    std::vector<T> out;
    for (const auto& v : vv) {
        out.push_back(static_cast<T>(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

inline Record record_of(const rf::RandomForest& f) {
    Record r;
    r["tnodewt"] = digest(f.tnodewt_);
    r["nodepred"] = digest(f.nodepred_);
    r["xbestsplit"] = digest(f.xbestsplit_);
    r["nodestatus"] = digest(f.nodestatus_);
    r["bestvar"] = digest(f.bestvar_);
    r["treemap"] = digest(f.treemap_);
    r["catgoleft"] = digest(f.catgoleft_);
    r["nodeclass"] = digest(f.nodeclass_);
    r["tree_node_counts"] = digest(f.tree_node_counts_);
    r["oob_votes"] = digest(f.oob_votes_);
    r["oob_counts"] = digest(f.oob_counts_);
    r["oob_predictions_regression"] = digest(f.oob_predictions_regression_);
    r["oob_predictions"] = digest(f.oob_predictions_);
    r["oob_proba"] = digest(f.oob_proba_);
    r["oob_error"] = digest(std::vector<float>{f.oob_error_, f.oob_mse_});
    r["importance"] = digest(f.importance_);
    r["avimp"] = digest(f.avimp_);
    r["sqsd"] = digest(f.sqsd_);
    r["sample_importance"] = digest(f.sample_importance_);
    r["local_importance"] = digest(f.local_importance_);
    r["proximity"] = digest(f.proximity_);
    r["proximity_importance"] = digest(f.proximity_importance_);
    r["leaf_assignments"] = digest(f.leaf_assignments_);
    r["oob_trees"] = digest(flatten(f.oob_trees_));
    r["rfgap_nin"] = digest(flatten(f.rfgap_nin_));
    r["rfgap_nodextr"] = digest(flatten(f.rfgap_nodextr_));
    r["proximity_groups"] = digest(f.proximity_groups_);
    // The last tree's work arrays stay in the forest after the fit.
    r["nin"] = digest(f.nin_);
    r["win"] = digest(f.win_);
    r["jinbag"] = digest(f.jinbag_);
    r["joob"] = digest(f.joob_);
    r["jtr"] = digest(f.jtr_);
    r["nodextr"] = digest(f.nodextr_);
    r["classpop"] = digest(f.classpop_);
    r["inbag_sorted_index"] = digest(f.inbag_sorted_index_);
    return r;
}

// 120 rows x 6 features: five continuous columns (one with ties) and a
// four-valued categorical column; three classes and a noisy target.
struct Data {
    int32_t n = 120, m = 6;
    std::vector<float> x;
    std::vector<int32_t> label;
    std::vector<float> y;
};

// n rows (the first 120 are the same whatever n is).
inline Data make_data(int32_t n = 120) {
    Data d;
    d.n = n;
    std::mt19937 g(2024);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t i = 0; i < d.n; ++i) {
        float v[6];
        for (int f = 0; f < 5; ++f) v[f] = u(g);
        v[4] = std::floor(v[4] * 8.0f) / 8.0f;  // ties
        v[5] = static_cast<float>(g() % 4);      // category 0..3
        d.x.insert(d.x.end(), v, v + 6);
        const float s = v[0] + 0.5f * v[1] + (v[5] >= 2.0f ? 0.4f : 0.0f) + 0.3f * u(g);
        d.label.push_back(s < 0.7f ? 0 : (s < 1.2f ? 1 : 2));
        d.y.push_back(3.0f * v[0] - 2.0f * v[2] * v[3] + v[5] * 0.25f + 0.2f * u(g));
    }
    return d;
}

// Dense rows to CSR, dropping exact zeros.
inline rf::SparseMatrixCSR to_csr(const Data& d) {
    std::vector<float> data;
    std::vector<int32_t> indices, indptr{0};
    for (int32_t i = 0; i < d.n; ++i) {
        for (int32_t f = 0; f < d.m; ++f) {
            const float v = d.x[static_cast<size_t>(i) * d.m + f];
            if (v != 0.0f) {
                data.push_back(v);
                indices.push_back(f);
            }
        }
        indptr.push_back(static_cast<int32_t>(data.size()));
    }
    return rf::SparseMatrixCSR::from_arrays(d.n, d.m, data, indices, indptr);
}

enum class Input { Dense, Csr };

struct Case {
    std::string name;
    rf::TaskType task;
    Input input;
    bool rfgap;
    bool histogram;
    bool casewise;
};

inline std::vector<Case> cases() {
    using rf::TaskType;
    return {
        {"class_dense_hist", TaskType::CLASSIFICATION, Input::Dense, false, true, false},
        {"class_dense_exact_rfgap", TaskType::CLASSIFICATION, Input::Dense, true, false, false},
        {"class_dense_casewise", TaskType::CLASSIFICATION, Input::Dense, false, true, true},
        {"reg_dense_hist", TaskType::REGRESSION, Input::Dense, false, true, false},
        {"reg_dense_exact_rfgap", TaskType::REGRESSION, Input::Dense, true, false, false},
        {"reg_dense_exact_casewise", TaskType::REGRESSION, Input::Dense, false, false, true},
        {"unsup_dense", TaskType::UNSUPERVISED, Input::Dense, false, true, false},
        {"unsup_dense_rfgap", TaskType::UNSUPERVISED, Input::Dense, true, true, false},
        {"class_csr", TaskType::CLASSIFICATION, Input::Csr, false, false, false},
        {"reg_csr", TaskType::REGRESSION, Input::Csr, false, false, false},
        {"unsup_csr", TaskType::UNSUPERVISED, Input::Csr, false, false, false},
    };
}

// Fits one case with 20 trees and returns its record (or the failure text
// under the name "error"); adjust may change the configuration first (the
// GPU reference fits switch the device on).
inline Record fit_case(const Case& k, const Data& d,
                       const std::function<void(rf::RandomForestConfig&)>& adjust = {}) {
    rf::RandomForestConfig c;
    c.task_type = k.task;
    c.nsample = d.n;
    c.mdim = d.m;
    c.ntree = 20;
    c.nclass = k.task == rf::TaskType::CLASSIFICATION ? 3 : (k.task == rf::TaskType::REGRESSION ? 1 : 2);
    c.mtry = 2;
    c.maxnode = rf::default_maxnode(d.n, c.minndsize);
    c.iseed = 777;
    c.compute_proximity = true;
    c.use_rfgap = k.rfgap;
    c.compute_importance = true;
    c.compute_local_importance = true;
    c.compute_proximity_importance = true;
    c.compute_leaf_assignments = true;
    c.use_casewise = k.casewise;
    c.use_histogram = k.histogram;
    c.use_gpu = false;
    c.use_unsupervised = k.task == rf::TaskType::UNSUPERVISED;
    if (adjust) adjust(c);
    Record r;
    try {
        rf::RandomForest f(c);
        if (k.task != rf::TaskType::UNSUPERVISED) f.cat_[5] = 4;
        const bool dense = k.input == Input::Dense;
        switch (k.task) {
            case rf::TaskType::CLASSIFICATION:
                if (dense) f.fit_dense_classification(d.x.data(), d.label.data(), nullptr);
                else f.fit_sparse_classification(to_csr(d), d.label.data(), nullptr);
                break;
            case rf::TaskType::REGRESSION:
                if (dense) f.fit_dense_regression(d.x.data(), d.y.data(), nullptr);
                else f.fit_sparse_regression(to_csr(d), d.y.data(), nullptr);
                break;
            case rf::TaskType::UNSUPERVISED:
                if (dense) f.fit_dense_unsupervised(d.x.data());
                else f.fit_sparse_unsupervised(to_csr(d));
                break;
        }
        // A dense CPU fit leaves the last tree's in-bag order to be built on
        // request: the record holds it as built then.
        if (dense && !f.config_.use_gpu) rf::build_last_inbag_index(f, f.nin_.data());
        r = record_of(f);
    } catch (const std::exception& e) {
        ArrayDigest err;
        const std::string text = e.what();
        err = digest(std::vector<char>(text.begin(), text.end()));
        r["error"] = err;
    }
    return r;
}

// One line per array: case array count hash sum.
inline std::string to_text(const std::map<std::string, Record>& all) {
    std::ostringstream out;
    out.precision(17);
    for (const auto& [name, rec] : all)
        for (const auto& [array, d] : rec)
            out << name << ' ' << array << ' ' << d.count << ' ' << std::hex << d.hash << std::dec
                << ' ' << d.sum << '\n';
    return out.str();
}

inline std::map<std::string, Record> from_text(std::istream& in) {
    std::map<std::string, Record> all;
    std::string name, array;
    ArrayDigest d;
    while (in >> name >> array >> d.count >> std::hex >> d.hash >> std::dec >> d.sum)
        all[name][array] = d;
    return all;
}

// Every case of a is in b with the same arrays, bit for bit.
inline void expect_same(const std::map<std::string, Record>& a, const std::map<std::string, Record>& b,
                 const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (const auto& [name, rec] : a) {
        const auto it = b.find(name);
        ASSERT_NE(it, b.end()) << what << ": case " << name << " missing";
        EXPECT_EQ(rec.count("error"), 0u) << what << ": case " << name << " failed";
        for (const auto& [array, d] : rec) {
            const auto jt = it->second.find(array);
            ASSERT_NE(jt, it->second.end()) << what << ": " << name << "." << array << " missing";
            EXPECT_TRUE(d == jt->second)
                << what << ": " << name << "." << array << " differs (sum " << d.sum << " vs "
                << jt->second.sum << ")";
        }
    }
}

}  // namespace growthrec
