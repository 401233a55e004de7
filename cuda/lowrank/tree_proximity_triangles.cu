// Per-tree proximity triangles on the device.
// CPU counterpart: core/proximity.cpp (update_proximity_tree).
#include "cuda/lowrank/tree_proximity_triangles.cuh"

#include <algorithm>

#include "cuda/common/device_buffer.cuh"
#include "cuda/common/half_sum.cuh"
#include "cuda/common/launch.cuh"
#include "cuda/common/rf_memory.cuh"
#include "cuda/common/error_policy.hpp"
#include "cuda/lowrank/lowrank_quantization.cuh"
#include "gpu_limits.hpp"

namespace rf {
namespace cuda {

namespace {

// The CAS loops below start from a guess of 0, not a read: a plain read races
// with other threads' CAS, and a wrong guess costs one failed CAS, which
// returns the current value.

__device__ inline void add_to_half(__half* element, float w) {
    unsigned short* address = reinterpret_cast<unsigned short*>(element);
    unsigned short old = 0;
    unsigned short assumed;
    // Many OOB samples of one leaf hit the same elements: retry until ours lands.
    do {
        assumed = old;
        const float sum = __half2float(__ushort_as_half(assumed)) + w;
        old = atomicCAS(address, assumed, __half_as_ushort(__float2half_rn(sum)));
    } while (old != assumed);
}

// Saturating addition of an INT8 code, through the aligned word holding it.
__device__ inline void add_int8_code(int8_t* base, int64_t pos, int q) {
    unsigned int* word = reinterpret_cast<unsigned int*>(base) + (pos >> 2);
    const unsigned int shift = 8u * static_cast<unsigned int>(pos & 3);
    unsigned int old = 0;
    unsigned int assumed;
    do {
        assumed = old;
        const int current = static_cast<int8_t>((assumed >> shift) & 0xFFu);
        const int sum = min(127, max(-128, current + q));
        const unsigned int byte = static_cast<unsigned int>(static_cast<uint8_t>(sum));
        old = atomicCAS(word, assumed, (assumed & ~(0xFFu << shift)) | (byte << shift));
    } while (old != assumed);
}

// NF4 element pos += w, re-encoded (saturating at code 7).
__device__ inline void add_nf4(uint8_t* base, int64_t pos, float w) {
    const int64_t byte = pos >> 1;
    unsigned int* word = reinterpret_cast<unsigned int*>(base) + (byte >> 2);
    const unsigned int shift = 8u * static_cast<unsigned int>(byte & 3) + 4u * (pos & 1);
    unsigned int old = 0;
    unsigned int assumed;
    do {
        assumed = old;
        const uint8_t code = static_cast<uint8_t>((assumed >> shift) & 0xFu);
        const unsigned int updated = nf4_code(nf4_value(code) + w);
        old = atomicCAS(word, assumed, (assumed & ~(0xFu << shift)) | (updated << shift));
    } while (old != assumed);
}

struct LeafRange {
    int32_t start = 0;
    int32_t end = 0;
    int32_t total = 0;  // in-bag count of the leaf, every member counted
};

// The member range of sample i's leaf; false when i starts no pairs.
__device__ inline bool oob_leaf_range(int32_t i, const int32_t* nodexb, const int32_t* nin,
                                      int32_t n, int32_t nleaves, const int32_t* ndbegin,
                                      const int32_t* leaf_members, LeafRange& r) {
    if (nin[i] > 0) return false;
    const int32_t leaf = nodexb[i];
    if (leaf < 0 || leaf >= nleaves) return false;
    r.start = ndbegin[leaf];
    r.end = min(ndbegin[leaf + 1], n);
    if (r.start < 0 || r.end <= r.start) return false;
    r.total = 0;
    for (int32_t p = r.start; p < r.end; ++p) {
        const int32_t j = leaf_members[p];
        if (j >= 0 && j < n) r.total += max(nin[j], 0);
    }
    return true;
}

// One tree's leaves: each sample's leaf and the leaves' member lists.
struct LeafPairs {
    const int32_t* nodexb;
    const int32_t* nin;
    int32_t n;
    int32_t nleaves;
    const int32_t* ndbegin;
    const int32_t* leaf_members;
};

// The pairs (OOB sample i < m, in-bag member j < m of its leaf), each handed
// to add with its triangle position and weight: nin[j] over the leaf's
// in-bag total, or 1 without weights. The three element types differ only
// in add.
template <class Add>
__device__ inline void add_leaf_pairs(const LeafPairs& t, bool use_weights, int32_t m,
                                      const Add& add) {
    for (int32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < m; i += gridDim.x * blockDim.x) {
        LeafRange r;
        if (!oob_leaf_range(i, t.nodexb, t.nin, t.n, t.nleaves, t.ndbegin, t.leaf_members, r))
            continue;
        if (use_weights && r.total < 1) continue;
        for (int32_t p = r.start; p < r.end; ++p) {
            const int32_t j = t.leaf_members[p];
            if (j < 0 || j >= m) continue;
            const int32_t c = t.nin[j];
            if (c < 1) continue;
            const float w =
                use_weights ? static_cast<float>(c) / static_cast<float>(r.total) : 1.0f;
            add(triangle_index(min(i, j), max(i, j), m), w);
        }
    }
}

struct AddHalf {
    __half* triangle;
    __device__ void operator()(int64_t pos, float w) const { add_to_half(triangle + pos, w); }
};

// The weight as an INT8 code of the triangle's scale and zero point.
struct AddInt8 {
    int8_t* triangle;
    float scale;
    float zero;
    __device__ void operator()(int64_t pos, float w) const {
        const float v = fmaxf(fminf(w / scale + zero, 127.0f), -128.0f);
        add_int8_code(triangle, pos, static_cast<int>(truncf(v)));
    }
};

struct AddNf4 {
    uint8_t* triangle;
    __device__ void operator()(int64_t pos, float w) const { add_nf4(triangle, pos, w); }
};

// The leaf pairs of one tree added into a triangle of any element type.
template <class Add>
__global__ void upper_triangle_kernel(LeafPairs pairs, bool use_weights, int32_t m, Add add) {
    add_leaf_pairs(pairs, use_weights, m, add);
}

// One thread per OOB sample: it alone writes the elements pairing it with
// the in-bag samples of its leaf, on either side of the diagonal.
__global__ void cuda_proximity_rfgap_upper_triangle_fp16_kernel(const int32_t* nin,
                                                                const int32_t* nodextr,
                                                                int32_t n, __half* triangle,
                                                                int32_t m) {
    const int32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= m || nin[i] != 0 || nodextr[i] < 0) return;
    const int32_t leaf = nodextr[i];
    int32_t total = 0;
    for (int32_t j = 0; j < n; ++j) {
        if (nin[j] >= 1 && nodextr[j] == leaf) total += nin[j];
    }
    if (total == 0) return;
    const float inv = 1.0f / static_cast<float>(total);
    for (int32_t j = 0; j < m; ++j) {
        if (nin[j] < 1 || nodextr[j] != leaf) continue;
        __half* e = triangle + triangle_index(min(i, j), max(i, j), m);
        *e = __float2half_rn(fmaf(static_cast<float>(nin[j]), inv, __half2float(*e)));
    }
}

// Device copies of one tree's leaf tables.
struct DeviceLeafTables {
    DeviceBuffer<int32_t> nodexb;
    DeviceBuffer<int32_t> nin;
    DeviceBuffer<int32_t> ndbegin;
    DeviceBuffer<int32_t> members;

