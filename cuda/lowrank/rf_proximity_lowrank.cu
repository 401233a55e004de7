// The low-rank proximity store: streaming sketch updates (FP16 triangles,
// leaf tables, dense matrices), factors drawn from the sketch, full
// reconstruction and the rank-changing operations.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/lowrank/lowrank_device_state.cuh"
#include "cuda/lowrank/small_symmetric_eigen.hpp"
#include "cuda/lowrank/tree_proximity_triangles.cuh"
#include "run_options.hpp"

namespace rf {
namespace cuda {

namespace {

std::mutex lowrank_handle_mutex;

// Omega is a pure function of this seed and the element's position, so a
// store draws the same test matrix in every build and every run.
constexpr uint64_t kOmegaSeed = 0x4B61767469646521ull;
// Relative size below which a direction of the sketch or the core is noise.
constexpr double kRelativeFloor = 1e-12;

__host__ __device__ inline uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

__global__ void fill_gaussian_kernel(double* omega, int64_t count, uint64_t seed) {
    for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < count;
         i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const uint64_t base = seed ^ splitmix64(static_cast<uint64_t>(i));
        const double u1 = (static_cast<double>(splitmix64(base) >> 11) + 1.0) * 0x1.0p-53;
        const double u2 = static_cast<double>(splitmix64(base + 1) >> 11) * 0x1.0p-53;
        omega[i] = sqrt(-2.0 * log(u1)) * cos(6.283185307179586 * u2);
    }
}

// Y += P * Omega for an FP16 packed triangle P of side n. Thread i owns row i
// of Y; a tree's triangle is mostly zeros, which cost one read each.
__global__ void sketch_triangle_fp16_kernel(const __half* triangle, int64_t n,
                                            const double* omega, double* sketch,
                                            int32_t columns) {
    for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < n;
         i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        for (int64_t j = 0; j < n; ++j) {
            const int64_t e = j <= i ? triangle_index(j, i, n) : triangle_index(i, j, n);
            const double p = static_cast<double>(__half2float(triangle[e]));
            if (p == 0.0) continue;
            for (int32_t c = 0; c < columns; ++c) {
                sketch[c * n + i] = fma(p, omega[c * n + j], sketch[c * n + i]);
            }
        }
    }
}

// One tree straight from its leaves, one thread per (leaf, sketch column):
// OOB sample i of leaf L gains sum_j w_j Omega_j over L's in-bag members,
// member j gains w_j sum_i Omega_i over L's OOB samples. Each sample has one
// leaf, so a thread owns the rows it writes.
__global__ void sketch_leaf_tables_kernel(int32_t nleaves, int32_t columns,
                                          const int32_t* inbag_begin,
                                          const int32_t* inbag_members, const float* weights,
                                          const int32_t* oob_begin, const int32_t* oob_members,
                                          int64_t n, const double* omega, double* sketch) {
    const int64_t total = static_cast<int64_t>(nleaves) * columns;
    for (int64_t t = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; t < total;
         t += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const int32_t leaf = static_cast<int32_t>(t % nleaves);
        const int64_t c = t / nleaves;
        const double* om = omega + c * n;
        double* y = sketch + c * n;
        double inbag_sum = 0.0;
        for (int32_t p = inbag_begin[leaf]; p < inbag_begin[leaf + 1]; ++p) {
            inbag_sum = fma(static_cast<double>(weights[p]), om[inbag_members[p]], inbag_sum);
        }
        double oob_sum = 0.0;
        for (int32_t q = oob_begin[leaf]; q < oob_begin[leaf + 1]; ++q) {
            oob_sum += om[oob_members[q]];
        }
        for (int32_t q = oob_begin[leaf]; q < oob_begin[leaf + 1]; ++q) {
            y[oob_members[q]] += inbag_sum;
        }
        for (int32_t p = inbag_begin[leaf]; p < inbag_begin[leaf + 1]; ++p) {
            y[inbag_members[p]] = fma(static_cast<double>(weights[p]), oob_sum,
                                      y[inbag_members[p]]);
        }
    }
}

__global__ void set_diagonal_to_one_kernel(double* out, int64_t n) {
    for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < n;
         i += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        out[i * n + i] = 1.0;
    }
}

