// Process-wide run options and the other state created at module load.
#pragma once

#include <cstdint>
#include <vector>

#include "mt_state.hpp"

namespace rf {

// Switches that the CPU and GPU routines read without being handed a
// configuration. The fits refresh the members they need before training;
// nothing resets the record between fits.
struct RunOptions {
    bool use_gpu = false;
    bool force_cpu = false;
    int32_t compute_local_importance = 1;
    int32_t iprox = 1;
    bool use_rfgap = false;
    bool use_casewise = false;
    bool use_qlora = true;
    int32_t quant_mode = 1;
    int32_t rank = 100;
    int32_t power_iterations = 30;
    bool sparse_proximity = false;
    // Bootstrap seed offset: tree t draws its bootstrap from t + seed.
    int32_t seed = 12345;
    bool batch_parallel = false;
    int32_t n_threads = 0;
    int32_t n_real_samples = 0;
    bool use_histogram = true;
};

extern RunOptions run_options;

// Shuffled 0 .. n-1 used by the CPU permutation importance.
extern std::vector<int> sample_permutation;
extern int32_t sample_permutation_count;

// Kept in its unseeded state: no routine draws from or reseeds it.
extern MtState global_mt19937;

// Hands run_options.n_threads to the OpenMP runtime when it is above 0.
void apply_thread_count();

}  // namespace rf
