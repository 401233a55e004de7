// An index drawn among n from one 32-bit generator word. The bootstrap's
// samples, the shuffles' partners and the candidate features take their
// indices here (the device forms, the synthetic rows' sources among them, in
// cuda/common/index_draw.cuh), so each draws every index below n alike
// whatever n is.
#pragma once

#include <cstdint>

#include "mt_state.hpp"
#include "node_arrays.hpp"

namespace rf {

// Largest n whose draws keep the single-precision product float(n) x u.
// The product's uniforms are floats, about 256 words apart near 1, so an
// index takes whole runs of them: counting exactly how many of the 2^32
// words each index gets (the CPU's word / (2^32 - 1) and the device's
// curand_uniform alike), every n up to 2^16 keeps its most drawn index
// within 0.79% of its least, while the first n past 1% is 67,003 and a
// million differs by 9%. Up to it every stored forest was drawn with the
// product, so it stays there.
constexpr int32_t kFloatIndexLimit = int32_t{1} << 16;

// floor(word x n / 2^32) for 1 <= n <= 2^31 - 1: each index below n takes
// floor or ceil of 2^32 / n of the words, so every index is drawn alike
// within one word in 2^32 / n.
KAV_HOST_DEVICE inline int32_t scaled_word_index(uint32_t word, int32_t n) {
    return static_cast<int32_t>((static_cast<uint64_t>(word) * static_cast<uint64_t>(n)) >> 32);
}

// Index below n (n >= 1) from one word of the CPU generator: up to
// kFloatIndexLimit the uniform word / (2^32 - 1) in single precision times
// n, truncated (n - 1 where the product rounds up to n); past it the
// word's scaled index.
inline int32_t mt_index_below(uint32_t word, int32_t n) {
    if (n > kFloatIndexLimit) return scaled_word_index(word, n);
    const float nf = static_cast<float>(n);
    const float scaled = static_cast<float>(MtState::uniform_of(word)) * nf;
    return scaled >= nf ? n - 1 : static_cast<int32_t>(scaled);
}

}  // namespace rf
