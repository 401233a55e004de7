// The stand-in's kernel profile: how parallel a kernel is, from the time each
// thread runs between barriers. Timed measurements use a launch during which
// the operating system did not preempt the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN)
namespace {

__device__ float spin(int iterations, float seed) {
    float acc = seed;
    for (int i = 0; i < iterations; ++i) acc = acc * 0.9999f + 1.0f;
    return acc;
}

// Thread 0 does everything while the others wait at the barrier.
__global__ void one_thread_works_kernel(float* out, int iterations) {
    float acc = 0.0f;
    if (threadIdx.x == 0) acc = spin(iterations, static_cast<float>(blockIdx.x));
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Every thread does the same loop.
__global__ void every_thread_works_kernel(float* out, int iterations) {
    const float acc = spin(iterations, static_cast<float>(threadIdx.x));
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Two halves of equal work with the warp's barrier between: warps meet on
// their own and run side by side.
__global__ void warps_work_in_halves_kernel(float* out, int iterations) {
    float acc = spin(iterations, static_cast<float>(threadIdx.x));
    __syncwarp();
    acc = spin(iterations, acc);
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Threads that only meet at barriers: nothing of a kernel's own to time.
__global__ void barriers_only_kernel(float* out, int barriers) {
    for (int i = 0; i < barriers; ++i) __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f;
}

class StandinProfile : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        kav_standin::Controls c = kav_standin::controls();
        c.profile = true;
        kav_standin::set_controls(c);
        kav_standin::profile(true);
    }
    void TearDown() override {
        kav_standin::profile(true);
        DeviceTest::TearDown();
    }

    // The best of nine launches that the operating system did not preempt
    // (slices are wall-clock times; a busy machine stretches some): per field
    // the largest utilisation and the smallest times. nullopt when fewer than
    // three ran undisturbed: the machine is too busy to time.
    template <typename Kernel>
    std::optional<kav_standin::KernelProfile> undisturbed(Kernel kernel, unsigned blocks,
                                                          unsigned threads, int iterations) {
        DeviceArray<float> out(static_cast<size_t>(blocks) * threads);
        std::optional<kav_standin::KernelProfile> best;
        int kept = 0;
        for (int attempt = 0; attempt < 100 && kept < 9; ++attempt) {
            kav_standin::profile(true);
            const Clocks before = Clocks::now();
            rf::cuda::launch(kernel, dim3(blocks), dim3(threads), 0, nullptr, out.get(), iterations);
            if (!Clocks::now().ran_alone_since(before)) continue;
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<kav_standin::KernelProfile> table = kav_standin::profile(true);
            EXPECT_EQ(table.size(), 1u);
            if (table.size() != 1) return std::nullopt;
            const kav_standin::KernelProfile& p = table.front();
            ++kept;
            if (!best) {
                best = p;
                continue;
            }
            best->utilisation = std::max(best->utilisation, p.utilisation);
            best->work_s = std::min(best->work_s, p.work_s);
            best->critical_path_s = std::min(best->critical_path_s, p.critical_path_s);
            best->block_path_s = std::min(best->block_path_s, p.block_path_s);
        }
        if (kept < 3) return std::nullopt;
        return best;
    }

    // The grid runs on the calling thread. A launch ran undisturbed when the
    // thread was not switched out and its CPU time is nearly all of the
    // elapsed time: a sandbox may not count its switches, and a throttled or
    // shared core stretches the wall clock without one.
    struct Clocks {
        long involuntary_switches = 0;
        double wall_s = 0;
        double cpu_s = 0;

        static Clocks now() {
            Clocks c;
            rusage usage{};
            getrusage(RUSAGE_THREAD, &usage);
            c.involuntary_switches = usage.ru_nivcsw;
            c.wall_s = seconds(CLOCK_MONOTONIC);
            c.cpu_s = seconds(CLOCK_THREAD_CPUTIME_ID);
            return c;
        }
        bool ran_alone_since(const Clocks& start) const {
            return involuntary_switches == start.involuntary_switches &&
                   cpu_s - start.cpu_s >= 0.95 * (wall_s - start.wall_s);
        }
        static double seconds(clockid_t clock) {
            timespec t{};
            clock_gettime(clock, &t);
            return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
        }
    };
};

#define KAV_UNDISTURBED(profile, ...)                                                        \
    const std::optional<kav_standin::KernelProfile> profile = undisturbed(__VA_ARGS__);     \
    if (!profile) GTEST_SKIP() << "launches kept being preempted: the machine is too busy to time"

TEST_F(StandinProfile, UtilisationTellsSerialFromParallelKernels) {
    KAV_UNDISTURBED(serial, one_thread_works_kernel, 1, 256, 300000);
    EXPECT_LT(serial->utilisation, 0.05) << serial->kernel;
    KAV_UNDISTURBED(parallel, every_thread_works_kernel, 1, 16, 20000);
    EXPECT_GT(parallel->utilisation, 0.8) << parallel->kernel;
    EXPECT_EQ(parallel->threads, 16);
    EXPECT_EQ(parallel->blocks, 1);
    EXPECT_EQ(parallel->launches, 1);
}

TEST_F(StandinProfile, EqualBlocksShareTheCriticalPathAndAddWork) {
    // Few threads with long slices: a block's path is its slowest slice.
    KAV_UNDISTURBED(one, every_thread_works_kernel, 1, 4, 50000);
    KAV_UNDISTURBED(eight, every_thread_works_kernel, 8, 4, 50000);
    EXPECT_EQ(eight->blocks, 8);
    // Bounds wide enough for a machine whose other cores are busy (a shared
    // core or a lower clock stretches a launch), far from the ratios a wrong
    // sum gives: 8 for a path summed over blocks, 1 for work of one block.
    EXPECT_GT(eight->critical_path_s / one->critical_path_s, 0.5);
    EXPECT_LT(eight->critical_path_s / one->critical_path_s, 2.0);
    EXPECT_GT(eight->work_s / one->work_s, 5.0);
    EXPECT_LT(eight->work_s / one->work_s, 12.0);
    EXPECT_GT(eight->block_path_s / one->block_path_s, 5.0);
    EXPECT_LT(eight->block_path_s / one->block_path_s, 12.0);
}

TEST_F(StandinProfile, WarpsRunSideBySide) {
    // A block's path is the slowest warp's own path, not the sum of warps'.
    KAV_UNDISTURBED(one_warp, warps_work_in_halves_kernel, 1, 32, 20000);
    KAV_UNDISTURBED(four_warps, warps_work_in_halves_kernel, 1, 128, 20000);
    // Wide bounds as above: warps summed one after another would give 4.
    EXPECT_GT(four_warps->critical_path_s / one_warp->critical_path_s, 0.5);
    EXPECT_LT(four_warps->critical_path_s / one_warp->critical_path_s, 2.0);
    EXPECT_GT(four_warps->work_s / one_warp->work_s, 2.5);
    EXPECT_LT(four_warps->work_s / one_warp->work_s, 6.0);
    EXPECT_GT(four_warps->utilisation, 0.6) << "warps counted one after another give 0.25";
}

TEST_F(StandinProfile, FiberSwitchesAreNotCountedAsWork) {
    // The stand-in switches fibers at every barrier, which takes most of this
    // launch; a GPU does not pay it thread by thread, so it is not work.
    DeviceArray<float> out(4 * 256);
    // A first launch, untimed: the profiler measures the switches' cost on
    // the first block it times.
    rf::cuda::launch(barriers_only_kernel, dim3(4), dim3(256), 0, nullptr, out.get(), 200);
    double least = 1.0;
    int kept = 0;
    for (int attempt = 0; attempt < 50 && kept < 5; ++attempt) {
        kav_standin::profile(true);
        const Clocks before = Clocks::now();
        rf::cuda::launch(barriers_only_kernel, dim3(4), dim3(256), 0, nullptr, out.get(), 200);
        const Clocks after = Clocks::now();
        const std::vector<kav_standin::KernelProfile> table = kav_standin::profile(true);
        ASSERT_EQ(table.size(), 1u);
        if (!after.ran_alone_since(before)) continue;
        ++kept;
        least = std::min(least, table.front().work_s / (after.wall_s - before.wall_s));
    }
    if (kept == 0) GTEST_SKIP() << "launches kept being preempted: the machine is too busy to time";
    EXPECT_LT(least, 0.5) << "counted with the switches, work is nearly all of the elapsed time";
}

TEST_F(StandinProfile, KernelsAreNamedAndLaunchesAddUp) {
    DeviceArray<float> out(2 * 32);
    kav_standin::profile(true);
    for (int i = 0; i < 3; ++i)
        rf::cuda::launch(every_thread_works_kernel, dim3(2), dim3(32), 0, nullptr, out.get(), 10);
    rf::cuda::launch(one_thread_works_kernel, dim3(1), dim3(16), 0, nullptr, out.get(), 10);
    const std::vector<kav_standin::KernelProfile> table = kav_standin::profile(false);
    ASSERT_EQ(table.size(), 2u);
    std::vector<std::string> names;
    for (const auto& p : table) names.push_back(p.kernel);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "(anonymous namespace)::every_thread_works_kernel");
    EXPECT_EQ(names[1], "(anonymous namespace)::one_thread_works_kernel");
    for (const auto& p : table) {
        if (p.kernel.find("every") == std::string::npos) continue;
        EXPECT_EQ(p.launches, 3);
        EXPECT_EQ(p.blocks, 6);
        EXPECT_EQ(p.threads, 32);
    }
    const std::string json = kav_standin::profile_json(table);
    EXPECT_NE(json.find("\"kernel\": \"(anonymous namespace)::every_thread_works_kernel\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"critical_path_s\": "), std::string::npos);
    EXPECT_EQ(kav_standin::profile(true).size(), 2u);
    EXPECT_TRUE(kav_standin::profile(false).empty()) << "reset clears the table";

    // Profiling off records nothing.
    kav_standin::Controls c = kav_standin::controls();
    c.profile = false;
    kav_standin::set_controls(c);
    rf::cuda::launch(every_thread_works_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 10);
    EXPECT_TRUE(kav_standin::profile(false).empty());
}

}  // namespace
#endif  // KAV_STANDIN
