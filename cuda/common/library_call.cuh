// A device library algorithm (thrust) as the library calls it. On a GPU it
// runs on the device like any kernel; the stand-in runs it as host code, so
// there it is wrapped in a scope that records it as device work (a launch
// named after the call) rather than as time the host spent alone.
#pragma once

#include <cstdint>
#include <utility>

#if defined(KAV_STANDIN)
#include "standin/standin_control.hpp"
#endif

namespace rf {
namespace cuda {

// Returns call(): `name` says which algorithm, `items` how many elements it
// works on (the stand-in's model spreads its work over that many threads).
template <typename Call>
decltype(auto) library_call(const char* name, int64_t items, Call&& call) {
#if defined(KAV_STANDIN)
    const kav_standin::LibraryCall scope(name, items);
#else
    (void)name;
    (void)items;
#endif
    return std::forward<Call>(call)();
}

}  // namespace cuda
}  // namespace rf
