// The running sums of the sample weights (core/weight_sums.hpp) in device
// memory, for the weighted bootstrap draws of both growers.
#pragma once

#include <cuda_runtime.h>

#include "cuda/common/device_buffer.cuh"
#include "weight_sums.hpp"

namespace rf {
namespace cuda {

class DeviceWeightSums {
public:
    // Uploads the host sums (narrow or wide, whichever they hold); on
    // failure the record is empty and the copy's error is returned.
    cudaError_t assign(const WeightSums& host) {
        view_ = WeightSumsView{};
        cudaError_t err = narrow_.assign(host.narrow.data(), host.narrow.size());
        if (err == cudaSuccess) err = wide_.assign(host.wide.data(), host.wide.size());
        if (err != cudaSuccess) {
            narrow_.reset();
            wide_.reset();
            return err;
        }
        view_ = host.view_at(narrow_.get(), wide_.get());
        return cudaSuccess;
    }

    // Device pointers for the draws; unweighted until assigned.
    const WeightSumsView& view() const { return view_; }

private:
    DeviceBuffer<float> narrow_;
    DeviceBuffer<double> wide_;
    WeightSumsView view_;
};

}  // namespace cuda
}  // namespace rf