__global__ void normalize_matrix_rows_by_oob_counts_kernel(double* out, int64_t n,
                                                           const int32_t* counts) {
    const int64_t total = n * n;
    for (int64_t t = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; t < total;
         t += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const int32_t c = counts[t / n];
        if (c >= 1) out[t] *= 1.0 / static_cast<double>(c);
    }
}

__global__ void make_symmetric_kernel(double* out, int64_t n) {
    const int64_t total = n * n;
    for (int64_t t = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; t < total;
         t += static_cast<int64_t>(gridDim.x) * blockDim.x) {
        const int64_t i = t / n;
        const int64_t j = t % n;
        if (i >= j) continue;
        const double mean = 0.5 * (out[i * n + j] + out[j * n + i]);
        out[i * n + j] = mean;
        out[j * n + i] = mean;
    }
}

bool is_device_memory(const void* p) {
    cudaPointerAttributes attributes{};
    if (cudaPointerGetAttributes(&attributes, p) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    return attributes.type == cudaMemoryTypeDevice || attributes.type == cudaMemoryTypeManaged;
}

bool launched() {
    cudaError_t err = cudaGetLastError();
    if (err == cudaSuccess) err = cudaStreamSynchronize(0);
    if (err != cudaSuccess) cudaGetLastError();
    return err == cudaSuccess;
}

}  // namespace

bool download(std::vector<double>& host, const double* device, size_t count) {
    host.resize(count);
    if (count == 0) return true;
    if (cudaMemcpy(host.data(), device, count * sizeof(double), cudaMemcpyDeviceToHost) !=
        cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    return true;
}

bool gemm(cublasHandle_t handle, bool transpose_a, bool transpose_b, int64_t m, int64_t n,
          int64_t k, const double* a, int64_t lda, const double* b, int64_t ldb, double* c,
          int64_t ldc, double beta) {
    const int64_t limit = 2147483647;
    if (handle == nullptr || m > limit || n > limit || k > limit || lda > limit || ldb > limit ||
        ldc > limit) {
        return false;
    }
    if (m == 0 || n == 0) return true;
    const double alpha = 1.0;
    const cublasStatus_t status = cublasDgemm(
        handle, transpose_a ? CUBLAS_OP_T : CUBLAS_OP_N, transpose_b ? CUBLAS_OP_T : CUBLAS_OP_N,
        static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), &alpha, a,
        static_cast<int>(lda), b, static_cast<int>(ldb), &beta, c, static_cast<int>(ldc));
    if (status != CUBLAS_STATUS_SUCCESS) {
        cudaGetLastError();
        return false;
    }
    return true;
}

