// rf::cuda::launch for the stand-in device: the same call as the nvcc form in
// cuda/common/launch.cuh, running the grid on the CPU before it returns. Launch
// errors are reported through cudaGetLastError, as on a GPU.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "standin/prelude.hpp"
#include "standin/record_pointers.hpp"

namespace kav_standin {
namespace detail {

using KernelBody = void (*)(void*);

// `kernel` names the kernel in profiles.
void launch_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                 cudaStream_t stream, KernelBody body, void* call, const void* const* pointers,
                 size_t pointer_count);

// Whether launches check their pointers (strict mode).
bool checks_kernel_pointers();

}  // namespace detail
}  // namespace kav_standin

namespace rf {
namespace cuda {

template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_bytes,
                   cudaStream_t stream, Args&&... args) {
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    using Arguments = std::tuple<std::decay_t<Params>...>;
    struct Call {
        void (*kernel)(Params...);
        Arguments arguments;
    };
    // Converted once as a launch does; every thread gets its own copy.
    Call call{kernel, Arguments(std::forward<Args>(args)...)};
    // Every pointer the kernel is handed, those inside records included.
    std::vector<const void*> pointers;
    if (::kav_standin::detail::checks_kernel_pointers()) {
        auto add = [&pointers](const void* p) { pointers.push_back(p); };
        std::apply(
            [&add](const auto&... a) {
                (::kav_standin::detail::visit_record_pointers(a, add), ...);
            },
            call.arguments);
    }
    ::kav_standin::detail::launch_grid(
        reinterpret_cast<const void*>(kernel), grid, block, shared_bytes, stream,
        [](void* c) {
            Call* self = static_cast<Call*>(c);
            std::apply(self->kernel, self->arguments);
        },
        &call, pointers.data(), pointers.size());
}

}  // namespace cuda
}  // namespace rf

#define KAV_DYNAMIC_SHARED(type, name) \
    type* const name = ::kav_standin::detail::dynamic_shared<type>()
