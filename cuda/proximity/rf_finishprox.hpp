// Finishing an accumulated n x n proximity matrix on the device, for native
// callers (the fits finish on the CPU). No CUDA header is needed here.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

// Writes into `finished` exactly what finish_proximity writes (symmetrise
// with the OOB counts on the diagonal, divide each column k with nout[k] > 0
// by nout[k], unit diagonal, symmetrise again); `proximity` is only read.
// Below 500 samples finish_proximity itself runs. Returns 0 when the result
// came from the device or the CPU routine ran by design; after a failed
// device step the CUDA error is printed, the CPU routine fills `finished`
// and its code is returned.
int32_t gpu_finish_proximity(int32_t n, const int32_t* nout, const double* proximity,
                             double* finished);

}  // namespace cuda
}  // namespace rf