// Orthonormal basis of the columns of y (n x cols) through the eigenvectors
// of its Gram matrix, twice so that rounding leaves no visible overlap.
// Directions below the relative floor are dropped; q gets the basis.
bool orthonormal_basis(cublasHandle_t handle, const double* y, int64_t n, int32_t cols,
                       DeviceBuffer<double>& q, int32_t& basis_columns) {
    basis_columns = 0;
    const double* source = y;
    int32_t width = cols;
    DeviceBuffer<double> previous;
    for (int pass = 0; pass < 2 && width > 0; ++pass) {
        DeviceBuffer<double> gram;
        if (gram.allocate(static_cast<size_t>(width) * width) != cudaSuccess) return false;
        if (!gemm(handle, true, false, width, width, n, source, n, source, n, gram.get(), width))
            return false;
        std::vector<double> g;
        if (!download(g, gram.get(), gram.size())) return false;
        const SmallEigen e = small_symmetric_eigen(std::move(g), width);
        const double top = e.values.empty() ? 0.0 : e.values[0];
        int32_t keep = 0;
        while (keep < width && top > 0.0 && e.values[keep] > kRelativeFloor * top) ++keep;
        if (keep == 0) {
            q.reset();
            return true;
        }
        std::vector<double> t(static_cast<size_t>(width) * keep);
        for (int32_t j = 0; j < keep; ++j) {
            const double s = 1.0 / std::sqrt(e.values[j]);
            for (int32_t i = 0; i < width; ++i) t[static_cast<size_t>(j) * width + i] =
                e.vectors[static_cast<size_t>(j) * width + i] * s;
        }
        DeviceBuffer<double> t_d;
        DeviceBuffer<double> next;
        if (t_d.assign(t.data(), t.size()) != cudaSuccess ||
            next.allocate(static_cast<size_t>(n) * keep) != cudaSuccess) {
            return false;
        }
        if (!gemm(handle, false, false, n, keep, width, source, n, t_d.get(), width, next.get(),
                  n)) {
            return false;
        }
        previous = std::move(next);
        source = previous.get();
        width = keep;
    }
    q = std::move(previous);
    basis_columns = width;
    return true;
}


LowRankDeviceState::~LowRankDeviceState() {
    if (cublas != nullptr) cublasDestroy(cublas);
    if (cusolver != nullptr) cusolverDnDestroy(cusolver);
    cudaGetLastError();
}

bool LowRankDeviceState::ensure_handles() {
    std::lock_guard<std::mutex> lock(lowrank_handle_mutex);
    if (cublas != nullptr && cusolver != nullptr) return true;
    cudaGetLastError();
    if (cublas == nullptr && cublasCreate(&cublas) != CUBLAS_STATUS_SUCCESS) {
        cublas = nullptr;
        cudaGetLastError();
        return false;
    }
    if (cusolver == nullptr && cusolverDnCreate(&cusolver) != CUSOLVER_STATUS_SUCCESS) {
        cusolver = nullptr;
        cublasDestroy(cublas);
        cublas = nullptr;
        cudaGetLastError();
        return false;
    }
    return true;
}

LowRankProximity::~LowRankProximity() {
    try {
        delete device_;
    } catch (...) {
    }
    device_ = nullptr;
}

bool LowRankProximity::is_ready() const {
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    return count > 0 && n_ >= 1;
}

LowRankDeviceState& LowRankProximity::device() {
    if (device_ == nullptr) device_ = new LowRankDeviceState();
    LowRankDeviceState& d = *device_;
    if (!d.sketch.empty() || n_ < 1) return d;
    d.range_columns = std::min(n_, 2 * target_rank_ + 10);
    d.corange_columns = std::min(n_, 2 * d.range_columns + 1);
    if (n_ <= 4 * d.range_columns) {
        // Small stores sketch the whole space: the core is then exact, which
        // matters because G is indefinite and its negative directions would
        // otherwise crowd the smaller positive ones out of a partial range.
        d.range_columns = n_;
        d.corange_columns = n_;
    }
    const size_t count = static_cast<size_t>(n_) * d.sketch_columns();
    if (!d.ensure_handles() || d.omega.allocate(count) != cudaSuccess ||
        d.sketch.allocate_zeroed(count) != cudaSuccess) {
        d.omega.reset();
        d.sketch.reset();
        return d;
    }
    launch(fill_gaussian_kernel, dim3(grid_for(static_cast<int64_t>(count))), dim3(256), 0,
           cudaStream_t(0), d.omega.get(), static_cast<int64_t>(count), kOmegaSeed);
    if (!launched()) {
        d.omega.reset();
        d.sketch.reset();
    }
    return d;
}

