// Small per-tree arrays for the device proximity tests, and a device test
// that restores the run options it changes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "run_options.hpp"
#include "tests/standin/standin_fixture.hpp"

namespace proxfix {

// Tree-major in-bag counts (a bootstrap of n draws per tree) and terminal
// nodes in [0, leaves), with about 2% of the samples reaching no node (-1).
// Sample 0 is in bag in every tree.
struct ForestArrays {
    int32_t ntree = 0;
    int32_t n = 0;
    std::vector<int32_t> nin;
    std::vector<int32_t> leaf;
};

inline ForestArrays random_forest_arrays(int32_t ntree, int32_t n, int32_t leaves,
                                         uint32_t seed) {
    ForestArrays f{ntree, n, std::vector<int32_t>(static_cast<size_t>(ntree) * n, 0),
                   std::vector<int32_t>(static_cast<size_t>(ntree) * n, 0)};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> sample(0, n - 1), node(0, leaves - 1);
    std::uniform_int_distribution<int32_t> percent(0, 99);
    for (int32_t t = 0; t < ntree; ++t) {
        int32_t* nin = f.nin.data() + static_cast<size_t>(t) * n;
        int32_t* leaf = f.leaf.data() + static_cast<size_t>(t) * n;
        for (int32_t d = 0; d < n; ++d) ++nin[sample(rng)];
        if (nin[0] == 0) nin[0] = 1;
        for (int32_t i = 0; i < n; ++i) leaf[i] = percent(rng) < 2 ? -1 : node(rng);
    }
    return f;
}

inline double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t k = 0; k < std::min(a.size(), b.size()); ++k)
        worst = std::max(worst, std::fabs(a[k] - b[k]));
    return worst;
}

}  // namespace proxfix

class ProximityDeviceTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        saved_ = rf::run_options;
    }
    void TearDown() override {
        rf::run_options = saved_;
        DeviceTest::TearDown();
    }
#if defined(KAV_STANDIN)
    static void fail_malloc_at(int64_t k) {
        kav_standin::Controls c = with_device();
        c.fail_malloc_at = k;
        kav_standin::set_controls(c);
    }
#endif

private:
    rf::RunOptions saved_;
};
