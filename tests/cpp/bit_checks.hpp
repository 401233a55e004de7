// Bit-for-bit comparison of result arrays, and the special float values the
// tests feed in.
#pragma once

#include <cstring>
#include <limits>
#include <vector>

namespace bitcheck {

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

// Same size and the same bytes (so NaNs compare by their bits).
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace bitcheck
