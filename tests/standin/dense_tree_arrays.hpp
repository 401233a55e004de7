// The node arrays of a batch of dense trees: on the device for a grower to
// fill, and read back to compare.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/node_arrays.hpp"
#include "tests/standin/device_array.hpp"

struct GrownTrees {
    std::vector<int32_t> status, cls, var, map, catgoleft, counts;
    std::vector<float> split;
};

struct DeviceTrees {
    DeviceArray<int32_t> status, cls, var, map, counts, catgoleft;
    DeviceArray<float> split;
    int32_t maxnode, maxcat;

    DeviceTrees(int32_t trees, int32_t M, int32_t categories)
        : status(cells(trees, M)),
          cls(cells(trees, M)),
          var(cells(trees, M)),
          map(2 * cells(trees, M)),
          counts(static_cast<size_t>(trees)),
          catgoleft(std::vector<int32_t>(cells(trees, M) * categories, 0)),
          split(cells(trees, M)),
          maxnode(M),
          maxcat(categories) {}

    // Without category rows no categorical split is routable.
    rf::NodeArrays arrays(bool category_rows = true) const {
        return rf::NodeArrays{map.get(), status.get(), split.get(), var.get(), cls.get(),
                              category_rows ? catgoleft.get() : nullptr, counts.get(),
                              maxnode, maxcat};
    }

    GrownTrees to_host() const {
        GrownTrees t;
        t.status = status.to_host();
        t.cls = cls.to_host();
        t.var = var.to_host();
        t.map = map.to_host();
        t.catgoleft = catgoleft.to_host();
        t.counts = counts.to_host();
        t.split = split.to_host();
        return t;
    }

private:
    static size_t cells(int32_t trees, int32_t M) { return static_cast<size_t>(trees) * M; }
};

// Two growths' trees the same to the bit: node arrays, categories and
// node counts.
inline void expect_same_trees(const GrownTrees& a, const GrownTrees& b) {
    EXPECT_EQ(a.counts, b.counts);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.cls, b.cls);
    EXPECT_EQ(a.var, b.var);
    EXPECT_EQ(a.map, b.map);
    EXPECT_EQ(a.catgoleft, b.catgoleft);
    ASSERT_EQ(a.split.size(), b.split.size());
    for (size_t k = 0; k < a.split.size(); ++k)
        ASSERT_EQ(a.split[k], b.split[k]) << "node slot " << k;  // bits: no NaN is stored
}
