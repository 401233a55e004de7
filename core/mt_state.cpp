/*
 * Fills and steps a 624-word Mersenne Twister state: seed writes every word and marks the block as
 * used up, next_u32 renews the whole block once the cursor reaches its end and then scrambles one
 * word per call, and next_uniform scales that word.
 */
#include "mt_state.hpp"

namespace rf {

namespace {
constexpr int32_t kM = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
}  // namespace

void MtState::seed(uint32_t s) {
    mt[0] = s;
    for (int32_t i = 1; i < kN; ++i) {
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<uint32_t>(i);
    }
    mti = kN;
}

uint32_t MtState::next_u32() {
    if (mti >= kN) {
        if (mti == kUnseeded) seed(5489u);
        int32_t k = 0;
        for (; k < kN - kM; ++k) {
            const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
            mt[k] = mt[k + kM] ^ (y >> 1) ^ mag01[y & 1u];
        }
        // From k = 227 on, k + 397 would pass the end, so the index wraps to words already renewed
        // in this pass: k = 227 reads mt[0].
        for (; k < kN - 1; ++k) {
            const uint32_t y = (mt[k] & kUpperMask) | (mt[k + 1] & kLowerMask);
            mt[k] = mt[k + (kM - kN)] ^ (y >> 1) ^ mag01[y & 1u];
        }
        const uint32_t y = (mt[kN - 1] & kUpperMask) | (mt[0] & kLowerMask);
        mt[kN - 1] = mt[kM - 1] ^ (y >> 1) ^ mag01[y & 1u];
        mti = 0;
    }
    uint32_t y = mt[mti++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
}

double MtState::next_uniform() {
    return uniform_of(next_u32());
}

}  // namespace rf
