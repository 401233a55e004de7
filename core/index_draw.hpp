// An index drawn among n from one or two 32-bit generator words. The
// bootstrap's samples, the shuffles' partners, the synthetic rows' sources
// and the candidate features take their indices here (the device forms in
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

// Largest n drawn from one word. Each index takes floor or ceil of 2^32 / n
// of the words, at least 128 up to 2^25, so the most drawn index keeps
// within 1 / 128 (0.78%) of the least; past 2^25 it takes a few tens of
// words (near 2^31 two against three), so a draw takes two words there.
constexpr int32_t kWordIndexLimit = int32_t{1} << 25;

// Generator words one index draw among n takes.
KAV_HOST_DEVICE inline int32_t index_draw_words(int32_t n) {
    return n > kWordIndexLimit ? 2 : 1;
}

// Two successive generator words as one 64-bit word, the first on top.
KAV_HOST_DEVICE inline uint64_t joined_words(uint32_t first, uint32_t second) {
    return (static_cast<uint64_t>(first) << 32) | static_cast<uint64_t>(second);
}

// floor(word x n / 2^64) for 1 <= n <= 2^31 - 1: each index below n takes
// floor or ceil of 2^64 / n of the words, over 2^33 each.
KAV_HOST_DEVICE inline int32_t scaled_joined_index(uint64_t word, int32_t n) {
#if defined(__CUDA_ARCH__)
    return static_cast<int32_t>(__umul64hi(word, static_cast<uint64_t>(n)));
#else
    return static_cast<int32_t>(
        (static_cast<unsigned __int128>(word) * static_cast<uint64_t>(n)) >> 64);
#endif
}

// Generator words a backward shuffle of count (draw k among count - k)
// takes before its draw k: two for each earlier draw among more than
// kWordIndexLimit, one for every other.
KAV_HOST_DEVICE inline int64_t shuffle_words_before(int64_t count, int64_t k) {
    const int64_t wide = count - kWordIndexLimit;
    return k + (wide <= 0 ? 0 : (k < wide ? k : wide));
}

// Index below n (n >= 1) by the remainder of `first`, the rule of the
// synthetic CSR rows and the imputation's pool draws, which gives each
// index floor or ceil of 2^32 / n of the words as scaled_word_index does;
// past kWordIndexLimit the scaled index of both words (second is read only
// there).
KAV_HOST_DEVICE inline int32_t remainder_or_joined_index(uint32_t first, uint32_t second,
                                                         int32_t n) {
    if (index_draw_words(n) == 2) return scaled_joined_index(joined_words(first, second), n);
    return static_cast<int32_t>(first % static_cast<uint32_t>(n));
}

// Index below n (n >= 1) from one word of the CPU generator: up to
// kFloatIndexLimit the uniform word / (2^32 - 1) in single precision times
// n, truncated (n - 1 where the product rounds up to n); past it the
// word's scaled index. Past kWordIndexLimit draws take mt_index_of_words.
inline int32_t mt_index_below(uint32_t word, int32_t n) {
    if (n > kFloatIndexLimit) return scaled_word_index(word, n);
    const float nf = static_cast<float>(n);
    const float scaled = static_cast<float>(MtState::uniform_of(word)) * nf;
    return scaled >= nf ? n - 1 : static_cast<int32_t>(scaled);
}

// Index below n (n >= 1) from two successive words of the CPU generator:
// up to kWordIndexLimit mt_index_below of the first (the second is not
// drawn), past it the scaled index of both taken as one.
inline int32_t mt_index_of_words(uint32_t first, uint32_t second, int32_t n) {
    if (index_draw_words(n) == 1) return mt_index_below(first, n);
    return scaled_joined_index(joined_words(first, second), n);
}

// mt_index_of_words drawn from the CPU generator: index_draw_words(n) words.
inline int32_t mt_draw_index(MtState& rng, int32_t n) {
    const uint32_t first = rng.next_u32();
    const uint32_t second = index_draw_words(n) == 2 ? rng.next_u32() : 0u;
    return mt_index_of_words(first, second, n);
}

// remainder_or_joined_index from the CPU generator, taking the second word
// only where it is read.
inline int32_t mt_remainder_index(MtState& rng, int32_t n) {
    const uint32_t first = rng.next_u32();
    const uint32_t second = index_draw_words(n) == 2 ? rng.next_u32() : 0u;
    return remainder_or_joined_index(first, second, n);
}

}  // namespace rf
