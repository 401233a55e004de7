// Subsequence k starts k * 2^67 draws further on; the jump is the linear map
// of one draw on the 160-bit state raised to that power over GF(2), built once
// by repeated squaring.
#include "cuda/common/xorwow_host.hpp"

#include <array>

namespace rf {
namespace cuda {

namespace {

constexpr int kBits = 160;
using Vec = std::array<uint32_t, 5>;
// Column i: the image of state bit i.
using Mat = std::array<Vec, kBits>;

void step(Vec& v) {
    const uint32_t t = v[0] ^ (v[0] >> 2);
    v[0] = v[1];
    v[1] = v[2];
    v[2] = v[3];
    v[3] = v[4];
    v[4] = (v[4] ^ (v[4] << 4)) ^ (t ^ (t << 1));
}

Vec apply(const Mat& a, const Vec& v) {
    Vec r{};
    for (int i = 0; i < kBits; ++i) {
        if ((v[i / 32] >> (i % 32)) & 1u) {
            for (int w = 0; w < 5; ++w) r[w] ^= a[i][w];
        }
    }
    return r;
}

Mat square(const Mat& a) {
    Mat r;
    for (int i = 0; i < kBits; ++i) r[i] = apply(a, a[i]);
    return r;
}

// jumps[b] advances by 2^(67 + b) draws.
struct SubsequenceJumps {
    std::array<Mat, 64> jumps;
    SubsequenceJumps() {
        Mat m;
        for (int i = 0; i < kBits; ++i) {
            Vec v{};
            v[i / 32] = 1u << (i % 32);
            step(v);
            m[i] = v;
        }
        for (int s = 0; s < 67; ++s) m = square(m);
        jumps[0] = m;
        for (int b = 1; b < 64; ++b) jumps[b] = square(jumps[b - 1]);
    }
};

const SubsequenceJumps& subsequence_jumps() {
    static const SubsequenceJumps tables;
    return tables;
}

}  // namespace

XorwowHost::XorwowHost(uint64_t seed, uint64_t subsequence) {
    const uint32_t s0 = static_cast<uint32_t>(seed) ^ 0xaad26b49u;
    const uint32_t s1 = static_cast<uint32_t>(seed >> 32) ^ 0xf7dcefddu;
    const uint32_t t0 = 1099087573u * s0;
    const uint32_t t1 = 2591861531u * s1;
    d_ = 6615241u + t1 + t0;
    Vec v{123456789u + t0, 362436069u ^ t0, 521288629u + t1, 88675123u ^ t1, 5783321u + t0};
    if (subsequence != 0) {
        const SubsequenceJumps& tables = subsequence_jumps();
        for (int b = 0; b < 64; ++b) {
            if ((subsequence >> b) & 1u) v = apply(tables.jumps[b], v);
        }
    }
    for (int w = 0; w < 5; ++w) v_[w] = v[w];
}

uint32_t XorwowHost::next() {
    const uint32_t t = v_[0] ^ (v_[0] >> 2);
    v_[0] = v_[1];
    v_[1] = v_[2];
    v_[2] = v_[3];
    v_[3] = v_[4];
    v_[4] = (v_[4] ^ (v_[4] << 4)) ^ (t ^ (t << 1));
    d_ += 362437u;
    return v_[4] + d_;
}

}  // namespace cuda
}  // namespace rf
