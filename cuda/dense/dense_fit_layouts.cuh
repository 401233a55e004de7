// The rows of a dense fit as every batch of it reads them on the device
// (the rows, their value ranks or histogram codes), kept across its batches.
// The batch driver makes them from the host rows; a caller whose rows are on
// the device already hands them to the fit through GpuFitLayouts.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/binning/rf_histogram_gpu.cuh"
#include "cuda/common/device_buffer.cuh"

namespace rf {
namespace cuda {

struct DenseFitLayouts {
    const float* source = nullptr;  // the host rows they stand for
    int32_t n = 0, m = 0;
    bool binned = false;
    int32_t n_bins = 0;
    DeviceBuffer<float> x;
    DeviceBuffer<int32_t> presorted;      // value ranks, m x n
    DeviceBuffer<uint8_t> feature_codes;  // histogram codes, m x n
    GpuBinnedData bins;                   // edges, bins in use
    int32_t edge_stride = 0;              // bins the edges were built with; 0: not binned
};

// With rows.x (n x m) on the device: the value ranks of every feature, or,
// when rows.binned, the feature-major histogram codes with edges from the
// first `coded` rows. Throws "GPU tree growing failed (STEP): TEXT".
void lay_out_device_rows(DenseFitLayouts& rows, int32_t coded, cudaStream_t s);

}  // namespace cuda
}  // namespace rf
