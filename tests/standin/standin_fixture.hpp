// Every device test starts from the environment's controls (a schedule or
// strict mode set from outside applies) with one device, on a clean device,
// and leaves no allocation behind. Built for a real GPU, a test skips when
// the machine has no device; one that needs the stand-in's controls skips
// (or is built only for the stand-in) with a reason saying so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <cuda_runtime.h>

#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"
#endif

class DeviceTest : public ::testing::Test {
protected:
#if defined(KAV_STANDIN)
    static kav_standin::Controls with_device() {
        kav_standin::Controls c = kav_standin::controls_from_environment();
        c.devices = 1;
        return c;
    }
    // Launches profiled from here by their counted basic blocks, on a
    // device of `multiprocessors`.
    static void profile_counts(int multiprocessors) {
        kav_standin::Controls c = with_device();
        c.multiprocessors = multiprocessors;
        c.profile = true;
        c.profile_timed = false;
        kav_standin::set_controls(c);
        kav_standin::profile(true);
    }
    // The launches profiled since, the profile then reset and the device's
    // controls restored.
    static std::vector<kav_standin::LaunchProfile> profiled_launches() {
        std::vector<kav_standin::LaunchProfile> launches = kav_standin::launch_profile();
        kav_standin::profile(true);
        kav_standin::set_controls(with_device());
        return launches;
    }
#endif
    // A block's threads run in index order (seed 0) or shuffled by the seed;
    // on a real device the hardware's order.
    static void use_thread_order(uint64_t seed) {
#if defined(KAV_STANDIN)
        kav_standin::Controls c = with_device();
        c.shuffle = seed != 0;
        c.shuffle_seed = seed;
        kav_standin::set_controls(c);
#else
        (void)seed;
#endif
    }
    void SetUp() override {
#if defined(KAV_STANDIN)
        kav_standin::set_controls(with_device());
#endif
        int devices = 0;
        if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
            cudaGetLastError();
            GTEST_SKIP() << "no CUDA device";
        }
        cudaDeviceReset();
        cudaGetLastError();
    }
    void TearDown() override {
#if defined(KAV_STANDIN)
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
        kav_standin::set_controls(with_device());
#endif
        cudaDeviceReset();
    }
};
