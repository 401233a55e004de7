// The threads of one block as fibers (stand-in runtime internals).
#pragma once

namespace kav_standin {
namespace detail {

using KernelBody = void (*)(void*);

// Runs every thread of the current block (threadIdx laid out over
// g_block_dim). Blocks of one thread run on the calling stack. Returns false
// when a thread faulted; the fault is then sticky.
bool run_block(unsigned threads, KernelBody body, void* call);

}  // namespace detail
}  // namespace kav_standin
