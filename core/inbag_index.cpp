#include "bootstrap.hpp"

#include <cstddef>

#include "config.hpp"

namespace rf {

void build_sorted_inbag_index(const int32_t* presort, const int32_t* nin, const int32_t* cat,
                              int32_t n, int32_t mdim, int32_t* out) {
    if (n <= 0 || mdim <= 0) return;
    const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(mdim);
    for (size_t i = 0; i < cells; ++i) out[i] = 0;

    for (int32_t f = 0; f < mdim; ++f) {
        if (!is_categorical_count(cat[f])) {
            size_t j = 0;
            for (int32_t r = 0; r < n; ++r) {
                const int32_t idx = presort[static_cast<size_t>(r) * mdim + f];
                if (idx >= 0 && idx < n && nin[idx] > 0) {
                    out[j * mdim + f] = idx;
                    ++j;
                }
            }
        } else {
            for (int32_t r = 0; r < n; ++r) {
                const size_t pos = static_cast<size_t>(r) * mdim + f;
                const int32_t v = presort[pos];
                if (v >= 0 && v < n) out[pos] = v;
            }
        }
    }
}

}  // namespace rf
