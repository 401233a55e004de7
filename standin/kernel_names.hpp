// Names of kernels for the profiler (stand-in runtime internals).
#pragma once

#include <string>

namespace kav_standin {
namespace detail {

// The demangled name (without its parameter list) of the function at
// `address`, from the symbol tables of the file it was loaded from (local
// symbols included, so kernels in anonymous namespaces are named too);
// "kernel@FILE+0xOFFSET" when the file has no symbol for it (stripped).
std::string kernel_name(const void* address);

}  // namespace detail
}  // namespace kav_standin
