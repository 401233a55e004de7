// Dense forests grown on the stand-in device against the CPU engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "gpu_fit_fixtures.hpp"
#include "run_options.hpp"
#include "standin_fixture.hpp"

namespace {

using gpufix::FitOptions;
using gpufix::Table;

class DenseGpuFit : public DeviceTest {};

TEST_F(DenseGpuFit, ClassificationAccuracyMatchesCpu) {
    for (const char* name : {"iris.csv", "wine.csv"}) {
        SCOPED_TRACE(name);
        const Table t = gpufix::labelled_csv(name);
        FitOptions o;
        const auto gpu = gpufix::classify(t, o);
        o.gpu = false;
        const auto cpu = gpufix::classify(t, o);
        ASSERT_TRUE(gpu->config_.use_gpu);
        EXPECT_LT(gpu->oob_error_, 0.10f);
        EXPECT_LT(cpu->oob_error_, 0.10f);
        EXPECT_NEAR(gpu->oob_error_, cpu->oob_error_, 0.05f);
    }
}

}  // namespace
