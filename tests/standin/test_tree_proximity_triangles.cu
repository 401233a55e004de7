// One small tree through every triangle producer. Sample 6 is in bag but
// ends on an internal node: it belongs to no leaf, and no empty member slot
// may stand in for sample 0.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "cuda/lowrank/lowrank_quantization.cuh"
#include "cuda/lowrank/tree_proximity_triangles.cuh"
#include "device_array.hpp"
#include "standin_fixture.hpp"

namespace {

constexpr int kN = 8;
const std::vector<int32_t> kNodestatus = {1, -1, -1};
const std::vector<int32_t> kNodextr = {1, 1, 1, 2, 2, 2, 0, 1};
const std::vector<int32_t> kNin = {1, 2, 0, 0, 1, 0, 3, 0};

using Pairs = std::map<std::pair<int, int>, double>;

// Every element of a triangle decoded, compared with the expected pairs.
template <typename Decode>
void expect_triangle(Decode value_at, const Pairs& want, const char* what,
                     double tolerance = 1e-3) {
    for (int r = 0; r < kN; ++r) {
        for (int c = r; c < kN; ++c) {
            const auto it = want.find({r, c});
            const double expected = it == want.end() ? 0.0 : it->second;
            EXPECT_NEAR(value_at(rf::cuda::triangle_index(r, c, kN)), expected, tolerance)
                << what << " (" << r << ", " << c << ")";
        }
    }
}

class TreeTriangles : public DeviceTest {};

TEST_F(TreeTriangles, EveryProducerPairsOobSamplesWithTheirLeafsInBagSamples) {
    const Pairs unweighted = {{{0, 2}, 1}, {{1, 2}, 1}, {{0, 7}, 1},
                              {{1, 7}, 1}, {{3, 4}, 1}, {{4, 5}, 1}};
    const Pairs weighted = {{{0, 2}, 1.0 / 3}, {{1, 2}, 2.0 / 3}, {{0, 7}, 1.0 / 3},
                            {{1, 7}, 2.0 / 3}, {{3, 4}, 1},       {{4, 5}, 1}};
    const size_t elements = kN * (kN + 1) / 2;
    rf::GpuStepOptions options;
    for (const bool casewise : {false, true}) {
        options.use_casewise = casewise;
        DeviceArray<__half> tri(elements);
        rf::cuda::tree_proximity_upper_triangle(kNodestatus.data(), kNodextr.data(), kNin.data(),
                                                kN, 3, rf::cuda::kFp16, tri.get(), options);
        const std::vector<__half> h = tri.to_host();
        expect_triangle([&](int64_t e) { return __half2float(h[e]); },
                        casewise ? weighted : unweighted, "fp16");
    }
    // INT8 always weighs; its codes are truncate(127 w).
    options.use_casewise = false;
    std::vector<int8_t> codes(elements, 0);
    rf::cuda::tree_proximity_upper_triangle(kNodestatus.data(), kNodextr.data(), kNin.data(), kN,
                                            3, rf::cuda::kInt8, codes.data(), options);
    expect_triangle([&](int64_t e) { return codes[e] / 127.0; }, weighted, "int8", 1.0 / 127);
    EXPECT_EQ(codes[rf::cuda::triangle_index(0, 2, kN)], 42);

    std::vector<uint8_t> nf4((elements + 1) / 2, 0);
    rf::cuda::tree_proximity_upper_triangle(kNodestatus.data(), kNodextr.data(), kNin.data(), kN,
                                            3, rf::cuda::kNf4, nf4.data(), options);
    expect_triangle([&](int64_t e) { return rf::cuda::nf4_value(rf::cuda::nf4_nibble(nf4.data(), e)); },
                    unweighted, "nf4");

    // RF-GAP: an OOB sample's in-bag partners on either side of the diagonal.
    std::vector<__half> gap(elements, __float2half_rn(0.0f));
    rf::cuda::rfgap_proximity_upper_triangle_fp16(kNin.data(), kNodextr.data(), kN, gap.data(),
                                                  options);
    expect_triangle([&](int64_t e) { return __half2float(gap[e]); }, weighted, "rfgap");
}

TEST_F(TreeTriangles, RealRowsLimitTheSide) {
    rf::GpuStepOptions options;
    options.n_real_samples = 5;
    options.use_casewise = false;
    DeviceArray<__half> tri(5 * 6 / 2);
    rf::cuda::tree_proximity_upper_triangle_fp16(kNodestatus.data(), kNodextr.data(), kNin.data(),
                                                 kN, 3, tri.get(), options);
    const std::vector<__half> h = tri.to_host();
    float total = 0;
    for (const __half& v : h) total += __half2float(v);
    EXPECT_FLOAT_EQ(total, 3.0f);  // (0,2) (1,2) (3,4); samples 5 and 7 are beyond the side
}

}  // namespace
