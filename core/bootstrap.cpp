#include "bootstrap.hpp"

#include <cstddef>
#include <vector>

#include "mt_state.hpp"
#include "run_options.hpp"

namespace rf {

namespace {

// First position whose cumulative sum is not below target (a lower bound).
// Written out so that it stays defined even when weights are not monotone.
int32_t lower_bound_position(const std::vector<float>& cumulative, float target) {
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(cumulative.size());
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cumulative[mid] < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

}  // namespace

void bootstrap_sample(const float* weights, int32_t n, float* win, int32_t* nin,
                      int32_t* oob_count, int32_t* jinbag, int32_t* joob, int32_t* ninbag,
                      int32_t* noob, int32_t seed, const float* sample_weights, bool casewise) {
    for (int32_t i = 0; i < n; ++i) nin[i] = 0;

    // Seeds wrap in unsigned 32-bit arithmetic.
    MtState rng(static_cast<uint32_t>(seed) + static_cast<uint32_t>(run_options.seed));

    std::vector<float> cumulative;
    float total = 0.0f;
    if (sample_weights != nullptr && n > 0) {
        cumulative.resize(static_cast<size_t>(n));
        float sum = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            sum += sample_weights[i];
            cumulative[i] = sum;
        }
        total = cumulative[n - 1];
    }

    if (n <= 0) {
        *ninbag = 0;
        *noob = 0;
        return;
    }

    const float nf = static_cast<float>(n);
    for (int32_t k = 0; k < n; ++k) {
        const float u = static_cast<float>(rng.next_uniform());
        int32_t d;
        if (sample_weights == nullptr) {
            // u lies in [0, 1]; compare before converting so that a product
            // that rounds up to n never reaches an out-of-range conversion.
            const float scaled = nf * u;
            d = scaled >= nf ? n - 1 : static_cast<int32_t>(scaled);
            if (d < 0) d = 0;
        } else {
            const float target = u * total;
            d = lower_bound_position(cumulative, target);
            if (d >= n) d = n - 1;
        }
        nin[d] += 1;
    }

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
