#include "bootstrap.hpp"

#include "index_draw.hpp"
#include "mt_state.hpp"
#include "run_options.hpp"

namespace rf {

int32_t bootstrap_draw_index(uint32_t word, int32_t n, const WeightSumsView& sums) {
    if (sums.wide != nullptr) return wide_weighted_index(sums, n, word);
    if (sums.narrow != nullptr)
        return narrow_weighted_index(sums, n, static_cast<float>(MtState::uniform_of(word)));
    return mt_index_below(word, n);
}

int32_t bootstrap_index_of_words(uint32_t first, uint32_t second, int32_t n,
                                 const WeightSumsView& sums) {
    if (bootstrap_draw_words(n, sums) == 1) return bootstrap_draw_index(first, n, sums);
    return bootstrap_joined_index(joined_words(first, second), n, sums);
}

int32_t bootstrap_draw(MtState& rng, int32_t n, const WeightSumsView& sums) {
    const uint32_t first = rng.next_u32();
    const uint32_t second = bootstrap_draw_words(n, sums) == 2 ? rng.next_u32() : 0u;
    return bootstrap_index_of_words(first, second, n, sums);
}

void bootstrap_sample(const float* weights, int32_t n, float* win, int32_t* nin,
                      int32_t* oob_count, int32_t* jinbag, int32_t* joob, int32_t* ninbag,
                      int32_t* noob, int32_t seed, const float* sample_weights, bool casewise) {
    for (int32_t i = 0; i < n; ++i) nin[i] = 0;

    // Seeds wrap in unsigned 32-bit arithmetic.
    MtState rng(static_cast<uint32_t>(seed) + static_cast<uint32_t>(run_options.seed));

    const WeightSums sums(sample_weights, n);

    if (n <= 0) {
        *ninbag = 0;
        *noob = 0;
        return;
    }

    const WeightSumsView view = sums.view();
    for (int32_t k = 0; k < n; ++k) nin[bootstrap_draw(rng, n, view)] += 1;

    *ninbag = 0;
    *noob = 0;
    for (int32_t j = 0; j < n; ++j) win[j] = 0.0f;
    for (int32_t j = 0; j < n; ++j) {
        if (nin[j] > 0) {
            win[j] = casewise ? static_cast<float>(nin[j]) * weights[j] : 1.0f;
            jinbag[(*ninbag)++] = j;
        } else {
            if (oob_count != nullptr) oob_count[j] += 1;
            joob[(*noob)++] = j;
        }
    }
}

}  // namespace rf
