// The stand-in's kernel profile: how parallel a kernel is, from the basic
// blocks each thread runs between barriers. Counts are exact, so each case
// knows its answer from one-thread launches of the same kernel, and the
// answer a wrong sum would give is far from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cuda/common/launch.cuh"
#include "cuda/common/library_call.cuh"
#include "tests/standin/device_array.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN)
namespace {

__device__ float spin(int iterations, float seed) {
    float acc = seed;
    for (int i = 0; i < iterations; ++i) acc = acc * 0.9999f + 1.0f;
    return acc;
}

// Thread `worker` does the loop (every thread when it is -1) while the
// others wait at the barrier.
__global__ void worker_spins_kernel(float* out, int iterations, int worker) {
    float acc = 0.0f;
    if (worker < 0 || static_cast<int>(threadIdx.x) == worker)
        acc = spin(iterations, static_cast<float>(blockIdx.x));
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Two halves of equal work with the warp's barrier between: warps meet on
// their own and run side by side.
__global__ void warps_work_in_halves_kernel(float* out, int iterations, int) {
    float acc = spin(iterations, static_cast<float>(threadIdx.x));
    __syncwarp();
    acc = spin(iterations, acc);
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

// Threads that only meet at barriers: nothing of a kernel's own to count.
__global__ void barriers_only_kernel(float* out, int barriers, int) {
    for (int i = 0; i < barriers; ++i) __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1.0f;
}

using Kernel = void (*)(float*, int, int);

class StandinProfile : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        kav_standin::Controls c = kav_standin::controls();
        c.profile = true;
        c.profile_timed = false;
        kav_standin::set_controls(c);
        kav_standin::profile(true);
    }
    void TearDown() override {
        kav_standin::profile(true);
        DeviceTest::TearDown();
    }

    // The profile of one launch.
    kav_standin::KernelProfile profiled(Kernel kernel, unsigned blocks, unsigned threads,
                                        int iterations, int worker = -1) {
        DeviceArray<float> out(static_cast<size_t>(blocks) * threads);
        kav_standin::profile(true);
        rf::cuda::launch(kernel, dim3(blocks), dim3(threads), 0, nullptr, out.get(), iterations,
                         worker);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<kav_standin::KernelProfile> table = kav_standin::profile(true);
        EXPECT_EQ(table.size(), 1u);
        return table.empty() ? kav_standin::KernelProfile{} : table.front();
    }

    // What one thread of the kernel runs, alone in its block (threadIdx 0).
    int64_t one_thread(Kernel kernel, int iterations, int worker = -1) {
        const kav_standin::KernelProfile p = profiled(kernel, 1, 1, iterations, worker);
        EXPECT_EQ(p.work, p.critical_path);
        return p.work;
    }
};

TEST_F(StandinProfile, SerialAndParallelKernelsCountExactly) {
    const int64_t working = one_thread(worker_spins_kernel, 1000, 0);
    const int64_t waiting = one_thread(worker_spins_kernel, 1000, 1);
    const int64_t everyone = one_thread(worker_spins_kernel, 1000, -1);
    ASSERT_GT(working, waiting + 1000) << "the loop runs a basic block an iteration at least";

    // Thread 0 works while 255 wait: a waiting thread counted as working
    // would give 256 x working and utilisation 1.
    const kav_standin::KernelProfile serial = profiled(worker_spins_kernel, 1, 256, 1000, 0);
    EXPECT_EQ(serial.unit, "basic blocks");
    EXPECT_EQ(serial.work, working + 255 * waiting);
    EXPECT_EQ(serial.critical_path, working);
    EXPECT_EQ(serial.block_path, working);
    EXPECT_DOUBLE_EQ(serial.utilisation, static_cast<double>(working + 255 * waiting) / (256.0 * working));
    EXPECT_LT(serial.utilisation, 0.05);

    const kav_standin::KernelProfile parallel = profiled(worker_spins_kernel, 1, 256, 1000, -1);
    EXPECT_EQ(parallel.work, 256 * everyone);
    EXPECT_EQ(parallel.critical_path, everyone);
    EXPECT_DOUBLE_EQ(parallel.utilisation, 1.0);
    EXPECT_EQ(parallel.threads, 256);
    EXPECT_EQ(parallel.blocks, 1);
    EXPECT_EQ(parallel.launches, 1);
}

TEST_F(StandinProfile, EqualBlocksShareTheCriticalPathAndAddWork) {
    const int64_t thread = one_thread(worker_spins_kernel, 500);
    const kav_standin::KernelProfile eight = profiled(worker_spins_kernel, 8, 4, 500);
    EXPECT_EQ(eight.blocks, 8);
    // Paths summed over blocks would give 8 x thread.
    EXPECT_EQ(eight.critical_path, thread);
    EXPECT_EQ(eight.block_path, 8 * thread);
    EXPECT_EQ(eight.work, 32 * thread);
}

TEST_F(StandinProfile, WarpsRunSideBySide) {
    // A block's path is the slowest warp's own path, not the sum of warps'
    // (which would give 4 x thread here).
    const int64_t thread = one_thread(warps_work_in_halves_kernel, 300);
    const kav_standin::KernelProfile one_warp = profiled(warps_work_in_halves_kernel, 1, 32, 300);
    const kav_standin::KernelProfile four_warps = profiled(warps_work_in_halves_kernel, 1, 128, 300);
    EXPECT_EQ(one_warp.critical_path, thread);
    EXPECT_EQ(four_warps.critical_path, thread);
    EXPECT_EQ(four_warps.work, 128 * thread);
    EXPECT_DOUBLE_EQ(four_warps.utilisation, 1.0);
}

TEST_F(StandinProfile, BarriersAddNothingToWork) {
    // The stand-in switches fibers at every barrier; a GPU does not pay that
    // thread by thread, and the switches run no counted block.
    const int64_t thread = one_thread(barriers_only_kernel, 200);
    const kav_standin::KernelProfile p = profiled(barriers_only_kernel, 4, 256, 200);
    EXPECT_EQ(p.work, 1024 * thread);
    EXPECT_EQ(p.critical_path, thread);
}

TEST_F(StandinProfile, TheSameLaunchCountsTheSameEveryTime) {
    const kav_standin::KernelProfile first = profiled(worker_spins_kernel, 3, 64, 200, 5);
    const kav_standin::KernelProfile again = profiled(worker_spins_kernel, 3, 64, 200, 5);
    EXPECT_EQ(first.work, again.work);
    EXPECT_EQ(first.critical_path, again.critical_path);
    EXPECT_EQ(first.block_path, again.block_path);
}

TEST_F(StandinProfile, TimingIsAnOption) {
    kav_standin::Controls c = kav_standin::controls();
    c.profile_timed = true;
    kav_standin::set_controls(c);
    const kav_standin::KernelProfile p = profiled(worker_spins_kernel, 2, 64, 200);
    EXPECT_EQ(p.unit, "clock ticks");
    EXPECT_GT(p.seconds_per_unit, 0.0);
    EXPECT_LE(p.critical_path, p.block_path);
    EXPECT_LE(p.block_path, p.work);
}

TEST_F(StandinProfile, KernelsAreNamedAndLaunchesAddUp) {
    DeviceArray<float> out(2 * 32);
    kav_standin::profile(true);
    for (int i = 0; i < 3; ++i)
        rf::cuda::launch(warps_work_in_halves_kernel, dim3(2), dim3(32), 0, nullptr, out.get(), 10, 0);
    rf::cuda::launch(worker_spins_kernel, dim3(1), dim3(16), 0, nullptr, out.get(), 10, 0);
    const std::vector<kav_standin::KernelProfile> table = kav_standin::profile(false);
    ASSERT_EQ(table.size(), 2u);
    std::vector<std::string> names;
    for (const auto& p : table) names.push_back(p.kernel);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names[0], "(anonymous namespace)::warps_work_in_halves_kernel");
    EXPECT_EQ(names[1], "(anonymous namespace)::worker_spins_kernel");
    for (const auto& p : table) {
        EXPECT_DOUBLE_EQ(p.work_s, p.work * p.seconds_per_unit);
        if (p.kernel.find("halves") == std::string::npos) continue;
        EXPECT_EQ(p.launches, 3);
        EXPECT_EQ(p.blocks, 6);
        EXPECT_EQ(p.threads, 32);
    }
    const std::string json = kav_standin::profile_json(table);
    EXPECT_NE(json.find("\"kernel\": \"(anonymous namespace)::worker_spins_kernel\", "
                        "\"unit\": \"basic blocks\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"critical_path\": "), std::string::npos);
    EXPECT_EQ(kav_standin::profile(true).size(), 2u);
    EXPECT_TRUE(kav_standin::profile(false).empty()) << "reset clears the table";

