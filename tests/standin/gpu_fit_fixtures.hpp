// Small fits of the forest on the stand-in device and on the CPU, for the
// tests of dense GPU training.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../cpp/fit_fixtures.hpp"
#include "random_forest.hpp"

namespace gpufix {

using fitfix::Table;

// A CSV file of the test data whose last column is the integer label.
inline Table labelled_csv(const std::string& name) {
    std::ifstream in(std::string(KAV_DATA_DIR) + "/" + name);
    Table t;
    std::string line;
    // The first line is dropped as a header, so a file without one would lose its first row.
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        // The last cell is the label: a line of five cells gives m = 4 and appends four values to
        // x. Each row overwrites m, so x is a regular n by m table only if the rows have equal
        // lengths.
        t.m = static_cast<int32_t>(cells.size()) - 1;
        for (int32_t f = 0; f < t.m; ++f) t.x.push_back(std::stof(cells[f]));
        t.label.push_back(std::stoi(cells.back()));
        ++t.n;
    }
    return t;
}

struct FitOptions {
    bool gpu = true;
    int32_t ntree = 50;
    int32_t batch = 10;
    int32_t iseed = 12345;
    bool histogram = true;
    int32_t n_bins = 256;
    bool casewise = false;
    bool leaves = false;
    bool proximity = false;
    std::vector<int32_t> cat;  // categories per feature, empty: all numeric
};

// Starts from the shared CPU fixture's config and overwrites the fields below, so anything not set
// here keeps the value config_for chose.
inline rf::RandomForestConfig config_of(const Table& t, rf::TaskType task, const FitOptions& o) {
    rf::RandomForestConfig c = fitfix::config_for(t, task, o.ntree);
    c.use_gpu = o.gpu;
    c.batch_size = o.batch;
    c.iseed = o.iseed;
    c.use_histogram = o.histogram;
    c.n_bins = o.n_bins;
    c.use_casewise = o.casewise;
    c.compute_leaf_assignments = o.leaves;
    c.compute_proximity = o.proximity;
    c.use_qlora = false;
    if (!o.cat.empty()) {
        // maxcat becomes the largest entry of cat, but at least 1: {1, 4, 3} gives 4.
        int32_t top = 1;
        for (int32_t k : o.cat) top = k > top ? k : top;
        c.maxcat = top;
    }
    return c;
}

inline std::unique_ptr<rf::RandomForest> classify(const Table& t, const FitOptions& o) {
    auto f = std::make_unique<rf::RandomForest>(config_of(t, rf::TaskType::CLASSIFICATION, o));
    // The per-feature counts go on the forest itself, before the fit; the config carries only
    // their maximum.
    if (!o.cat.empty()) f->cat_ = o.cat;
    f->fit_dense_classification(t.x.data(), t.label.data(), nullptr);
    return f;
}

inline std::unique_ptr<rf::RandomForest> regress(const Table& t, const FitOptions& o) {
    auto f = std::make_unique<rf::RandomForest>(config_of(t, rf::TaskType::REGRESSION, o));
    // Targets come from t.y, which labelled_csv does not fill; a table read by it has only labels.
    f->fit_dense_regression(t.x.data(), t.y.data(), nullptr);
    return f;
}

inline std::unique_ptr<rf::RandomForest> unsupervised(const Table& t, const FitOptions& o) {
    auto f = std::make_unique<rf::RandomForest>(config_of(t, rf::TaskType::UNSUPERVISED, o));
    // Only the features are passed, so t.label and t.y may be empty as far as this call goes.
    f->fit_dense_unsupervised(t.x.data());
    return f;
}

}  // namespace gpufix
