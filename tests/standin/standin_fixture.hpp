// Every stand-in test starts from the environment's controls and a clean
// device, and leaves no allocation behind.
#pragma once

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"
#endif

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(KAV_STANDIN)
        kav_standin::set_controls(kav_standin::controls_from_environment());
#endif
        cudaDeviceReset();
        cudaGetLastError();
    }
    void TearDown() override {
#if defined(KAV_STANDIN)
        EXPECT_EQ(kav_standin::live_allocations(), 0u);
        kav_standin::set_controls(kav_standin::controls_from_environment());
#endif
        cudaDeviceReset();
    }
};
