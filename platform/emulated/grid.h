// Grid execution on the emulation device: every block of a grid on the device's workers, and the
// GPU threads of a block on its worker. The executor of a kernel runs a block's threads in a plain
// loop with the kernel inlined; once a thread meets a barrier (__syncthreads), the block's
// remaining threads continue on fibers of that worker, which take turns at each barrier.
#pragma once

#include "kernel_language.h"

namespace emu {

// What the blocks of one grid run, for the arguments of one launch.
struct BlockProgram {
    void (*runBlock)(const void* arguments);   // all threads of the current block, on the worker's own stack
    void (*runThread)(const void* arguments);  // the current GPU thread alone, on a fiber
    // asks for the lines that `threads` GPU threads from global linear index `firstThread` read
    // when each indexes the arrays of its pointer parameters by that index
    void (*prefetchThreads)(const void* arguments, unsigned long long firstThread, unsigned long long threads);
    const void* arguments;
};

// Runs every block of `grid` with `block` threads each and returns when all have ended; for each
// block, sets blockIdx, blockDim and gridDim on its worker and calls program.runBlock, having asked
// for the lines of a block a few ahead in the same chunk (program.prefetchThreads).
void RunGrid(dim3 grid, dim3 block, const BlockProgram& program);

namespace detail {
// Set while the current block's threads run on fibers; constant-initialised, so that the check
// after each thread of the loop is a plain thread-local read.
inline thread_local constinit bool t_blockOnFibers = false;
}  // namespace detail

// True once a thread of the worker's current block has met a barrier: the thread that has just
// returned on the worker's own stack must then call FinishBlockOnFibers.
inline bool BlockOnFibers() {
    return detail::t_blockOnFibers;
}

// Ends the block's thread that ran on the worker's own stack and runs its other threads, which
// are on fibers, until all have ended.
void FinishBlockOnFibers();

}  // namespace emu