bool LowRankProximity::add_upper_triangle_fp16(const void* triangle, int32_t n) {
    if (triangle == nullptr || n != n_ || n_ < 1) return false;
    LowRankDeviceState& d = device();
    if (d.sketch.empty()) return false;
    const int64_t elements = triangle_elements(n_);
    DeviceBuffer<__half> copy;
    const __half* on_device = static_cast<const __half*>(triangle);
    if (!is_device_memory(triangle)) {
        if (copy.assign(static_cast<const __half*>(triangle), static_cast<size_t>(elements)) !=
            cudaSuccess) {
            cudaGetLastError();
            return false;
        }
        on_device = copy.get();
    }
    launch(sketch_triangle_fp16_kernel, dim3(grid_for(n_)), dim3(256), 0, cudaStream_t(0),
           on_device, static_cast<int64_t>(n_), static_cast<const double*>(d.omega.get()),
           d.sketch.get(), d.sketch_columns());
    if (!launched()) return false;
    d.sketch_changed = true;
    ++num_updates_;
    return true;
}

bool LowRankProximity::add_upper_triangle_quantized(const void* triangle, int32_t n,
                                                    int32_t level, float scale, float zero) {
    if (level == kFp16 || level == kFp32) return add_upper_triangle_fp16(triangle, n);
    if (triangle == nullptr || n != n_ || n_ < 1 || (level != kInt8 && level != kNf4)) {
        return false;
    }
    const int64_t elements = triangle_elements(n_);
    DeviceBuffer<__half> decoded;
    if (decoded.allocate(static_cast<size_t>(elements)) != cudaSuccess) return false;
    if (level == kInt8) {
        launch(dequantize_int8_upper_triangle_to_fp16_kernel, dim3(grid_for(elements)), dim3(256),
               0, cudaStream_t(0), static_cast<const int8_t*>(triangle), decoded.get(), elements,
               scale, zero);
    } else {
        launch(dequantize_nf4_upper_triangle_to_fp16_kernel, dim3(grid_for(elements)), dim3(256),
               0, cudaStream_t(0), static_cast<const uint8_t*>(triangle), decoded.get(),
               elements);
    }
    if (!launched()) return false;
    return add_upper_triangle_fp16(decoded.get(), n);
}

