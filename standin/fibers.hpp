// The threads of one block as fibers (stand-in runtime internals).
#pragma once

namespace kav_standin {
namespace detail {

using KernelBody = void (*)(void*);

struct BlockTiming;

// Runs every thread of the current block (threadIdx laid out over
// g_block_dim). Blocks of one thread run on the calling stack (as a fiber
// under the race check, so that they stay unordered). Returns false
// when a thread faulted; the fault is then sticky. With `timing`, adds the
// block's work and path to it.
bool run_block(unsigned threads, KernelBody body, void* call, BlockTiming* timing);
// The host's work after a grid follows every thread of it.
void finish_grid();

}  // namespace detail
}  // namespace kav_standin
