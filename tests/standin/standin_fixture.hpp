// Every device test starts from the environment's controls (a schedule or
// strict mode set from outside applies) with one device, on a clean device,
// and leaves no allocation behind. Built for a real GPU, a test skips when
// the machine has no device; one that needs the stand-in's controls skips
// (or is built only for the stand-in) with a reason saying so.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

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
