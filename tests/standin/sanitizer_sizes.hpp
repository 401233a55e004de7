// Whole-fit tests grow fewer trees in the sanitizer builds: a memory error or
// an undefined operation shows on a small forest as on a large one, and each
// fit there costs many times its plain time. The plain build keeps the sizes
// its comparisons were chosen for.
#pragma once

#include <cstdint>

namespace kavtest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

// `plain` in the plain build, `sanitized` under a sanitizer.
constexpr int32_t sized(int32_t plain, int32_t sanitized) {
    return kSanitizerBuild ? sanitized : plain;
}

}  // namespace kavtest
