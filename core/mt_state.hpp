// MT19937 generator in the layout of the reference implementation. Every
// routine that draws random numbers seeds its own local copy.
#pragma once

#include <cstdint>

namespace rf {

struct MtState {
    static constexpr int32_t kN = 624;
    static constexpr int32_t kUnseeded = kN + 1;

    int32_t mti = kUnseeded;
    uint32_t mt[kN] = {};
    uint32_t mag01[2] = {0x0u, 0x9908b0dfu};

    MtState() = default;
    explicit MtState(uint32_t seed) { this->seed(seed); }

    void seed(uint32_t s);
    // Next tempered 32-bit word; an unseeded state is first seeded with 5489.
    uint32_t next_u32();
    // word / 4294967295.0: a double in the closed interval [0, 1].
    double next_uniform();
    // The uniform next_uniform makes of a word.
    static double uniform_of(uint32_t word) { return static_cast<double>(word) / 4294967295.0; }
};

}  // namespace rf