bool LowRankProximity::add_tree(const TreeProximityInput& tree) {
    if (tree.nodestatus == nullptr || tree.nodextr == nullptr || tree.nin == nullptr ||
        tree.n < n_ || n_ < 1) {
        return false;
    }
    LowRankDeviceState& d = device();
    if (d.sketch.empty()) return false;
    const LeafTables t =
        build_leaf_tables(tree.nodestatus, tree.node_count, tree.nodextr, tree.nin, tree.n);
    const bool use_weights = run_options.use_casewise;
    // Members and OOB samples below the store's n; the leaf total counts
    // every in-bag member, as the triangle producer does.
    std::vector<int32_t> inbag_begin(static_cast<size_t>(t.nleaves) + 1, 0);
    std::vector<int32_t> oob_begin(static_cast<size_t>(t.nleaves) + 1, 0);
    std::vector<int32_t> inbag;
    std::vector<float> weights;
    std::vector<int32_t> oob;
    std::vector<std::vector<int32_t>> oob_of_leaf(static_cast<size_t>(t.nleaves));
    for (int32_t i = 0; i < n_; ++i) {
        const int32_t leaf = t.nodexb[i];
        if (leaf >= 0 && tree.nin[i] <= 0) oob_of_leaf[leaf].push_back(i);
    }
    for (int32_t L = 0; L < t.nleaves; ++L) {
        int32_t total = 0;
        for (int32_t p = t.ndbegin[L]; p < t.ndbegin[L + 1]; ++p) total += tree.nin[t.leaf_members[p]];
        const bool skip = (use_weights && total < 1) || oob_of_leaf[L].empty();
        if (!skip) {
            for (int32_t p = t.ndbegin[L]; p < t.ndbegin[L + 1]; ++p) {
                const int32_t j = t.leaf_members[p];
                if (j >= n_) continue;
                inbag.push_back(j);
                weights.push_back(use_weights ? static_cast<float>(tree.nin[j]) /
                                                    static_cast<float>(total)
                                              : 1.0f);
            }
            oob.insert(oob.end(), oob_of_leaf[L].begin(), oob_of_leaf[L].end());
        }
        inbag_begin[L + 1] = static_cast<int32_t>(inbag.size());
        oob_begin[L + 1] = static_cast<int32_t>(oob.size());
    }
    ++num_updates_;
    if (inbag.empty() || oob.empty()) return true;  // the tree pairs nothing
    DeviceBuffer<int32_t> inbag_begin_d, inbag_d, oob_begin_d, oob_d;
    DeviceBuffer<float> weights_d;
    if (inbag_begin_d.assign(inbag_begin.data(), inbag_begin.size()) != cudaSuccess ||
        inbag_d.assign(inbag.data(), inbag.size()) != cudaSuccess ||
        weights_d.assign(weights.data(), weights.size()) != cudaSuccess ||
        oob_begin_d.assign(oob_begin.data(), oob_begin.size()) != cudaSuccess ||
        oob_d.assign(oob.data(), oob.size()) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    const int64_t threads = static_cast<int64_t>(t.nleaves) * d.sketch_columns();
    launch(sketch_leaf_tables_kernel, dim3(grid_for(threads)), dim3(256), 0, cudaStream_t(0),
           t.nleaves, d.sketch_columns(), static_cast<const int32_t*>(inbag_begin_d.get()),
           static_cast<const int32_t*>(inbag_d.get()), static_cast<const float*>(weights_d.get()),
           static_cast<const int32_t*>(oob_begin_d.get()),
           static_cast<const int32_t*>(oob_d.get()), static_cast<int64_t>(n_),
           static_cast<const double*>(d.omega.get()), d.sketch.get());
    if (!launched()) return false;
    d.sketch_changed = true;
    return true;
}

void LowRankProximity::add_dense_matrix(const double* matrix, int32_t n, int32_t /*unused*/) {
    if (matrix == nullptr || n != n_ || n_ < 1) {
        throw std::runtime_error("Low-rank proximity: the matrix does not match the store");
    }
    const int64_t N = n_;
    std::vector<uint16_t> packed(static_cast<size_t>(triangle_elements(N)));
    for (int64_t r = 0; r < N; ++r) {
        for (int64_t c = r; c < N; ++c) {
            packed[static_cast<size_t>(triangle_index(r, c, N))] =
                float_to_half_bits(static_cast<float>(matrix[r * N + c]));
        }
    }
    if (!add_upper_triangle_fp16(packed.data(), n_)) {
        throw std::runtime_error(
            "Low-rank proximity: the device failed while adding the proximity matrix");
    }
}

// Factors from the sketch: Q spans the range columns, the core C = Q^T G Q is
// solved in least squares from (Phi^T Q) C = Z^T Q (Phi, Z the co-range
// columns of Omega and of the sketch), and its top positive eigenpairs give
// A = Q U sqrt(Lambda).
bool LowRankProximity::refresh_factors() {
    LowRankDeviceState& d = device();
    if (!d.sketch_changed) return true;
    if (d.sketch.empty()) return false;
    const int64_t n = n_;
    const int32_t k = d.range_columns;
    const int32_t l = d.corange_columns;
    DeviceBuffer<double> q;
    int32_t kq = 0;
    if (!orthonormal_basis(d.cublas, d.sketch.get(), n, k, q, kq)) return false;
    d.A.reset();
    d.B.reset();
    d.quantized = QuantizedFactor();
    rank_ = 0;
    if (kq == 0) {
        d.sketch_changed = false;
        return true;
    }
    const double* phi = d.omega.get() + n * k;
    const double* z = d.sketch.get() + n * k;
    DeviceBuffer<double> m_d, r_d;
    if (m_d.allocate(static_cast<size_t>(l) * kq) != cudaSuccess ||
        r_d.allocate(static_cast<size_t>(l) * kq) != cudaSuccess) {
        return false;
    }
    if (!gemm(d.cublas, true, false, l, kq, n, phi, n, q.get(), n, m_d.get(), l) ||
        !gemm(d.cublas, true, false, l, kq, n, z, n, q.get(), n, r_d.get(), l)) {
        return false;
    }
    std::vector<double> M, R;
    if (!download(M, m_d.get(), m_d.size()) || !download(R, r_d.get(), r_d.size())) return false;
    // Normal equations of the small least-squares problem: Phi^T Q is a
    // Gaussian l x kq matrix with l > 2 kq, well conditioned.
    std::vector<double> mtm(static_cast<size_t>(kq) * kq, 0.0);
    std::vector<double> mtr(static_cast<size_t>(kq) * kq, 0.0);
    for (int32_t a = 0; a < kq; ++a) {
        for (int32_t b = 0; b < kq; ++b) {
            double s1 = 0.0, s2 = 0.0;
            for (int32_t i = 0; i < l; ++i) {
                s1 += M[static_cast<size_t>(a) * l + i] * M[static_cast<size_t>(b) * l + i];
                s2 += M[static_cast<size_t>(a) * l + i] * R[static_cast<size_t>(b) * l + i];
            }
            mtm[static_cast<size_t>(b) * kq + a] = s1;
            mtr[static_cast<size_t>(b) * kq + a] = s2;
        }
    }
    const SmallEigen normal = small_symmetric_eigen(mtm, kq);
    std::vector<double> core(static_cast<size_t>(kq) * kq, 0.0);
    {
        // core = W diag(1/e) W^T mtr
        std::vector<double> wt_mtr(static_cast<size_t>(kq) * kq, 0.0);
        const double top = normal.values.empty() ? 0.0 : normal.values[0];
        for (int32_t a = 0; a < kq; ++a) {
            const double e = normal.values[a];
            if (!(e > kRelativeFloor * top)) continue;
            for (int32_t b = 0; b < kq; ++b) {
                double s = 0.0;
                for (int32_t i = 0; i < kq; ++i)
                    s += normal.vectors[static_cast<size_t>(a) * kq + i] *
                         mtr[static_cast<size_t>(b) * kq + i];
                wt_mtr[static_cast<size_t>(b) * kq + a] = s / e;
            }
        }
        for (int32_t b = 0; b < kq; ++b) {
            for (int32_t i = 0; i < kq; ++i) {
                double s = 0.0;
                for (int32_t a = 0; a < kq; ++a)
                    s += normal.vectors[static_cast<size_t>(a) * kq + i] *
                         wt_mtr[static_cast<size_t>(b) * kq + a];
                core[static_cast<size_t>(b) * kq + i] = s;
            }
        }
    }
    const SmallEigen e = small_symmetric_eigen(std::move(core), kq);
    double largest = 0.0;
    for (double v : e.values) largest = std::max(largest, std::fabs(v));
    int32_t r = 0;
    while (r < std::min(target_rank_, kq) && e.values[r] > 0.0 &&
           e.values[r] > kRelativeFloor * largest) {
        ++r;
    }
    d.sketch_changed = false;
    if (r == 0) return true;
    std::vector<double> f(static_cast<size_t>(kq) * r);
    for (int32_t j = 0; j < r; ++j) {
        const double s = std::sqrt(e.values[j]);
        for (int32_t i = 0; i < kq; ++i)
            f[static_cast<size_t>(j) * kq + i] = e.vectors[static_cast<size_t>(j) * kq + i] * s;
    }
    DeviceBuffer<double> f_d;
    if (f_d.assign(f.data(), f.size()) != cudaSuccess ||
        d.A.allocate(static_cast<size_t>(n) * r) != cudaSuccess ||
        !gemm(d.cublas, false, false, n, r, kq, q.get(), n, f_d.get(), kq, d.A.get(), n)) {
        d.A.reset();
        d.sketch_changed = true;
        return false;
    }
    rank_ = r;
    return true;
}

bool LowRankProximity::finalize(int32_t total_updates, bool quantize) {
    num_updates_ = total_updates;
    if (n_ < 1) return true;
    if (!refresh_factors()) return false;
    LowRankDeviceState& d = *device_;
    if (!quantize || quant_level_ == kFp32 || d.A.empty()) return true;
    if (quant_level_ != kFp16 && quant_level_ != kInt8 && quant_level_ != kNf4) return true;
    QuantizedFactor coded;
    if (quantize_factor(d.A.get(), n_, rank_, quant_level_, coded) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    d.quantized = std::move(coded);
    d.A.reset();
    d.B.reset();
    return true;
}

void LowRankProximity::get_factors(const double** A, const double** B, int32_t* rank) {
    *A = nullptr;
    *B = nullptr;
    *rank = 0;
    if (n_ < 1 || !refresh_factors() || rank_ < 1) return;
    LowRankDeviceState& d = *device_;
    const size_t count = static_cast<size_t>(n_) * rank_;
    if (d.A.empty()) {
        if (d.quantized.codes.empty() || d.A.allocate(count) != cudaSuccess) return;
        if (dequantize_factor(d.quantized, d.A.get()) != cudaSuccess) {
            cudaGetLastError();
            d.A.reset();
            return;
        }
    }
    if (d.B.size() != count) {
        if (d.B.allocate(count) != cudaSuccess) return;
    }
    if (cudaMemcpy(d.B.get(), d.A.get(), count * sizeof(double), cudaMemcpyDeviceToDevice) !=
        cudaSuccess) {
        cudaGetLastError();
        return;
    }
    *A = d.A.get();
    *B = d.B.get();
    *rank = rank_;
}

int32_t LowRankProximity::reconstruct_full_matrix(double* out, int32_t n) {
    if (out == nullptr || n != n_ || n_ < 1) return cudaErrorInvalidValue;
    const double* A = nullptr;
    const double* B = nullptr;
    int32_t r = 0;
    get_factors(&A, &B, &r);
    const int64_t N = n_;
    if (A == nullptr) {
        const cudaError_t err = cudaMemset(out, 0, static_cast<size_t>(N * N) * sizeof(double));
        if (err != cudaSuccess) cudaGetLastError();
        return err;
    }
    if (!gemm(device_->cublas, false, true, N, N, r, A, N, B, N, out, N)) {
        return cudaErrorUnknown;
    }
    const dim3 grid_rows(grid_for(N));
    const dim3 grid_all(grid_for(N * N));
    launch(set_diagonal_to_one_kernel, grid_rows, dim3(256), 0, cudaStream_t(0), out, N);
    if (!launched()) return cudaErrorLaunchFailure;
    if (oob_counts_.empty()) return cudaSuccess;
    DeviceBuffer<int32_t> counts;
    cudaError_t err = counts.assign(oob_counts_.data(), oob_counts_.size());
    if (err != cudaSuccess) return err;
    launch(normalize_matrix_rows_by_oob_counts_kernel, grid_all, dim3(256), 0, cudaStream_t(0),
           out, N, static_cast<const int32_t*>(counts.get()));
    launch(make_symmetric_kernel, grid_all, dim3(256), 0, cudaStream_t(0), out, N);
    err = cudaGetLastError();
    if (err == cudaSuccess) err = cudaStreamSynchronize(0);
    return err;
}

void LowRankProximity::truncate_rank(int32_t k) {
    if (k < 1 || n_ < 1) return;
    const double* A = nullptr;
    const double* B = nullptr;
    int32_t r = 0;
    get_factors(&A, &B, &r);
    if (A == nullptr || k >= r) return;
    LowRankDeviceState& d = *device_;
    // Columns come in descending eigenvalue order and are orthogonal: the
    // first k are the best rank-k part.
    DeviceBuffer<double> kept;
    const size_t count = static_cast<size_t>(n_) * k;
    if (kept.allocate(count) != cudaSuccess ||
        cudaMemcpy(kept.get(), A, count * sizeof(double), cudaMemcpyDeviceToDevice) !=
            cudaSuccess) {
        cudaGetLastError();
        return;
    }
    const bool was_quantized = !d.quantized.codes.empty();
    d.A = std::move(kept);
    d.B.reset();
    d.quantized = QuantizedFactor();
    rank_ = k;
    target_rank_ = k;
    if (was_quantized && quantize_factor(d.A.get(), n_, rank_, quant_level_, d.quantized) ==
                             cudaSuccess) {
        d.A.reset();
    }
    cudaGetLastError();
}

int32_t LowRankProximity::initialize_from_dense(const double* matrix, int32_t n) {
    if (matrix == nullptr || n != n_ || n_ < 1) return cudaErrorInvalidValue;
    LowRankDeviceState& d = device();
    if (d.sketch.empty()) return cudaErrorMemoryAllocation;
    const int64_t N = n_;
    DeviceBuffer<double> full, w, work;
    DeviceBuffer<int> info;
    cudaError_t err;
    if ((err = full.assign(matrix, static_cast<size_t>(N * N))) != cudaSuccess ||
        (err = w.allocate(static_cast<size_t>(N))) != cudaSuccess ||
        (err = info.allocate_zeroed(1)) != cudaSuccess) {
        return err;
    }
    // The matrix becomes the sketched matrix too, so later updates add to it.
    if (!gemm(d.cublas, false, false, N, d.sketch_columns(), N, full.get(), N, d.omega.get(), N,
              d.sketch.get(), N)) {
        return cudaErrorUnknown;
    }
    int lwork = 0;
    if (cusolverDnDsyevd_bufferSize(d.cusolver, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                                    static_cast<int>(N), full.get(), static_cast<int>(N), w.get(),
                                    &lwork) != CUSOLVER_STATUS_SUCCESS ||
        work.allocate(static_cast<size_t>(std::max(lwork, 1))) != cudaSuccess ||
        cusolverDnDsyevd(d.cusolver, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_UPPER,
                         static_cast<int>(N), full.get(), static_cast<int>(N), w.get(),
                         work.get(), lwork, info.get()) != CUSOLVER_STATUS_SUCCESS) {
        cudaGetLastError();
        return cudaErrorUnknown;
    }
    int info_host = 0;
    std::vector<double> values;
    if ((err = info.download(&info_host, 1)) != cudaSuccess) return err;
    if (info_host != 0) return cudaErrorUnknown;
    if (!download(values, w.get(), static_cast<size_t>(N))) return cudaErrorUnknown;
    // Ascending eigenvalues: the largest positive ones come from the end.
    int32_t r = 0;
    while (r < target_rank_ && values[static_cast<size_t>(N - 1 - r)] > 0.0) ++r;
    d.A.reset();
    d.B.reset();
    d.quantized = QuantizedFactor();
    rank_ = r;
    d.sketch_changed = false;
    ++num_updates_;
    if (r == 0) return cudaSuccess;
    if ((err = d.A.allocate(static_cast<size_t>(N) * r)) != cudaSuccess) return err;
    for (int32_t j = 0; j < r; ++j) {
        const int64_t source = N - 1 - j;
        const double s = std::sqrt(values[static_cast<size_t>(source)]);
        if (cudaMemcpy(d.A.get() + j * N, full.get() + source * N, sizeof(double) * N,
                       cudaMemcpyDeviceToDevice) != cudaSuccess ||
            cublasDscal(d.cublas, static_cast<int>(N), &s, d.A.get() + j * N, 1) !=
                CUBLAS_STATUS_SUCCESS) {
            cudaGetLastError();
            return cudaErrorUnknown;
        }
    }
    if (quant_level_ == kFp16 || quant_level_ == kInt8 || quant_level_ == kNf4) {
        err = quantize_factor(d.A.get(), n_, rank_, quant_level_, d.quantized);
        if (err != cudaSuccess) return err;
    }
    err = cudaStreamSynchronize(0);
    return err;
}

}  // namespace cuda
}  // namespace rf
