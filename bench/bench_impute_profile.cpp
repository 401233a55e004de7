// One imputation of a rows x features matrix (a tenth of the cells of the
// first `missing` columns missing, two unless given), its column forests of
// `trees` trees on the GPU when a device is present. Prints one JSON line:
// the seconds it took and, on the stand-in device, the kernel profile (run
// with KAV_STANDIN_PROFILE=1), every launch's work and critical path, and the
// seconds the device was busy. bench/gpu_profile.py runs it;
// KAV_STANDIN_DEVICES=0 gives the CPU run.
//
//   bench_impute_profile [rows] [features] [trees] [missing]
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
    const int32_t missing = argc > 4 ? std::atoi(argv[4]) : 2;
    std::mt19937 generator(7);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> uniform;
    std::vector<float> x(static_cast<size_t>(rows) * features);
    for (int32_t i = 0; i < rows; ++i) {
        float shared = normal(generator);
        for (int32_t j = 0; j < features; ++j) {
            float& cell = x[static_cast<size_t>(i) * features + j];
            cell = shared + 0.5f * normal(generator);
            if (j < missing && uniform(generator) < 0.1f) cell = NAN;
        }
    }
    rf::cuda::ImputeConfig config;
    config.method = "median";
    config.max_iter = 1;
    config.n_trees = trees;
    // A small run first: the process's one-time start (device context,
    // thread pool) is no part of the run measured below.
    std::vector<float> warm_up = {1.0f, NAN, 2.0f, 3.0f, 4.0f, 5.0f};
    rf::cuda::gpu_impute_dense(warm_up.data(), 3, 2, config);
#if defined(KAV_STANDIN)
    kav_standin::profile(true);
    const double busy_before = kav_standin::device_busy_seconds();
#endif
    const auto start = std::chrono::steady_clock::now();
    const rf::cuda::ImputeResult result = rf::cuda::gpu_impute_dense(x.data(), rows, features, config);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string profile = "[]";
    std::string device;
#if defined(KAV_STANDIN)
    const double busy = kav_standin::device_busy_seconds() - busy_before;
    std::string records;
    for (const kav_standin::LaunchProfile& r : kav_standin::launch_profile()) {
        char record[64];
        std::snprintf(record, sizeof(record), "%.9g, %.9g]",
                      static_cast<double>(r.work) * r.seconds_per_unit,
                      static_cast<double>(r.critical_path) * r.seconds_per_unit);
        records += (records.empty() ? "[\"" : ", [\"") + r.kernel + "\", " + record;
    }
    profile = kav_standin::profile_json(kav_standin::profile(true));
    char busy_text[64];
    std::snprintf(busy_text, sizeof(busy_text), "%.6f", busy);
    device = std::string(", \"device_busy_s\": ") + busy_text + ", \"launch_records\": [" +
             records + "]";
#endif
    std::printf("{\"seconds\": %.6f, \"on_gpu\": %s, \"missing_after\": %d, \"profile\": %s%s}\n",
                seconds, result.on_gpu ? "true" : "false", result.missing_after, profile.c_str(),
                device.c_str());
    return 0;
}
