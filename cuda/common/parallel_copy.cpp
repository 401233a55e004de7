#include "cuda/common/parallel_copy.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "team_threads.hpp"

namespace rf {
namespace cuda {

namespace {

constexpr size_t kSliceBytes = size_t{1} << 20;
constexpr int64_t kNarrowSlice = int64_t{1} << 16;
// Below these one thread finishes within a few milliseconds, less than
// waking a team costs on a busy host.
constexpr int64_t kParallelSlices = 32;
constexpr int64_t kParallelNarrowSlices = 64;

}  // namespace

void parallel_copy(const CopyPiece* pieces, size_t count) {
    std::vector<CopyPiece> slices;
    for (size_t p = 0; p < count; ++p) {
        char* to = static_cast<char*>(pieces[p].dst);
        const char* from = static_cast<const char*>(pieces[p].src);
        for (size_t begin = 0; begin < pieces[p].bytes; begin += kSliceBytes)
            slices.push_back({to + begin, from + begin,
                              std::min(kSliceBytes, pieces[p].bytes - begin)});
    }
    const int64_t total = static_cast<int64_t>(slices.size());
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (total >= kParallelSlices)
    for (int64_t s = 0; s < total; ++s) std::memcpy(slices[s].dst, slices[s].src, slices[s].bytes);
}

void narrow_leaf_assignments(const int32_t* nodextr, int16_t* out, size_t count) {
    const int64_t total = static_cast<int64_t>(count);
    const int64_t slices = (total + kNarrowSlice - 1) / kNarrowSlice;
#pragma omp parallel for num_threads(team_threads()) schedule(dynamic, 1) \
    if (slices >= kParallelNarrowSlices)
    for (int64_t s = 0; s < slices; ++s) {
        const int64_t end = std::min(total, (s + 1) * kNarrowSlice);
        for (int64_t e = s * kNarrowSlice; e < end; ++e) out[e] = static_cast<int16_t>(nodextr[e]);
    }
}

}  // namespace cuda
}  // namespace rf
