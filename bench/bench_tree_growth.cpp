// Cost of growing trees on the CPU as the row count doubles.
//
//   bench_tree_growth [trees] [features]
//
// Grows `trees` classification trees (importance on, the fits' defaults
// otherwise) on 10,000 and on 20,000 rows of `features` columns, exact and
// histogram search, and prints the seconds and their ratio. Growing is
// O(n log n) per tree, so the ratio should stay well below 3. Trees grow one
// after another (grow_tree); the last lines grow the same forests with
// grow_forest, several trees at once on all threads.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "random_forest.hpp"
#include "tree_work.hpp"

namespace {

double grow_seconds(int32_t n, int32_t m, int32_t ntree, bool hist, bool all_threads = false) {
    std::mt19937 g(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (auto& v : x) v = u(g);
    std::vector<int32_t> y(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float* r = &x[static_cast<size_t>(i) * m];
        y[i] = (r[0] + r[1] * r[2] > 0.75f) != (u(g) < 0.1f) ? 1 : 0;
    }
    rf::RandomForestConfig cfg;
    cfg.nsample = n;
    cfg.mdim = m;
    cfg.ntree = ntree;
    cfg.nclass = 2;
    cfg.mtry = rf::default_mtry(m);
    cfg.maxnode = rf::default_maxnode(n, 1);
    cfg.use_histogram = hist;
    rf::RandomForest f(cfg);
    f.x_train_ = x;
    f.y_train_classification_ = y;
    f.cl_ = y;
    f.weights_.assign(static_cast<size_t>(n), 1.0f);
    f.presort_features();
    const auto t0 = std::chrono::steady_clock::now();
    if (all_threads) {
        rf::grow_forest(f);
    } else {
        for (int32_t t = 0; t < ntree; ++t) f.grow_tree(t, t + cfg.iseed);
    }
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t ntree = argc > 1 ? std::atoi(argv[1]) : 100;
    const int32_t m = argc > 2 ? std::atoi(argv[2]) : 20;
    bool ok = true;
    for (bool hist : {false, true}) {
        const double a = grow_seconds(10000, m, ntree, hist);
        const double b = grow_seconds(20000, m, ntree, hist);
        const double ratio = b / a;
        std::printf("%-9s %d trees x %d features: 10000 rows %.3f s, 20000 rows %.3f s, ratio %.2f\n",
                    hist ? "histogram" : "exact", ntree, m, a, b, ratio);
        ok = ok && ratio <= 3.0;
    }
    for (bool hist : {false, true}) {
        std::printf("%-9s %d trees x %d features, 20000 rows, all threads: %.3f s\n",
                    hist ? "histogram" : "exact", ntree, m, grow_seconds(20000, m, ntree, hist, true));
    }
    std::printf("%s\n", ok ? "ratio within 3x" : "ratio ABOVE 3x");
    return ok ? 0 : 1;
}
