// The XORWOW generator of cuRAND's device API on the host: a state built like
// curand_init(seed, subsequence, 0) gives the same 32-bit draws as curand(),
// so the CPU path of a seeded fill matches the device's bit for bit.
#pragma once

#include <cstdint>

namespace rf {
namespace cuda {

class XorwowHost {
public:
    XorwowHost(uint64_t seed, uint64_t subsequence);
    uint32_t next();

private:
    uint32_t d_ = 0;
    uint32_t v_[5] = {0, 0, 0, 0, 0};
};

}  // namespace cuda
}  // namespace rf
