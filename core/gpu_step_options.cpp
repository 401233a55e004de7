#include "gpu_step_options.hpp"

#include "run_options.hpp"

namespace rf {

GpuStepOptions gpu_step_options(const RunOptions& options) {
    GpuStepOptions o;
    o.use_gpu = options.use_gpu;
    o.force_cpu = options.force_cpu;
    o.use_casewise = options.use_casewise;
    o.n_real_samples = options.n_real_samples;
    o.iprox = options.iprox;
    o.use_qlora = options.use_qlora;
    o.use_rfgap = options.use_rfgap;
    o.quant_mode = options.quant_mode;
    o.rank = options.rank;
    o.power_iterations = options.power_iterations;
    o.compute_local_importance = options.compute_local_importance != 0;
    return o;
}

}  // namespace rf