    cudaError_t upload(const TriangleLeafTables& t, const int32_t* nin_host, int32_t n) {
        cudaError_t err;
        if ((err = nodexb.assign(t.nodexb.data(), n)) != cudaSuccess) return err;
        if ((err = nin.assign(nin_host, n)) != cudaSuccess) return err;
        if ((err = ndbegin.assign(t.ndbegin.data(), t.ndbegin.size())) != cudaSuccess) return err;
        return members.assign(t.leaf_members.data(), n);
    }

    LeafPairs pairs(int32_t n, int32_t nleaves) const {
        return LeafPairs{nodexb.get(), nin.get(), n, nleaves, ndbegin.get(), members.get()};
    }
};

int32_t device_count() {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        clear_cuda_error();
        return 0;
    }
    return count;
}

// Whether the tree and the in-bag counts are host arrays, as the host loops
// that read them need.
bool host_arguments(const int32_t* nodestatus, const int32_t* nodextr, const int32_t* nin) {
    return !is_device_memory(nodestatus) && !is_device_memory(nodextr) && !is_device_memory(nin);
}

// A coded triangle (INT8 or NF4) built in a temporary and copied to the
// caller's device or host memory. The temporary covers whole 32-bit words.
template <typename Code, typename Launch>
void produce_coded_triangle(const int32_t* nodestatus, const int32_t* nodextr,
                            const int32_t* nin, int32_t n, int32_t node_count, void* triangle,
                            int64_t bytes, Launch launch_kernel) {
    if (device_count() < 1 || nodestatus == nullptr || nodextr == nullptr || nin == nullptr ||
        triangle == nullptr || n <= 0 || node_count <= 0 ||
        !host_arguments(nodestatus, nodextr, nin)) {
        return;
    }
    const TriangleLeafTables tables = build_leaf_tables(nodestatus, node_count, nodextr, nin, n);
    if (tables.nleaves == 0 || tables.members == 0) return;
    DeviceLeafTables d;
    DeviceBuffer<uint8_t> coded;
    if (d.upload(tables, nin, n) != cudaSuccess ||
        coded.allocate_zeroed(static_cast<size_t>((bytes + 3) / 4 * 4)) != cudaSuccess) {
        clear_cuda_error();
        return;
    }
    launch_kernel(d, tables, reinterpret_cast<Code*>(coded.get()));
    if (!launch_succeeded(cudaStream_t{})) return;
    const cudaMemcpyKind kind =
        is_device_memory(triangle) ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
    if (cudaMemcpy(triangle, coded.get(), static_cast<size_t>(bytes), kind) != cudaSuccess) {
        clear_cuda_error();
    }
}

}  // namespace

