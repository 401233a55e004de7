// The low-rank store in a build without CUDA: it is never ready, so no fit
// keeps one, and the queries answer that there are no factors.
#include <cstdio>

#include "gpu_services.hpp"

namespace rf {
namespace cuda {

struct LowRankDeviceState {};

LowRankProximity::~LowRankProximity() = default;

bool LowRankProximity::is_ready() const { return false; }

bool LowRankProximity::lost_to_reset() const { return false; }

void LowRankProximity::add_dense_matrix(const double* /*matrix*/, int32_t /*n*/,
                                        int32_t /*unused*/) {}

bool LowRankProximity::finalize(int32_t /*total_updates*/, bool /*quantize*/) { return false; }

bool LowRankProximity::add_rfgap_trees(int32_t /*ntree*/, const int32_t* const* /*nin*/,
                                       const int32_t* const* /*leaf*/) {
    return false;
}

void lowrank_accumulate_batch(const LowRankBatch& /*batch*/, const GpuStepOptions& /*options*/) {}

bool lowrank_export_factors(LowRankProximity* /*store*/, double*& /*A*/, double*& /*B*/,
                            int32_t& /*rank*/, int32_t /*n*/) {
    return false;
}

std::vector<double> lowrank_mds_from_factors(LowRankProximity* /*store*/, int32_t /*k*/) {
    return {};
}

bool lowrank_reconstruct_to_host(LowRankProximity* /*store*/, double*& out, int32_t /*n*/) {
    out = nullptr;
    return false;
}

}  // namespace cuda
}  // namespace rf
