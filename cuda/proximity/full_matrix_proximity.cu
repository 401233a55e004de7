// Full-matrix proximity kernels (double, FP16, INT8, NF4) and their launch.
// CPU counterpart: core/proximity.cpp (update_proximity_tree).
#include "cuda/proximity/full_matrix_proximity.cuh"

#include <cstring>

#include "cuda/common/half_sum.cuh"
#include "cuda/common/launch.cuh"

namespace rf {
namespace cuda {

namespace {

// Byte-wide atomic addition modulo 256, through a compare-and-swap on the
// aligned 32-bit word that holds the byte (devices have no byte atomics).
__device__ void atomic_add_byte(uint8_t* address, uint32_t value) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    unsigned int* word = reinterpret_cast<unsigned int*>(a & ~static_cast<uintptr_t>(3));
    const unsigned int shift = static_cast<unsigned int>(a & 3) * 8u;
    // A guess, not a read: a plain read races with other threads' CAS, and a
    // wrong guess only costs one failed CAS, which returns the word.
    unsigned int old = 0;
    unsigned int assumed;
    do {
        assumed = old;
        const unsigned int sum = ((assumed >> shift) + value) & 0xFFu;
        const unsigned int next = (assumed & ~(0xFFu << shift)) | (sum << shift);
        old = atomicCAS(word, assumed, next);
    } while (assumed != old);
}

// Calls add(j*n + i, c, total) for every in-bag member j (count c >= 1) of
// the leaf of every sample i, grid-stride over i. A leaf lists each sample
// once, so cell (j, i) has one writer per launch (the thread of i): the
// floating-point forms add without atomics and cannot depend on the schedule.
template <class Add>
__device__ void for_each_leaf_pair(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                   const int32_t* ndbegin, const int32_t* leaf_members,
                                   Add add) {
    const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
    for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
         i += stride) {
        const int32_t leaf = nodexb[i];
        if (leaf < 0) continue;
        const int32_t start = ndbegin[leaf];
        const int32_t end = ndbegin[leaf + 1];
        if (start >= end) continue;
        int32_t total = 0;
        for (int32_t p = start; p < end; ++p) total += max(nin[leaf_members[p]], 0);
        if (total < 1) continue;
        for (int32_t p = start; p < end; ++p) {
            const int32_t j = leaf_members[p];
            const int32_t c = nin[j];
            if (c < 1) continue;
            add(static_cast<int64_t>(j) * n + i, c, total);
        }
    }
}

// for_each_leaf_pair with the pair's share c / total in the fast float
// division the quantised matrices add.
template <class Add>
__device__ void for_each_leaf_share(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                    const int32_t* ndbegin, const int32_t* leaf_members,
                                    const Add& add) {
    for_each_leaf_pair(nodexb, nin, n, ndbegin, leaf_members,
                       [&add](int64_t at, int32_t c, int32_t total) {
                           add(at, __fdividef(static_cast<float>(c), static_cast<float>(total)));
                       });
}

}  // namespace

__global__ void cuda_proximity_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                      const int32_t* ndbegin, const int32_t* leaf_members,
                                      double* matrix) {
    for_each_leaf_pair(nodexb, nin, n, ndbegin, leaf_members,
                       [matrix](int64_t at, int32_t c, int32_t total) {
                           const float w = static_cast<float>(static_cast<double>(c) /
                                                              static_cast<double>(total));
                           matrix[at] += static_cast<double>(w);
                       });
}

__global__ void cuda_proximity_fp16_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                           const int32_t* ndbegin, const int32_t* leaf_members,
                                           __half* matrix) {
    for_each_leaf_share(nodexb, nin, n, ndbegin, leaf_members, [matrix](int64_t at, float w) {
        matrix[at] = add_halves(matrix[at], __float2half_rn(w));
    });
}

__global__ void cuda_proximity_int8_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                           const int32_t* ndbegin, const int32_t* leaf_members,
                                           int8_t* matrix, float scale, float zero_point) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(matrix);
    for_each_leaf_share(
        nodexb, nin, n, ndbegin, leaf_members, [bytes, scale, zero_point](int64_t at, float w) {
            const float v = fminf(fmaxf(__fdividef(w, scale) + zero_point, -128.0f), 127.0f);
            const int32_t q = __float2int_rz(v);
            atomic_add_byte(bytes + at, static_cast<uint32_t>(q) & 0xFFu);
        });
}

__global__ void cuda_proximity_nf4_kernel(const int32_t* nodexb, const int32_t* nin, int32_t n,
                                          const int32_t* ndbegin, const int32_t* leaf_members,
                                          uint8_t* matrix) {
    for_each_leaf_share(nodexb, nin, n, ndbegin, leaf_members, [matrix](int64_t at, float w) {
        // w >= 0, so roundf's half-away-from-zero is half-up.
        const int32_t code =
            min(7, static_cast<int32_t>(roundf(w * static_cast<float>(kProximityNf4Steps))));
        atomic_add_byte(matrix + at, static_cast<uint32_t>(code));
    });
}

void launch_quantized_proximity(QuantizationLevel level, const int32_t* nodexb,
                                const int32_t* nin, int32_t n, const int32_t* ndbegin,
                                const int32_t* leaf_members, void* matrix, int32_t blocks,
                                int32_t threads_per_block) {
    const dim3 grid(static_cast<unsigned>(blocks));
    const dim3 block(static_cast<unsigned>(threads_per_block));
    switch (level) {
        case QuantizationLevel::FP32:
            launch(cuda_proximity_kernel, grid, block, 0, 0, nodexb, nin, n, ndbegin,
                   leaf_members, static_cast<double*>(matrix));
            break;
        case QuantizationLevel::FP16:
            launch(cuda_proximity_fp16_kernel, grid, block, 0, 0, nodexb, nin, n, ndbegin,
                   leaf_members, static_cast<__half*>(matrix));
            break;
        case QuantizationLevel::INT8:
            launch(cuda_proximity_int8_kernel, grid, block, 0, 0, nodexb, nin, n, ndbegin,
                   leaf_members, static_cast<int8_t*>(matrix), kProximityInt8Scale,
                   kProximityInt8ZeroPoint);
            break;
        case QuantizationLevel::NF4:
            launch(cuda_proximity_nf4_kernel, grid, block, 0, 0, nodexb, nin, n, ndbegin,
                   leaf_members, static_cast<uint8_t*>(matrix));
            break;
    }
}

int64_t proximity_matrix_bytes(QuantizationLevel level, int64_t count) {
    switch (level) {
        case QuantizationLevel::FP16:
            return 2 * count;
        case QuantizationLevel::INT8:
        case QuantizationLevel::NF4:
            return (count + 3) / 4 * 4;
        default:
            return 8 * count;
    }
}

double decode_proximity_element(QuantizationLevel level, const void* matrix, int64_t index) {
    switch (level) {
        case QuantizationLevel::FP16:
            return static_cast<double>(__half2float(static_cast<const __half*>(matrix)[index]));
        case QuantizationLevel::INT8: {
            const int8_t q = static_cast<const int8_t*>(matrix)[index];
            return (static_cast<double>(q) - kProximityInt8ZeroPoint) / kProximityInt8Steps;
        }
        case QuantizationLevel::NF4:
            return static_cast<double>(static_cast<const uint8_t*>(matrix)[index]) /
                   kProximityNf4Steps;
        default:
            return static_cast<const double*>(matrix)[index];
    }
}

}  // namespace cuda
}  // namespace rf