TriangleLeafTables build_leaf_tables(const int32_t* nodestatus, int32_t node_count,
                                     const int32_t* nodextr, const int32_t* nin, int32_t n) {
    TriangleLeafTables t;
    std::vector<int32_t> leaf_of_node(static_cast<size_t>(std::max(node_count, 0)), -1);
    for (int32_t k = 0; k < node_count; ++k) {
        if (nodestatus[k] == kNodeTerminal) leaf_of_node[k] = t.nleaves++;
    }
    t.nodexb.assign(static_cast<size_t>(n), -1);
    std::vector<int32_t> size(static_cast<size_t>(t.nleaves), 0);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t node = nodextr[i];
        if (node < 0 || node >= node_count) continue;
        const int32_t leaf = leaf_of_node[node];
        t.nodexb[i] = leaf;
        if (leaf >= 0 && nin[i] > 0) ++size[leaf];
    }
    // Offsets over the filled slots only, so no leaf's range reaches into
    // slots that hold no member.
    t.ndbegin.assign(static_cast<size_t>(t.nleaves) + 1, 0);
    for (int32_t L = 0; L < t.nleaves; ++L) t.ndbegin[L + 1] = t.ndbegin[L] + size[L];
    t.members = t.ndbegin[t.nleaves];
    t.leaf_members.assign(static_cast<size_t>(n), -1);
    std::vector<int32_t> next(t.ndbegin.begin(), t.ndbegin.end() - 1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t leaf = t.nodexb[i];
        if (leaf >= 0 && nin[i] > 0) t.leaf_members[next[leaf]++] = i;
    }
    return t;
}

