// Split values and regression splits of dense forests grown on the stand-in
// device: a numeric split lies midway between its node's two sides on the
// exact and the histogram route, and a regression split is taken for any
// real decrease, whatever y's units.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gpu_fit_fixtures.hpp"
#include "standin_fixture.hpp"

namespace {

using gpufix::FitOptions;
using gpufix::Table;
using rf::RandomForest;

class DenseSplitValues : public DeviceTest {};

// 100 rows at x = 0 .. 99 (class 0, y = 0) and 3 far rows at x = far
// (class 1, y = 100): one feature, with a gap between the two groups.
Table gap_table(float far) {
    Table t;
    t.m = 1;
    for (int32_t i = 0; i < 103; ++i) {
        const bool outlying = i >= 100;
        t.x.push_back(outlying ? far : static_cast<float>(i));
        t.label.push_back(outlying ? 1 : 0);
        t.y.push_back(outlying ? 100.0f : 0.0f);
        ++t.n;
    }
    return t;
}

struct GapCase {
    float far;
    float near_side;  // a probe on the group's side of the midway point
    float far_side;   // a probe on the far rows' side
};

// Every tree whose root splits the far rows off stores a value midway
// between its in-bag sides (549.5 with x = 99 in the bag), and values in the
// gap take the side they lie nearer, on both routes and tasks.
TEST_F(DenseSplitValues, GapSplitsMidwayBetweenTheSides) {
    const GapCase cases[] = {{1000.0f, 520.0f, 580.0f}, {-1000.0f, -470.0f, -530.0f}};
    for (const GapCase& c : cases) {
        const Table t = gap_table(c.far);
        // Midway between the far value and the group's nearest row.
        const float best = c.far > 0.0f ? 549.5f : -500.0f;
        for (bool histogram : {false, true}) {
            for (bool regression : {false, true}) {
                SCOPED_TRACE(std::string(histogram ? "histogram" : "exact") +
                             (regression ? " regression" : " classification") + " far " +
                             std::to_string(c.far));
                FitOptions o;
                o.ntree = 20;
                o.batch = 10;
                o.histogram = histogram;
                const auto f = regression ? gpufix::regress(t, o) : gpufix::classify(t, o);
                const int64_t N = f->config_.maxnode;
                int32_t at_best = 0;
                for (int32_t tree = 0; tree < o.ntree; ++tree) {
                    if (f->nodestatus_[tree * N] != rf::kNodeInternal) continue;
                    const float v = f->xbestsplit_[tree * N];
                    // Midway between the far value and the group's in-bag
                    // row that faces it.
                    const float facing = 2.0f * v - c.far;
                    EXPECT_EQ(facing, std::floor(facing)) << "tree " << tree << " value " << v;
                    EXPECT_TRUE(facing >= 0.0f && facing <= 99.0f)
                        << "tree " << tree << " value " << v;
                    at_best += v == best ? 1 : 0;
                }
                EXPECT_GT(at_best, 0);
                const float probes[2] = {c.near_side, c.far_side};
                if (regression) {
                    float out[2] = {0.0f, 0.0f};
                    f->predict_regression(probes, 2, out);
                    EXPECT_LT(out[0], 20.0f);
                    EXPECT_GT(out[1], 80.0f);
                } else {
                    int32_t out[2] = {-1, -1};
                    f->predict_classes(probes, 2, out);
                    EXPECT_EQ(out[0], 0);
                    EXPECT_EQ(out[1], 1);
                }
            }
        }
    }
}

// Targets of one size alternating in sign along one feature, times s:
// the best cut of a node lowers its variance by a few percent (at most
// about 3% over the root's bootstraps), at s = 0.003 by under 1e-6 in y's
// units, while every node of both signs keeps a variance above the node
// floor (and one of one sign has none).
Table alternating_table(float s) {
    Table t;
    t.m = 1;
    for (int32_t i = 0; i < 400; ++i) {
        t.x.push_back(static_cast<float>(i));
        t.y.push_back(i % 2 == 0 ? -s : s);
        ++t.n;
    }
    return t;
}

// A split whose decrease is real but small in y's units is taken, and y
// and 1024 y grow the same trees at any scale of y: a power of two, so that
// every sum scales exactly and only the rule could tell the fits apart.
TEST_F(DenseSplitValues, RegressionSplitsForAnyRealDecreaseAtAnyScale) {
    for (float s : {1.0f, 0.003f}) {
        for (bool histogram : {false, true}) {
            SCOPED_TRACE(std::string(histogram ? "histogram" : "exact") + " scale " +
                         std::to_string(s));
            FitOptions o;
            o.ntree = 2;
            o.batch = 2;
            o.histogram = histogram;
            Table t = alternating_table(s);
            const auto small = gpufix::regress(t, o);
            for (float& y : t.y) y *= 1024.0f;
            const auto large = gpufix::regress(t, o);
            const int64_t N = small->config_.maxnode;
            for (int32_t tree = 0; tree < o.ntree; ++tree)
                EXPECT_EQ(small->nodestatus_[tree * N], rf::kNodeInternal) << "tree " << tree;
            EXPECT_EQ(small->tree_node_counts_, large->tree_node_counts_);
            EXPECT_EQ(small->nodestatus_, large->nodestatus_);
            EXPECT_EQ(small->bestvar_, large->bestvar_);
            EXPECT_EQ(small->xbestsplit_, large->xbestsplit_);
            EXPECT_EQ(small->treemap_, large->treemap_);
        }
    }
}

}  // namespace
