// Host memory of a dense GPU fit (on the stand-in device in a standin build,
// where device buffers are host memory too and count in the figure).
//
//   bench_gpu_fit_host_memory [rows] [features] [batch] [importance: 0|1]
//
// Fits one batch of `batch` classification trees on `rows` x `features`
// uniform rows and prints how far the fit raised the process's peak
// resident memory. Goal: 20,000 x 200 with a batch of 50 under 300 MB.
// Importance is off unless asked for: its batched step takes device memory
// for as many trees as fit in free memory (n x features words each), which
// on the stand-in is host memory as well and would hide the host arrays.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "random_forest.hpp"

namespace {

double peak_resident_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int32_t m = argc > 2 ? std::atoi(argv[2]) : 200;
    const int32_t batch = argc > 3 ? std::atoi(argv[3]) : 50;
    const bool importance = argc > 4 && std::atoi(argv[4]) != 0;

    std::mt19937 g(12345);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n) * m);
    for (auto& v : x) v = u(g);
    std::vector<int32_t> labels(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float* r = &x[static_cast<size_t>(i) * m];
        labels[i] = (r[0] + r[1] * r[2] > 0.75f) != (u(g) < 0.1f) ? 1 : 0;
    }

    rf::RandomForestConfig cfg;
    cfg.task_type = rf::TaskType::CLASSIFICATION;
    cfg.nsample = n;
    cfg.mdim = m;
    cfg.ntree = batch;
    cfg.mtry = rf::default_mtry(m);
    cfg.maxnode = rf::default_maxnode(n, cfg.minndsize);
    cfg.use_gpu = true;
    cfg.batch_size = batch;
    cfg.compute_importance = importance;

    const double before = peak_resident_mb();
    const auto start = std::chrono::steady_clock::now();
    {
        rf::RandomForest f(cfg);
        f.fit_dense_classification(x.data(), labels.data(), nullptr);
        if (!f.config_.use_gpu) std::printf("(no device: the fit ran on the CPU)\n");
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double raised = peak_resident_mb() - before;
    std::printf("%d x %d, batch %d, importance %s: peak host memory raised by %.0f MB "
                "(goal: under 300 MB), %.1f s\n",
                n, m, batch, importance ? "on" : "off", raised, took.count());
    return 0;
}
