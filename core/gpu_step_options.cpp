/*
 * Translates a forest configuration into the flat option set of the GPU steps, settling the
 * options that depend on one another.
 */
#include "gpu_step_options.hpp"

#include "config.hpp"

namespace rf {

GpuStepOptions gpu_step_options(const RandomForestConfig& c) {
    GpuStepOptions o;
    o.use_gpu = true;
    o.force_cpu = false;
    o.use_casewise = c.use_casewise;
    // Supervised rows are all real, whatever the record holds.
    o.n_real_samples = c.task_type == TaskType::UNSUPERVISED ? c.n_real_samples : 0;
    // RF-GAP replaces the standard proximity, so at most one of iprox and use_rfgap is set.
    o.iprox = (c.compute_proximity && !c.use_rfgap) ? 1 : 0;
    o.use_qlora = c.compute_proximity ? c.use_qlora : false;
    o.use_rfgap = c.use_rfgap;
    o.quant_mode = c.quant_mode;
    o.rank = c.rank;
    o.power_iterations = c.power_iterations;
    o.compute_local_importance = c.compute_local_importance;
    return o;
}

}  // namespace rf