int32_t triangle_side(int32_t n, int32_t real_samples) {
    return real_samples > 0 ? std::min(real_samples, n) : n;
}

cudaError_t fill_fp16_triangle(const int32_t* nodestatus, int32_t node_count,
                               const int32_t* nodextr, const int32_t* nin, int32_t n, int32_t m,
                               bool use_weights, __half* triangle) {
    if (triangle == nullptr || m < 1 || !host_arguments(nodestatus, nodextr, nin))
        return cudaErrorInvalidValue;
    cudaError_t err = cudaMemset(triangle, 0, static_cast<size_t>(triangle_elements(m)) * 2);
    if (err != cudaSuccess || nodestatus == nullptr || nodextr == nullptr || nin == nullptr ||
        n <= 0 || node_count <= 0) {
        return err;
    }
    const TriangleLeafTables tables = build_leaf_tables(nodestatus, node_count, nodextr, nin, n);
    if (tables.nleaves == 0 || tables.members == 0) return cudaSuccess;
    DeviceLeafTables d;
    if ((err = d.upload(tables, nin, n)) != cudaSuccess) return err;
    launch_n(upper_triangle_kernel<AddHalf>, m, cudaStream_t{}, d.pairs(n, tables.nleaves),
             use_weights, m, AddHalf{triangle});
    return launch_error(cudaStream_t{});
}

void tree_proximity_upper_triangle_fp16(const int32_t* nodestatus, const int32_t* nodextr,
                                        const int32_t* nin, int32_t n, int32_t node_count,
                                        void* triangle, const GpuStepOptions& options) {
    if (device_count() < 1 || n <= 0 || !is_device_memory(triangle) ||
        !host_arguments(nodestatus, nodextr, nin)) {
        return;
    }
    if (fill_fp16_triangle(nodestatus, node_count, nodextr, nin, n,
                           triangle_side(n, options.n_real_samples), options.use_casewise,
                           static_cast<__half*>(triangle)) != cudaSuccess) {
        clear_cuda_error();
    }
}

void tree_proximity_upper_triangle_int8(const int32_t* nodestatus, const int32_t* nodextr,
                                        const int32_t* nin, int32_t n, int32_t node_count,
                                        void* triangle, float scale, float zero,
                                        const GpuStepOptions& options) {
    const int32_t m = triangle_side(n, options.n_real_samples);
    produce_coded_triangle<int8_t>(
        nodestatus, nodextr, nin, n, node_count, triangle, triangle_elements(m),
        [&](const DeviceLeafTables& d, const TriangleLeafTables& t, int8_t* coded) {
            launch_n(upper_triangle_kernel<AddInt8>, m, cudaStream_t{}, d.pairs(n, t.nleaves),
                     true, m, AddInt8{coded, scale, zero});
        });
}

void tree_proximity_upper_triangle_nf4(const int32_t* nodestatus, const int32_t* nodextr,
                                       const int32_t* nin, int32_t n, int32_t node_count,
                                       void* triangle, const GpuStepOptions& options) {
    const int32_t m = triangle_side(n, options.n_real_samples);
    const bool use_weights = options.use_casewise;
    produce_coded_triangle<uint8_t>(
        nodestatus, nodextr, nin, n, node_count, triangle, (triangle_elements(m) + 1) / 2,
        [&](const DeviceLeafTables& d, const TriangleLeafTables& t, uint8_t* coded) {
            launch_n(upper_triangle_kernel<AddNf4>, m, cudaStream_t{}, d.pairs(n, t.nleaves),
                     use_weights, m, AddNf4{coded});
        });
}

