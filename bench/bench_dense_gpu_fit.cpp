// Seconds of dense GPU fits (on the stand-in device in a standin build).
//
//   bench_dense_gpu_fit [rows] [trees]
//
// Grows `trees` classification and regression trees in batches of 10 on
// `rows` rows of 10 features, histogram and exact search, and prints the
// seconds of each fit. Goal under the stand-in: 50 trees on 500 rows in a
// few seconds per fit.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "random_forest.hpp"

namespace {

double fit_seconds(int32_t n, int32_t ntree, bool regression, bool hist) {
    const int32_t m = 10;
    std::mt19937 g(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (auto& v : x) v = u(g);
    std::vector<int32_t> labels(static_cast<size_t>(n));
    std::vector<float> y(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float* r = &x[static_cast<size_t>(i) * m];
        labels[i] = (r[0] + r[1] * r[2] > 0.75f) != (u(g) < 0.1f) ? 1 : 0;
        y[i] = 10.0f * std::sin(3.14159f * r[0] * r[1]) + 10.0f * r[3] + u(g);
    }
    rf::RandomForestConfig cfg;
    cfg.task_type = regression ? rf::TaskType::REGRESSION : rf::TaskType::CLASSIFICATION;
    cfg.nsample = n;
    cfg.mdim = m;
    cfg.ntree = ntree;
    cfg.mtry = rf::default_mtry(m);
    cfg.maxnode = rf::default_maxnode(n, cfg.minndsize);
    cfg.use_histogram = hist;
    cfg.use_gpu = true;
    cfg.batch_size = 10;
    rf::RandomForest f(cfg);
    const auto start = std::chrono::steady_clock::now();
    if (regression)
        f.fit_dense_regression(x.data(), y.data(), nullptr);
    else
        f.fit_dense_classification(x.data(), labels.data(), nullptr);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!f.config_.use_gpu) std::printf("(no device: the fit ran on the CPU)\n");
    return took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 500;
    const int32_t trees = argc > 2 ? std::atoi(argv[2]) : 50;
    for (bool regression : {false, true}) {
        for (bool hist : {true, false}) {
            std::printf("%-14s %-9s %d rows, %d trees: %.2f s\n",
                        regression ? "regression" : "classification", hist ? "histogram" : "exact",
                        rows, trees, fit_seconds(rows, trees, regression, hist));
        }
    }
    return 0;
}
