// OOB test of one tree on the device. A CUDA failure is reported and the
// answer is computed on the CPU instead, so the outputs are never left
// half-written.
// CPU counterpart: core/tree_builder.cpp (oob_walk_tree).
#include "cuda/steps/rf_testreebag.hpp"

#include "cuda/common/error_policy.hpp"
#include "cuda/common/device_buffer.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/tree_descent.cuh"
#include "tree_builder.hpp"

namespace rf {

namespace {

constexpr const char* kTestreebagUnit = "cuda/rf_testreebag.cu";
constexpr int32_t kGpuFromSamples = 200;

// The walk checks variable, category and child indices as the CPU routine
// does; a walk that fails a check, or finds no terminal node within M
// steps, leaves the sample's zeros.
__global__ void cuda_testreebag_kernel(const float* x, const float* xbestsplit,
                                       const int32_t* nin, const int32_t* treemap,
                                       const int32_t* bestvar, const int32_t* nodeclass,
                                       const int32_t* cat, const int32_t* nodestatus,
                                       const int32_t* catgoleft, int32_t n, int32_t mdim,
                                       int32_t M, int32_t maxcat, int32_t* jtr,
                                       int32_t* nodextr) {
    if (M < 1) return;
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        int32_t k = 0;
        for (int32_t steps = 0;; ++steps) {
            if (nodestatus[k] == kNodeTerminal) {
                nodextr[i] = k;
                if (nin[i] == 0) jtr[i] = nodeclass[k];
                break;
            }
            if (steps == M) break;
            const int32_t v = bestvar[k];
            if (v < 0 || v >= mdim) break;
            const float value = x[i * mdim + v];
            bool left;
            if (cat[v] < 3) {
                left = value <= xbestsplit[k];
            } else {
                left = category_goes_left(category_of(value), cat[v],
                                          catgoleft + static_cast<int64_t>(k) * maxcat, maxcat);
            }
            const int32_t child = treemap[2 * static_cast<int64_t>(k) + (left ? 0 : 1)];
            if (child < 0 || child >= M) break;
            k = child;
        }
    }
}

bool testreebag_on_device(const float* x, const float* xbestsplit, const int32_t* nin,
                          const int32_t* treemap, const int32_t* bestvar,
                          const int32_t* nodeclass, const int32_t* cat,
                          const int32_t* nodestatus, const int32_t* catgoleft, int32_t n,
                          int32_t mdim, int32_t M, int32_t maxcat, int32_t* jtr,
                          int32_t* nodextr) {
    const size_t un = static_cast<size_t>(n);
    const size_t nodes = static_cast<size_t>(M < 0 ? 0 : M);
    const size_t width = static_cast<size_t>(mdim < 0 ? 0 : mdim);
    const size_t cats = static_cast<size_t>(maxcat < 0 ? 0 : maxcat);
    cuda::DeviceBuffer<float> x_d, split_d;
    cuda::DeviceBuffer<int32_t> nin_d, treemap_d, bestvar_d, class_d, cat_d, status_d,
        goleft_d, jtr_d, nodextr_d;
    if (!cuda::cuda_ok(x_d.assign(x, un * width), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(split_d.assign(xbestsplit, nodes), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(nin_d.assign(nin, un), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(treemap_d.assign(treemap, 2 * nodes), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(bestvar_d.assign(bestvar, nodes), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(class_d.assign(nodeclass, nodes), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(cat_d.assign(cat, width), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(status_d.assign(nodestatus, nodes), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(goleft_d.assign(catgoleft, nodes * cats), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(jtr_d.allocate_zeroed(un), kTestreebagUnit, __LINE__) ||
        !cuda::cuda_ok(nodextr_d.allocate_zeroed(un), kTestreebagUnit, __LINE__))
        return false;
    cuda::launch_n(cuda_testreebag_kernel, static_cast<int64_t>(un), cudaStream_t{},
                   static_cast<const float*>(x_d.get()), static_cast<const float*>(split_d.get()),
                   static_cast<const int32_t*>(nin_d.get()),
                   static_cast<const int32_t*>(treemap_d.get()),
                   static_cast<const int32_t*>(bestvar_d.get()),
                   static_cast<const int32_t*>(class_d.get()),
                   static_cast<const int32_t*>(cat_d.get()),
                   static_cast<const int32_t*>(status_d.get()),
                   static_cast<const int32_t*>(goleft_d.get()), n, mdim, M, maxcat, jtr_d.get(),
                   nodextr_d.get());
    return cuda::launch_ok(cudaStream_t{}, kTestreebagUnit, __LINE__) &&
           cuda::cuda_ok(jtr_d.download(jtr, un), kTestreebagUnit, __LINE__) &&
           cuda::cuda_ok(nodextr_d.download(nodextr, un), kTestreebagUnit, __LINE__);
}

}  // namespace

void gpu_testreebag(const float* x, const float* xbestsplit, const int32_t* nin,
                    const int32_t* treemap, const int32_t* bestvar, const int32_t* nodeclass,
                    const int32_t* cat, const int32_t* nodestatus, const int32_t* catgoleft,
                    int32_t n, int32_t mdim, int32_t M, int32_t maxcat, int32_t* jtr,
                    int32_t* nodextr) {
    if (n >= kGpuFromSamples &&
        testreebag_on_device(x, xbestsplit, nin, treemap, bestvar, nodeclass, cat, nodestatus,
                             catgoleft, n, mdim, M, maxcat, jtr, nodextr))
        return;
    oob_predict_tree(x, xbestsplit, nin, treemap, bestvar, nodeclass, cat, nodestatus, catgoleft,
                     n, mdim, M, maxcat, jtr, nodextr, M);
}

}  // namespace rf
