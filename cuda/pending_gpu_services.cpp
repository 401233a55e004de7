// GPU services whose device units are not built yet. Every build links these
// answers: that of a machine with no usable device, so the fits that reach
// them take their CPU paths or report the failure.
#include <algorithm>
#include <stdexcept>

#include "gpu_services.hpp"
#include "run_options.hpp"

namespace rf {
namespace cuda {

LowRankProximity::LowRankProximity(int32_t n, int32_t rank, int32_t quant_level,
                                   int32_t max_rank, int32_t power_iterations)
    : n_(n), rank_(rank), quant_level_(quant_level), max_rank_(max_rank),
      power_iterations_(power_iterations) {
    if (rank_ < 1) {
        const int32_t cap = max_rank_ >= 1 ? max_rank_ : 100;
        int32_t r = 1;
        while (static_cast<int64_t>(r + 1) * (r + 1) <= n_) ++r;
        rank_ = n_ >= 1 ? std::max(1, std::min(cap, r)) : cap;
    }
}

LowRankProximity::~LowRankProximity() = default;

// Without a device the store cannot hold factors.
bool LowRankProximity::is_ready() const { return false; }

void LowRankProximity::add_dense_matrix(const double* /*matrix*/, int32_t /*n*/,
                                        int32_t /*unused*/) {}

void LowRankProximity::set_oob_counts(const int32_t* counts) {
    if (counts == nullptr || n_ < 1) {
        oob_counts_.clear();
        return;
    }
    oob_counts_.assign(counts, counts + n_);
}

bool lowrank_export_factors(LowRankProximity* /*store*/, double*& /*A*/, double*& /*B*/,
                            int32_t& /*rank*/, int32_t /*n*/) {
    return false;
}

std::vector<double> lowrank_mds_from_factors(LowRankProximity* /*store*/, int32_t /*k*/) {
    return {};
}

void gpu_growtree_batch(
    int32_t, const float*, const float*, const void*, int32_t, const int32_t*, const int32_t*,
    int32_t*, const float*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
    int32_t, const int32_t*, int32_t, int32_t, int32_t*, int32_t*, float*, float*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*,
    int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, float*, float*, float*, float*,
    float*, float*, float*, float*, int32_t*, float*, float*, float*, double*, float*, float*,
    LowRankProximity**, float*, int16_t*, bool, const uint8_t*, const float*, const int32_t*,
    int32_t, const float*) {
    run_options.use_gpu = true;
    run_options.force_cpu = false;
    // With a usable device the fits do reach this point: fail the fit rather
    // than hand back a forest of empty trees.
    throw std::runtime_error(
        "GPU batch training is not available: the device tree grower is not built");
}

}  // namespace cuda
}  // namespace rf
