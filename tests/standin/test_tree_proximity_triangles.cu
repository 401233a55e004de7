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

// The tree and the in-bag counts are host arrays (host loops read them): a
// producer handed any of them in device memory leaves its triangle alone,
// which on a GPU it could not read.
TEST_F(TreeTriangles, DeviceArraysForTheTreeProduceNothing) {
    const DeviceArray<int32_t> status_d(kNodestatus);
    const DeviceArray<int32_t> extr_d(kNodextr);
    const DeviceArray<int32_t> nin_d(kNin);
    struct Case {
        const char* what;
        const int32_t* status;
        const int32_t* extr;
        const int32_t* nin;
    };
    const Case cases[] = {{"nodestatus", status_d.get(), kNodextr.data(), kNin.data()},
                          {"nodextr", kNodestatus.data(), extr_d.get(), kNin.data()},
                          {"nin", kNodestatus.data(), kNodextr.data(), nin_d.get()}};
    const size_t elements = kN * (kN + 1) / 2;
    const rf::GpuStepOptions options;
    for (const Case& c : cases) {
        const std::vector<__half> before(elements, __float2half_rn(0.5f));
        DeviceArray<__half> tri(before);
        rf::cuda::tree_proximity_upper_triangle(c.status, c.extr, c.nin, kN, 3, rf::cuda::kFp16,
                                                tri.get(), options);
        for (const __half& v : tri.to_host()) ASSERT_EQ(__half2float(v), 0.5f) << c.what;
        EXPECT_EQ(rf::cuda::fill_fp16_triangle(c.status, 3, c.extr, c.nin, kN, kN, false,
                                               tri.get()),
                  cudaErrorInvalidValue)
            << c.what;
        for (const int level : {rf::cuda::kInt8, rf::cuda::kNf4}) {
            std::vector<int8_t> codes(elements, 7);
            rf::cuda::tree_proximity_upper_triangle(c.status, c.extr, c.nin, kN, 3, level,
                                                    codes.data(), options);
            for (const int8_t code : codes) ASSERT_EQ(code, 7) << c.what << " level " << level;
        }
        if (c.status != status_d.get()) {
            std::vector<__half> gap(before);
            rf::cuda::rfgap_proximity_upper_triangle_fp16(c.nin, c.extr, kN, gap.data(), options);
            for (const __half& v : gap) ASSERT_EQ(__half2float(v), 0.5f) << c.what << " rfgap";
        }
    }
    cudaGetLastError();
}

}  // namespace
