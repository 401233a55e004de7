// Stand-in runtime: kernel launches. The launch is checked as a GPU checks it,
// then the grid runs block by block on the calling thread before the call
// returns (streams are therefore ordered by call order). With profiling on,
// each block is measured (see fibers.cpp) and the launch's totals recorded.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <vector>

#include "standin/fibers.hpp"
#include "standin/launch.hpp"
#include "standin/runtime.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KAV_STANDIN_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define KAV_STANDIN_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define KAV_STANDIN_POISON(address, bytes) ((void)(address), (void)(bytes))
#define KAV_STANDIN_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

// Bounds of the section holding every static __shared__ variable (absent
// when no kernel declares one).
extern "C" unsigned char __start_kav_standin_shared[] __attribute__((weak));
extern "C" unsigned char __stop_kav_standin_shared[] __attribute__((weak));

#if defined(KAV_STANDIN_RACECHECK)
// Under the race check every static __shared__ variable starts a page (see
// prelude.hpp); this page ends the section, so the section covers whole
// pages, which are mapped afresh for every block: the sanitizer then forgets
// the previous block's accesses, as each block has its own shared memory on
// a GPU.
extern "C" {
__attribute__((section("kav_standin_shared"), aligned(4096), used))
unsigned char kav_standin_shared_tail[4096];
}
#endif

