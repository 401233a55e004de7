// One imputation of a rows x features matrix (a tenth of the cells of the
// first two columns missing), its column forests of `trees` trees on the GPU when
// a device is present. Prints one JSON line: the seconds it took and, on the
// stand-in device, the kernel profile (run with KAV_STANDIN_PROFILE=1).
// bench/gpu_profile.py runs it; KAV_STANDIN_DEVICES=0 gives the CPU run.
//
//   bench_impute_profile [rows] [features] [trees]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cuda/impute/rf_impute.hpp"
#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"
#endif

int main(int argc, char** argv) {
    const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int32_t features = argc > 2 ? std::atoi(argv[2]) : 20;
    const int32_t trees = argc > 3 ? std::atoi(argv[3]) : 20;
    std::mt19937 generator(7);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> uniform;
    std::vector<float> x(static_cast<size_t>(rows) * features);
    for (int32_t i = 0; i < rows; ++i) {
        float shared = normal(generator);
        for (int32_t j = 0; j < features; ++j) {
            float& cell = x[static_cast<size_t>(i) * features + j];
            cell = shared + 0.5f * normal(generator);
            if (j < 2 && uniform(generator) < 0.1f) cell = NAN;
        }
    }
    rf::cuda::ImputeConfig config;
    config.method = "median";
    config.max_iter = 1;
    config.n_trees = trees;
    const auto start = std::chrono::steady_clock::now();
    const rf::cuda::ImputeResult result = rf::cuda::gpu_impute_dense(x.data(), rows, features, config);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string profile = "[]";
#if defined(KAV_STANDIN)
    profile = kav_standin::profile_json(kav_standin::profile(true));
#endif
    std::printf("{\"seconds\": %.6f, \"on_gpu\": %s, \"missing_after\": %d, \"profile\": %s}\n",
                seconds, result.on_gpu ? "true" : "false", result.missing_after, profile.c_str());
    return 0;
}