    // Profiling off records nothing.
    kav_standin::Controls c = kav_standin::controls();
    c.profile = false;
    kav_standin::set_controls(c);
    rf::cuda::launch(worker_spins_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 10, 0);
    EXPECT_TRUE(kav_standin::profile(false).empty());
}

TEST_F(StandinProfile, EachLaunchIsRecordedInOrder) {
    // Short, long, short launches of one kernel: its sums hide which launch
    // was the long one, and a fit's longest launch is what a watchdog sees.
    const int iterations[] = {50, 800, 50};
    std::vector<kav_standin::KernelProfile> alone;
    for (const int i : iterations) alone.push_back(profiled(worker_spins_kernel, 2, 64, i, 3));
    const kav_standin::KernelProfile halves_alone = profiled(warps_work_in_halves_kernel, 1, 32, 10);
    ASSERT_GT(alone[1].critical_path, 4 * alone[0].critical_path);

    DeviceArray<float> out(2 * 64);
    for (const int i : iterations)
        rf::cuda::launch(worker_spins_kernel, dim3(2), dim3(64), 0, nullptr, out.get(), i, 3);
    rf::cuda::launch(warps_work_in_halves_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 10, 0);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    const std::vector<kav_standin::LaunchProfile> launches = kav_standin::launch_profile();
    ASSERT_EQ(launches.size(), 4u);
    alone.push_back(halves_alone);
    for (size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(launches[i].kernel, alone[i].kernel);
        EXPECT_EQ(launches[i].unit, "basic blocks");
        EXPECT_EQ(launches[i].blocks, alone[i].blocks);
        EXPECT_EQ(launches[i].threads, alone[i].threads);
        EXPECT_EQ(launches[i].work, alone[i].work);
        EXPECT_EQ(launches[i].critical_path, alone[i].critical_path);
        EXPECT_EQ(launches[i].block_path, alone[i].block_path);
        EXPECT_DOUBLE_EQ(launches[i].seconds_per_unit, alone[i].seconds_per_unit);
    }
    // The kernel's row is the sum of its launches' records.
    for (const kav_standin::KernelProfile& p : kav_standin::profile(false)) {
        kav_standin::KernelProfile sum;
        for (const auto& l : launches) {
            if (l.kernel != p.kernel) continue;
            ++sum.launches;
            sum.work += l.work;
            sum.critical_path += l.critical_path;
            sum.block_path += l.block_path;
        }
        EXPECT_EQ(p.launches, sum.launches) << p.kernel;
        EXPECT_EQ(p.work, sum.work) << p.kernel;
        EXPECT_EQ(p.critical_path, sum.critical_path) << p.kernel;
        EXPECT_EQ(p.block_path, sum.block_path) << p.kernel;
    }

    kav_standin::profile(true);
    EXPECT_TRUE(kav_standin::launch_profile().empty()) << "a reset clears the records too";
    kav_standin::Controls c = kav_standin::controls();
    c.profile = false;
    kav_standin::set_controls(c);
    rf::cuda::launch(worker_spins_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 10, 0);
    EXPECT_TRUE(kav_standin::launch_profile().empty()) << "profiling off records nothing";
}