namespace kav_standin {
namespace detail {

uint3 g_block_idx{0, 0, 0};
dim3 g_block_dim(1, 1, 1);
dim3 g_grid_dim(1, 1, 1);
unsigned char* g_dynamic_shared = nullptr;

namespace {

constexpr size_t kSharedMemPerBlock = 48 * 1024;
constexpr unsigned kMaxThreadsPerBlock = 1024;

alignas(16) unsigned char g_arena[kSharedMemPerBlock];
std::mutex g_launch_mutex;
thread_local bool t_in_grid = false;

cudaError_t check_configuration(const dim3& grid, const dim3& block, size_t shared_bytes) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        return cudaErrorInvalidConfiguration;
    if (grid.x > 2147483647u || grid.y > 65535u || grid.z > 65535u)
        return cudaErrorInvalidConfiguration;
    if (block.x > 1024u || block.y > 1024u || block.z > 64u) return cudaErrorInvalidConfiguration;
    if (static_cast<unsigned long long>(block.x) * block.y * block.z > kMaxThreadsPerBlock)
        return cudaErrorInvalidConfiguration;
    if (shared_bytes > kSharedMemPerBlock) return cudaErrorInvalidValue;
    return cudaSuccess;
}

#if defined(KAV_STANDIN_RACECHECK)
// Fresh pages for the static shared section and the dynamic shared memory.
void map_fresh_shared() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Compared as numbers: the compiler may take two distinct objects'
    // addresses for unequal.
    static const bool whole_pages = [] {
        uintptr_t start = reinterpret_cast<uintptr_t>(__start_kav_standin_shared);
        uintptr_t stop = reinterpret_cast<uintptr_t>(__stop_kav_standin_shared);
        uintptr_t tail = reinterpret_cast<uintptr_t>(kav_standin_shared_tail);
        asm volatile("" : "+r"(start), "+r"(stop), "+r"(tail));
        return start % page == 0 && stop == tail + sizeof kav_standin_shared_tail;
    }();
    if (!whole_pages) {
        static const bool warned = (std::fprintf(stderr,
            "stand-in race check: the static shared section does not cover whole pages; "
            "races between blocks on static shared memory may be reported falsely\n"), true);
        (void)warned;
    } else {
        const size_t bytes =
            static_cast<size_t>(__stop_kav_standin_shared - __start_kav_standin_shared);
        munmap(__start_kav_standin_shared, bytes);
        if (mmap(__start_kav_standin_shared, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            std::abort();
    }
    if (g_dynamic_shared != g_arena) munmap(g_dynamic_shared, kSharedMemPerBlock);
    void* arena = mmap(nullptr, kSharedMemPerBlock, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (arena == MAP_FAILED) std::abort();
    g_dynamic_shared = static_cast<unsigned char*>(arena);
}
#endif

void poison_shared(size_t shared_bytes) {
#if defined(KAV_STANDIN_RACECHECK)
    map_fresh_shared();
#endif
    if (__start_kav_standin_shared != nullptr && __stop_kav_standin_shared != nullptr)
        std::memset(__start_kav_standin_shared, kPoisonByte,
                    static_cast<size_t>(__stop_kav_standin_shared - __start_kav_standin_shared));
    std::memset(g_dynamic_shared, kPoisonByte, shared_bytes);
}

}  // namespace

bool checks_kernel_pointers() { return current_controls().strict; }

bool in_shared_memory(const void* pointer) {
    const auto* p = static_cast<const unsigned char*>(pointer);
    if (p >= g_arena && p <= g_arena + kSharedMemPerBlock) return true;
    return __start_kav_standin_shared != nullptr && p >= __start_kav_standin_shared &&
           p <= __stop_kav_standin_shared;
}

void launch_grid(const void* kernel, dim3 grid, dim3 block, size_t shared_bytes,
                 cudaStream_t stream, KernelBody body, void* call, const void* const* pointers,
                 size_t pointer_count) {
    const DeviceBusy busy;
    if (t_in_grid) {
        raise_fault(cudaErrorLaunchFailure, "kernel launched from inside a kernel");
        record(cudaErrorLaunchFailure);
        return;
    }
    if (device_gate() != cudaSuccess) return;
    if (const cudaError_t error = check_configuration(grid, block, shared_bytes)) {
        record(error);
        return;
    }
    if (!is_known_stream(stream)) {
        record(cudaErrorInvalidResourceHandle);
        return;
    }
    if (count_operation(Operation::Launch)) {
        record(cudaErrorLaunchOutOfResources);
        return;
    }
    if (!has_kernel_image()) {
        record(cudaErrorNoKernelImageForDevice);
        return;
    }
    // What a GPU build's code of the kernel allows, when a table gives it.
    KernelResources resources;
    if (kernel_resources(kernel, &resources)) {
        if (static_cast<int>(block.x * block.y * block.z) > max_threads_per_block(resources)) {
            record(cudaErrorLaunchOutOfResources);
            return;
        }
        if (resources.static_shared + shared_bytes > kSharedMemPerBlock) {
            record(cudaErrorInvalidValue);
            return;
        }
    }
    record_launch_shape(kernel, block.x * block.y * block.z, shared_bytes);
    complete_copies(stream);
    if (current_controls().strict) {
        for (size_t i = 0; i < pointer_count; ++i) {
            const void* p = pointers[i];
            if (p == nullptr || in_shared_memory(p)) continue;
            const int owner = allocation_device(p);
            if (owner < 0) {
                raise_fault(cudaErrorIllegalAddress,
                            "kernel argument (or a pointer in a record passed to the kernel) "
                            "points neither into device nor shared memory");
                record(cudaErrorIllegalAddress);
                return;
            }
            // Devices here have no peer access: another device's memory faults.
            if (owner != current_device()) {
                raise_fault(cudaErrorIllegalAddress,
                            "kernel argument (or a pointer in a record passed to the kernel) "
                            "points into another device's memory");
                record(cudaErrorIllegalAddress);
                return;
            }
        }
    }

    std::lock_guard<std::mutex> lock(g_launch_mutex);
    t_in_grid = true;
    g_grid_dim = grid;
    g_block_dim = block;
    g_dynamic_shared = g_arena;
    // Reading past the requested dynamic shared memory is an error under ASan.
    const size_t granule_end = (shared_bytes + 7) / 8 * 8;
    KAV_STANDIN_POISON(g_arena + granule_end, kSharedMemPerBlock - granule_end);
    const unsigned threads = block.x * block.y * block.z;
    // A GPU runs a grid's blocks in no fixed order; a shuffled schedule runs
    // them in a seeded random one, so sums that several blocks share show
    // whether their order matters.
    const uint64_t blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
    std::vector<uint64_t> order;
    if (current_controls().shuffle && blocks > 1) {
        order.resize(blocks);
        std::iota(order.begin(), order.end(), uint64_t{0});
        for (uint64_t i = blocks - 1; i > 0; --i)
            std::swap(order[i], order[shuffle_random() % (i + 1)]);
    }
    const bool profiling = current_controls().profile;
    LaunchTiming launch;
    launch.kernel = kernel;
    launch.counted = kCountsBlocks && !current_controls().profile_timed;
    launch.threads = threads;
    bool ok = true;
    for (uint64_t b = 0; ok && b < blocks; ++b) {
        const uint64_t at = order.empty() ? b : order[b];
        g_block_idx = uint3{static_cast<unsigned>(at % grid.x),
                            static_cast<unsigned>(at / grid.x % grid.y),
                            static_cast<unsigned>(at / grid.x / grid.y)};
        poison_shared(shared_bytes);
        BlockTiming timing;
        timing.counted = launch.counted;
        ok = run_block(threads, body, call, profiling ? &timing : nullptr);
        if (profiling) {
            ++launch.blocks;
            launch.work += timing.work;
            launch.block_path += timing.path;
            launch.critical_path = std::max(launch.critical_path, timing.path);
            launch.slots += static_cast<double>(threads) * timing.path;
        }
    }
    finish_grid();
#if defined(KAV_STANDIN_RACECHECK)
    if (g_dynamic_shared != g_arena) munmap(g_dynamic_shared, kSharedMemPerBlock);
    g_dynamic_shared = g_arena;
#endif
    KAV_STANDIN_UNPOISON(g_arena, kSharedMemPerBlock);
    t_in_grid = false;
    if (profiling) record_launch(launch);
    if (!ok) record(sticky_fault());
}

}  // namespace detail
}  // namespace kav_standin