void tree_proximity_upper_triangle(const int32_t* nodestatus, const int32_t* nodextr,
                                   const int32_t* nin, int32_t n, int32_t node_count,
                                   int32_t level, void* triangle,
                                   const GpuStepOptions& options) {
    switch (level) {
        case kFp32:
        case kFp16:
            tree_proximity_upper_triangle_fp16(nodestatus, nodextr, nin, n, node_count, triangle,
                                               options);
            break;
        case kInt8:
            tree_proximity_upper_triangle_int8(nodestatus, nodextr, nin, n, node_count, triangle,
                                               1.0f / 127.0f, 0.0f, options);
            break;
        case kNf4:
            tree_proximity_upper_triangle_nf4(nodestatus, nodextr, nin, n, node_count, triangle,
                                              options);
            break;
        default:
            break;
    }
}

void rfgap_proximity_upper_triangle_fp16(const int32_t* nin, const int32_t* nodextr, int32_t n,
                                         void* triangle, const GpuStepOptions& options) {
    if (device_count() < 1 || nin == nullptr || nodextr == nullptr || triangle == nullptr ||
        n <= 0 || !host_arguments(nullptr, nodextr, nin) || is_device_memory(triangle)) {
        return;
    }
    const int32_t m = triangle_side(n, options.n_real_samples);
    const size_t bytes = static_cast<size_t>(triangle_elements(m)) * 2;
    DeviceBuffer<int32_t> nin_d;
    DeviceBuffer<int32_t> nodextr_d;
    DeviceBuffer<__half> tri_d;
    if (nin_d.assign(nin, n) != cudaSuccess || nodextr_d.assign(nodextr, n) != cudaSuccess ||
        tri_d.allocate_zeroed(static_cast<size_t>(triangle_elements(m))) != cudaSuccess) {
        clear_cuda_error();
        return;
    }
    launch_n(cuda_proximity_rfgap_upper_triangle_fp16_kernel, m, cudaStream_t{},
             static_cast<const int32_t*>(nin_d.get()),
             static_cast<const int32_t*>(nodextr_d.get()), n, tri_d.get(), m);
    if (launch_error(cudaStream_t{}) != cudaSuccess ||
        cudaMemcpy(triangle, tri_d.get(), bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        clear_cuda_error();
    }
}

__global__ void cuda_proximity_fp16_full_kernel(const int32_t* nodexb, const int32_t* nin,
                                                int32_t n, int32_t nleaves,
                                                const int32_t* ndbegin,
                                                const int32_t* leaf_members, __half* full,
                                                bool use_weights) {
    for (int32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
        const int32_t leaf = nodexb[i];
        if (leaf < 0 || leaf >= nleaves) continue;
        const int32_t start = ndbegin[leaf];
        const int32_t end = ndbegin[leaf + 1];
        if (start < 0 || end <= start) continue;
        int32_t total = 0;
        for (int32_t p = start; p < end && p < n; ++p) {
            const int32_t j = leaf_members[p];
            if (j >= 0 && j < n) total += max(nin[j], 0);
        }
        if (total < 1) continue;
        for (int32_t p = start; p < end && p < n; ++p) {
            const int32_t j = leaf_members[p];
            if (j < 0 || j >= n || nin[j] < 1 || j < i) continue;
            const float w =
                use_weights ? static_cast<float>(nin[j]) / static_cast<float>(total) : 1.0f;
            // Cell (j, i) belongs to the thread of i alone (a leaf lists j
            // once): a plain add, whatever order the threads run in.
            __half* cell = full + static_cast<int64_t>(j) * n + i;
            *cell = add_halves(*cell, __float2half_rn(w));
        }
    }
}

__global__ void convert_full_to_upper_triangle_kernel(const __half* full, __half* triangle,
                                                      int32_t n) {
    const int64_t total = triangle_elements(n);
    for (int64_t k = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; k < total;
         k += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        int64_t r = 0;
        int64_t row_start = 0;
        while (r < n && k >= row_start + (n - r)) {
            row_start += n - r;
            ++r;
        }
        const int64_t c = r + (k - row_start);
        if (c < n) triangle[k] = full[c * n + r];
    }
}

}  // namespace cuda
}  // namespace rf
