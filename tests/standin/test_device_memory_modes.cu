// The stand-in's checking modes. Strict pointer checks: a host pointer inside
// a record a kernel takes by value, a copy whose host end lies in device
// memory, host operands of cuBLAS and cuSOLVER. Guarded device memory: host
// code cannot read or write device memory between device operations, as on a
// GPU; the entries whose arguments mix host and device memory run under it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cublas_v2.h>
#include <cusolverDn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/node_arrays.hpp"
#include "cuda/common/launch.cuh"
#include "cuda/common/sparse_csr_device.cuh"
#include "cuda/lowrank/lowrank_quantization.cuh"
#include "cuda/lowrank/tree_proximity_triangles.cuh"
#include "cuda/sparse/sparse_node_queue_grower.cuh"
#include "cuda/sparse/sparse_trainer_kernels.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/one_column_csr.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN)

namespace {

struct Span {
    int32_t n;
    const int32_t* in;
    int32_t* out;
};

struct Scaled {
    float scale;
    Span span;
};

__global__ void copy_span_kernel(Span s) {
    const int32_t i = static_cast<int32_t>(threadIdx.x);
    if (i < s.n) s.out[i] = s.in[i];
}

__global__ void copy_scaled_kernel(Scaled r) {
    const int32_t i = static_cast<int32_t>(threadIdx.x);
    if (i < r.span.n) r.span.out[i] = static_cast<int32_t>(r.scale * r.span.in[i]);
}

__global__ void root_status_kernel(rf::NodeArraysView tree, int32_t* out) {
    out[0] = tree.nodestatus[0] + tree.treemap[0];
}

class DeviceMemoryModes : public DeviceTest {
protected:
    static void use_modes(bool strict, bool guarded) {
        kav_standin::Controls c = with_device();
        c.strict = strict;
        c.guarded = guarded;
        kav_standin::set_controls(c);
    }
    // After an expected fault: the device is usable again, nothing leaked.
    static void reset_after_fault() {
        ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
        cudaGetLastError();
    }
};

TEST_F(DeviceMemoryModes, StrictLaunchesFindHostPointersInsideRecords) {
    use_modes(true, false);
    const std::vector<int32_t> values = {3, 1, 4, 1};
    std::vector<int32_t> host_out(4, 0);
    std::vector<int32_t> host_status = {1, 0};
    struct Case {
        const char* what;
        bool host_in, host_out, nested, node_arrays;
    };
    const Case cases[] = {
        {"device record", false, false, false, false},
        {"host output in a record", false, true, false, false},
        {"host input in a nested record", true, false, true, false},
        {"device nested record", false, false, true, false},
        {"host array in NodeArraysView", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceArray<int32_t> in(values), out(4), status(std::vector<int32_t>{1, 0}),
            map(std::vector<int32_t>{1, 2, 0, 0});
        const int32_t* src = c.host_in ? values.data() : in.get();
        int32_t* dst = c.host_out ? host_out.data() : out.get();
        const Span span{4, src, dst};
        bool faults = c.host_in || c.host_out;
        if (c.node_arrays) {
            rf::NodeArraysView tree{map.get(), host_status.data()};
            rf::cuda::launch(root_status_kernel, 1, 1, 0, nullptr, tree, out.get());
            faults = true;
        } else if (c.nested) {
            rf::cuda::launch(copy_scaled_kernel, 1, 4, 0, nullptr, Scaled{2.0f, span});
        } else {
            rf::cuda::launch(copy_span_kernel, 1, 4, 0, nullptr, span);
        }
        if (!faults) {
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<int32_t> got = out.to_host();
            EXPECT_EQ(got[0], c.nested ? 6 : 3);
            continue;
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
        EXPECT_EQ(host_out, std::vector<int32_t>(4, 0)) << "the kernel must not run";
        reset_after_fault();
    }
}

TEST_F(DeviceMemoryModes, StrictCopiesKeepTheHostEndOutOfDeviceMemory) {
    DeviceArray<int32_t> a(std::vector<int32_t>{1, 2}), b(2);
    std::vector<int32_t> host(2, 0);
    const size_t bytes = 2 * sizeof(int32_t);
    struct Case {
        const char* what;
        void* dst;
        const void* src;
        cudaMemcpyKind kind;
        cudaError_t strict;
    };
    const Case cases[] = {
        {"host to device", b.get(), host.data(), cudaMemcpyHostToDevice, cudaSuccess},
        {"device to host", host.data(), a.get(), cudaMemcpyDeviceToHost, cudaSuccess},
        {"device source named host", b.get(), a.get(), cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"device target named host", a.get(), b.get(), cudaMemcpyDeviceToHost,
         cudaErrorInvalidValue},
        {"device memory in a host copy", host.data(), a.get(), cudaMemcpyHostToHost,
         cudaErrorInvalidValue},
        {"either side by address", b.get(), a.get(), cudaMemcpyDefault, cudaSuccess},
    };
    for (const bool strict : {false, true}) {
        use_modes(strict, false);
        for (const Case& c : cases) {
            EXPECT_EQ(cudaMemcpy(c.dst, c.src, bytes, c.kind), strict ? c.strict : cudaSuccess)
                << c.what << (strict ? " (strict)" : "");
            cudaGetLastError();
        }
    }
}

TEST_F(DeviceMemoryModes, StrictLibraryCallsTakeDeviceOperandsAndModeScalars) {
    use_modes(true, false);
    cublasHandle_t blas = nullptr;
    ASSERT_EQ(cublasCreate(&blas), CUBLAS_STATUS_SUCCESS);
    const double one = 1.0;
    std::vector<double> host_x = {1.0, 2.0};
    {
        DeviceArray<double> x(host_x), y(std::vector<double>{0.0, 0.0});
        EXPECT_EQ(cublasDaxpy(blas, 2, &one, x.get(), 1, y.get(), 1), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(y.to_host(), host_x);
        // A host vector: the device faults.
        EXPECT_EQ(cublasDaxpy(blas, 2, &one, host_x.data(), 1, y.get(), 1),
                  CUBLAS_STATUS_EXECUTION_FAILED);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    }
    reset_after_fault();
    {
        // The scalar on the side the pointer mode names.
        DeviceArray<double> x(host_x), alpha(std::vector<double>{2.0});
        EXPECT_EQ(cublasDscal(blas, 2, alpha.get(), x.get(), 1), CUBLAS_STATUS_EXECUTION_FAILED);
    }
    reset_after_fault();
    {
        DeviceArray<double> x(host_x), alpha(std::vector<double>{2.0});
        ASSERT_EQ(cublasSetPointerMode(blas, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(cublasDscal(blas, 2, alpha.get(), x.get(), 1), CUBLAS_STATUS_SUCCESS);
        EXPECT_EQ(x.to_host(), (std::vector<double>{2.0, 4.0}));
        EXPECT_EQ(cublasDscal(blas, 2, &one, x.get(), 1), CUBLAS_STATUS_EXECUTION_FAILED);
    }
    reset_after_fault();
    EXPECT_EQ(cublasDestroy(blas), CUBLAS_STATUS_SUCCESS);

    cusolverDnHandle_t solver = nullptr;
    ASSERT_EQ(cusolverDnCreate(&solver), CUSOLVER_STATUS_SUCCESS);
    {
        int lwork = 0;
        DeviceArray<double> a(std::vector<double>{2.0, 0.0, 0.0, 3.0}), w(2);
        ASSERT_EQ(cusolverDnDsyevd_bufferSize(solver, CUSOLVER_EIG_MODE_VECTOR,
                                              CUBLAS_FILL_MODE_LOWER, 2, a.get(), 2, w.get(),
                                              &lwork),
                  CUSOLVER_STATUS_SUCCESS);
        DeviceArray<double> work(static_cast<size_t>(lwork));
        DeviceArray<int> info(1);
        EXPECT_EQ(cusolverDnDsyevd(solver, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, 2,
                                   a.get(), 2, w.get(), work.get(), lwork, info.get()),
                  CUSOLVER_STATUS_SUCCESS);
        EXPECT_EQ(w.to_host(), (std::vector<double>{2.0, 3.0}));
        int host_info = 0;  // cuSOLVER writes its info to device memory
        EXPECT_EQ(cusolverDnDsyevd(solver, CUSOLVER_EIG_MODE_VECTOR, CUBLAS_FILL_MODE_LOWER, 2,
                                   a.get(), 2, w.get(), work.get(), lwork, &host_info),
                  CUSOLVER_STATUS_EXECUTION_FAILED);
    }
    EXPECT_EQ(cusolverDnDestroy(solver), CUSOLVER_STATUS_SUCCESS);
    reset_after_fault();
}

// Host code touching device memory: the kind of fault the guard exists for.
// (Volatile, so that the compiler keeps an access whose result is unused.)
void write_through(int32_t* device_pointer) { *static_cast<volatile int32_t*>(device_pointer) = 5; }
int32_t read_through(const int32_t* device_pointer) {
    return *static_cast<const volatile int32_t*>(device_pointer);
}

TEST_F(DeviceMemoryModes, GuardedMemoryOpensOnlyForDeviceOperations) {
    use_modes(false, true);
    DeviceArray<int32_t> in(std::vector<int32_t>{3, 1, 4, 1}), out(4);
    ASSERT_EQ(cudaMemset(out.get(), 0, 4 * sizeof(int32_t)), cudaSuccess);
    rf::cuda::launch(copy_span_kernel, 1, 4, 0, nullptr, Span{4, in.get(), out.get()});
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.to_host(), (std::vector<int32_t>{3, 1, 4, 1}));
    for (int round = 0; round < 2; ++round) {
        // Freed and allocated again: the released range is reused.
        const DeviceArray<int32_t> again(std::vector<int32_t>{9 + round});
        EXPECT_EQ(again.to_host(), std::vector<int32_t>{9 + round});
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(write_through(out.get()), "guarded device memory: host code read or wrote");
    EXPECT_DEATH(read_through(in.get()), "guarded device memory: host code read or wrote");
    // Without the mode the same memory is plain host memory again.
    use_modes(false, false);
    EXPECT_EQ(read_through(in.get()), 3);
}

// The resources a GPU build gives a kernel (kernel_resources.py --table):
// reported by cudaFuncGetAttributes, and a launch beyond them refused.
TEST_F(DeviceMemoryModes, ResourceTableLimitsLaunchesAsTheBuildsCodeWould) {
    const std::string table =
        ::testing::TempDir() + "kav_kernel_resources_" + std::to_string(::getpid()) + ".tsv";
    std::ofstream(table) << "copy_span_kernel\t128\t40000\t0\t255\n"
                         << "copy_scaled_kernel\t32\t0\t256\t255\n";
    setenv("KAV_STANDIN_KERNEL_RESOURCES", table.c_str(), 1);
    cudaFuncAttributes attr{};
    ASSERT_EQ(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(copy_span_kernel)),
              cudaSuccess);
    EXPECT_EQ(attr.numRegs, 128);
    EXPECT_EQ(attr.sharedSizeBytes, 40000u);
    EXPECT_EQ(attr.maxThreadsPerBlock, 512);  // 128 registers: 16 warps fill a block's 65,536
    ASSERT_EQ(cudaFuncGetAttributes(&attr, reinterpret_cast<const void*>(copy_scaled_kernel)),
              cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 256);  // its launch bounds
    DeviceArray<int32_t> in(std::vector<int32_t>(1024, 1)), out(1024);
    const Span span{1024, in.get(), out.get()};
    struct Case {
        const char* what;
        unsigned threads;
        size_t shared;
        cudaError_t expected;
    };
    const Case cases[] = {
        {"within the registers", 512, 0, cudaSuccess},
        {"beyond the registers", 1024, 0, cudaErrorLaunchOutOfResources},
        {"static and dynamic shared within 48 KB", 512, 9000, cudaSuccess},
        {"static and dynamic shared beyond 48 KB", 512, 10000, cudaErrorInvalidValue},
    };
    for (const Case& c : cases) {
        rf::cuda::launch(copy_span_kernel, 1, c.threads, c.shared, nullptr, span);
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    }
    rf::cuda::launch(copy_scaled_kernel, 1, 512, 0, nullptr, Scaled{1.0f, span});
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources) << "beyond the launch bounds";
    unsetenv("KAV_STANDIN_KERNEL_RESOURCES");
    rf::cuda::launch(copy_span_kernel, 1, 1024, 0, nullptr, span);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "without a table";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::remove(table.c_str());
}

void launch_shapes_then_exit(const std::string& path) {
    setenv("KAV_STANDIN_LAUNCH_SHAPES", path.c_str(), 1);
    DeviceArray<int32_t> in(std::vector<int32_t>(64, 1)), out(64);
    for (const unsigned threads : {4u, 4u, 32u})
        rf::cuda::launch(copy_span_kernel, 2, threads, threads == 32 ? 128 : 0, nullptr,
                         Span{64, in.get(), out.get()});
    std::exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 1);
}

// Every distinct launch shape, written at exit for kernel_resources.py --check.
TEST_F(DeviceMemoryModes, LaunchShapesAreWrittenAtExit) {
    const std::string path = ::testing::TempDir() + "kav_launch_shapes.tsv";
    std::remove(path.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(launch_shapes_then_exit(path), ::testing::ExitedWithCode(0), "");
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"(anonymous namespace)::copy_span_kernel\t4\t0",
                                               "(anonymous namespace)::copy_span_kernel\t32\t128"}));
    std::remove(path.c_str());
}

// The node-queue grower reads the batch on the host and writes every tree's
// arrays, node count included, to device memory: by copies only.
TEST_F(DeviceMemoryModes, NodeQueueGrowerRunsGuardedAndStrict) {
    use_modes(true, true);
    const int32_t n = 40, trees = 2, maxnode = 9;
    std::vector<int32_t> labels(n);
    for (int32_t i = 0; i < n; ++i) labels[i] = i % 2;
    rf::cuda::DeviceCsrMatrix matrix;
    ASSERT_EQ(matrix.upload(kavtest::one_column(n), nullptr), cudaSuccess);
    DeviceArray<int32_t> labels_d(labels), nin_d(std::vector<int32_t>(trees * n, 1)),
        seeds(std::vector<int32_t>{7, 8});
    DeviceArray<curandStateXORWOW> states(trees);
    rf::cuda::launch(rf::cuda::gpu_init_rng_kernel, 1, trees, 0, nullptr, states.get(),
                     static_cast<const int32_t*>(seeds.get()), trees);
    DeviceArray<int32_t> status(trees * maxnode), var(trees * maxnode), map(2 * trees * maxnode),
        cls(trees * maxnode), counts(trees);
    DeviceArray<float> split(trees * maxnode);
    const rf::cuda::CudaSparseMatrixCSR view = matrix.view();
    ASSERT_EQ(rf::cuda::grow_sparse_forest_node_queue(
                  trees, &view, labels_d.get(), nin_d.get(), nullptr, n, 1, 2, 1, maxnode, 1,
                  states.get(), status.get(), var.get(), split.get(), map.get(), cls.get(),
                  nullptr, counts.get(), nullptr),
              0);
    EXPECT_EQ(counts.to_host(), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// The triangle producers read the tree on the host and write device (FP16)
// or host (coded, RF-GAP) triangles.
TEST_F(DeviceMemoryModes, TriangleProducersRunGuardedAndStrict) {
    use_modes(true, true);
    const int32_t n = 8;
    const std::vector<int32_t> nodestatus = {1, -1, -1};
    const std::vector<int32_t> nodextr = {1, 1, 1, 2, 2, 2, 0, 1};
    const std::vector<int32_t> nin = {1, 2, 0, 0, 1, 0, 3, 0};
    const size_t elements = n * (n + 1) / 2;
    rf::GpuStepOptions options;
    options.use_casewise = true;
    DeviceArray<__half> fp16(elements);
    rf::cuda::tree_proximity_upper_triangle(nodestatus.data(), nodextr.data(), nin.data(), n, 3,
                                            rf::cuda::kFp16, fp16.get(), options);
    const std::vector<__half> h = fp16.to_host();
    EXPECT_NEAR(__half2float(h[rf::cuda::triangle_index(1, 2, n)]), 2.0 / 3, 1e-3);
    DeviceArray<int8_t> int8_d(elements);
    std::vector<int8_t> int8_h(elements, 0);
    std::vector<uint8_t> nf4((elements + 1) / 2, 0);
    std::vector<__half> gap(elements, __float2half_rn(0.0f));
    for (void* triangle : {static_cast<void*>(int8_d.get()), static_cast<void*>(int8_h.data())})
        rf::cuda::tree_proximity_upper_triangle(nodestatus.data(), nodextr.data(), nin.data(), n,
                                                3, rf::cuda::kInt8, triangle, options);
    rf::cuda::tree_proximity_upper_triangle(nodestatus.data(), nodextr.data(), nin.data(), n, 3,
                                            rf::cuda::kNf4, nf4.data(), options);
    rf::cuda::rfgap_proximity_upper_triangle_fp16(nin.data(), nodextr.data(), n, gap.data(),
                                                  options);
    EXPECT_EQ(int8_h[rf::cuda::triangle_index(0, 2, n)], 42);
    EXPECT_EQ(int8_d.to_host(), int8_h);
    EXPECT_NEAR(__half2float(gap[rf::cuda::triangle_index(1, 2, n)]), 2.0 / 3, 1e-3);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace

#endif  // KAV_STANDIN
