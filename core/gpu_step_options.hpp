// The options the GPU steps of one fit read, handed to every step as an
// argument: the dense batch driver makes them from the fit's configuration
// once at its entry, the CSR trainer builds them from its SparseTrainConfig.
// No CUDA header is needed here.
#pragma once

#include <cstdint>

namespace rf {

struct RandomForestConfig;

struct GpuStepOptions {
    bool use_gpu = false;
    bool force_cpu = false;
    // In-bag rows weigh by their multiplicity in node values, votes,
    // importance and proximity.
    bool use_casewise = false;
    // Real rows ahead of the synthetic ones of an unsupervised fit; 0: all
    // rows are real.
    int32_t n_real_samples = 0;
    int32_t iprox = 1;
    bool use_qlora = true;
    bool use_rfgap = false;
    int32_t quant_mode = 1;
    int32_t rank = 100;
    int32_t power_iterations = 30;
    bool compute_local_importance = true;
};

// The options of a dense GPU fit of configuration `c`, on the device.
GpuStepOptions gpu_step_options(const RandomForestConfig& c);

}  // namespace rf
