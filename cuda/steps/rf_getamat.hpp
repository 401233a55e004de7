// In-bag compaction of the presorted index matrix, on the device from 10,000
// cells and with the CPU engine's build_sorted_inbag_index below that.
#pragma once

#include <cstdint>

namespace rf {

// a and out are n x mdim (element (j, v) at j*mdim + v): each numeric column
// of out lists the in-bag samples of a's column in rank order, then 0;
// columns of features with more than two categories are copied.
void gpu_getamat(const int32_t* a, const int32_t* nin, const int32_t* cat, int32_t n,
                 int32_t mdim, int32_t* out);

}  // namespace rf
