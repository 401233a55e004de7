// The dense exact route's warning check: a card whose kernels have a
// run-time limit, and a fit whose roots' sorts pass the launch budget on it
// (one block's sort of a root of some million in-bag rows).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gpu_services.hpp"
#include "tests/standin/standin_fixture.hpp"

#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"

namespace {

class ExactSearchWatchdog : public DeviceTest {};

TEST_F(ExactSearchWatchdog, NamesFitsPastOneBlocksSortOnWatchdogCards) {
    struct Case {
        int32_t rows, classes, most_categories;
        bool time_limit, meets;
    };
    const Case cases[] = {
        {4000000, 2, 1, true, true},     // 2.5M in-bag rows: past 2^21
        {4000000, 2, 1, false, false},   // a card without a watchdog
        {3000000, 2, 1, true, false},    // 1.9M in-bag rows
        {2000000, 1, 10, true, true},    // regression with categories: sorts by value
        {2000000, 2, 10, true, false},   // a subset search's categories keep their ranks
        {100000, 12, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " rows, " + std::to_string(c.classes) +
                     " classes, categories " + std::to_string(c.most_categories) +
                     (c.time_limit ? ", watchdog" : ""));
        kav_standin::Controls controls = with_device();
        controls.kernel_time_limit = c.time_limit;
        kav_standin::set_controls(controls);
        rf::cuda::DenseExactFitShape fit;
        fit.rows = c.rows;
        fit.batch_trees = 20;
        fit.classes = c.classes;
        fit.mtry = 10;
        fit.maxnode = 2 * c.rows + 1;
        fit.most_categories = c.most_categories;
        fit.ncsplit = 25;
        fit.ncmax = 25;
        EXPECT_EQ(rf::cuda::dense_exact_search_meets_watchdog(fit), c.meets);
    }
}

TEST_F(ExactSearchWatchdog, NoDeviceMeetsNone) {
    kav_standin::Controls controls = with_device();
    controls.devices = 0;
    controls.kernel_time_limit = true;
    kav_standin::set_controls(controls);
    rf::cuda::DenseExactFitShape fit;
    fit.rows = 8000000;
    EXPECT_FALSE(rf::cuda::dense_exact_search_meets_watchdog(fit));
}

}  // namespace
#endif