// A library call (thrust, run as host code here) is one launch of its own
// name: its counted work spread over its items, in order among the kernels.
TEST_F(StandinProfile, LibraryCallsAreLaunchesOfTheirOwn) {
    const auto call = [](int iterations, int64_t items) {
        return rf::cuda::library_call("library sort", items, [&] { return spin(iterations, 1.0f); });
    };
    DeviceArray<float> out(32);
    kav_standin::profile(true);
    EXPECT_EQ(call(100, 1000), spin(100, 1.0f)) << "the call's result comes back";
    rf::cuda::launch(worker_spins_kernel, dim3(1), dim3(32), 0, nullptr, out.get(), 10, 0);
    call(200, 100);
    call(300, 1);
    const std::vector<kav_standin::LaunchProfile> launches = kav_standin::launch_profile();
    ASSERT_EQ(launches.size(), 4u);
    EXPECT_EQ(launches[0].kernel, "library sort");
    EXPECT_EQ(launches[1].kernel, "(anonymous namespace)::worker_spins_kernel");
    const kav_standin::LaunchProfile& a = launches[0];
    const kav_standin::LaunchProfile& b = launches[2];
    const kav_standin::LaunchProfile& c = launches[3];
    // Counted work grows by the same count per 100 iterations.
    EXPECT_GT(a.work, 100);
    EXPECT_EQ(b.work - a.work, c.work - b.work);
    EXPECT_EQ(a.blocks, 4);
    EXPECT_EQ(a.threads, 256);
    EXPECT_EQ(a.critical_path, (a.work + 999) / 1000);
    EXPECT_EQ(b.blocks, 1);
    EXPECT_EQ(b.threads, 100);
    EXPECT_EQ(c.critical_path, c.work) << "one item: one thread does it all";
    for (const kav_standin::KernelProfile& p : kav_standin::profile(false)) {
        if (p.kernel != "library sort") continue;
        EXPECT_EQ(p.launches, 3);
        EXPECT_EQ(p.work, a.work + b.work + c.work);
        EXPECT_DOUBLE_EQ(p.utilisation, 1.0);
    }

    kav_standin::profile(true);
    kav_standin::Controls off = kav_standin::controls();
    off.profile = false;
    kav_standin::set_controls(off);
    call(100, 10);
    EXPECT_TRUE(kav_standin::launch_profile().empty()) << "profiling off records nothing";
}

}  // namespace
#endif  // KAV_STANDIN
