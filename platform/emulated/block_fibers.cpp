// The barrier of a block. A block's threads run one after another on its worker; the first that
// meets a barrier stays on the worker's own stack, and the threads after it start on fibers. The
// threads that have not ended form a ring and take turns: each runs until it meets a barrier or
// ends, then hands over to the next. As every live thread gets exactly one turn between two turns
// of any other, none passes a barrier before all live threads have reached it, and a thread that
// has ended holds nobody up.
#include <atomic>
#include <vector>

#include "block_fibers.h"
#include "fiber.h"

namespace emu {
namespace {

// The worker's current block once it runs on fibers.
struct BlockFibers {
    const BlockProgram* program = nullptr;
    unsigned nativeThread = 0;  // the thread on the worker's own stack; those before it have ended
    unsigned current = 0;       // the thread running now
    std::vector<unsigned> next;  // the ring of live threads, by linear thread index
    std::vector<unsigned> previous;
    std::vector<uint3> indices;  // threadIdx of each linear thread index, for blocks of `indexedShape`
    dim3 indexedShape{0, 0, 0};
    ExecutionContext native;
    FiberPool fibers;  // fiber k runs thread nativeThread + 1 + k; idle fibers wait at the end of a thread
};

thread_local BlockFibers t_block;

std::atomic<bool> g_fiberStacksUnavailable{false};

// The linear index of the thread that is running on the worker, x fastest as CUDA numbers them.
unsigned LinearThreadIndex() {
    return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

// Tabulates the thread indices of the current block shape: a switch then sets threadIdx
// without three divisions.
void IndexThreads(BlockFibers& block) {
    const dim3 shape = blockDim;
    if (shape.x == block.indexedShape.x && shape.y == block.indexedShape.y && shape.z == block.indexedShape.z) return;
    block.indices.clear();
    for (unsigned z = 0; z < shape.z; ++z) {
        for (unsigned y = 0; y < shape.y; ++y) {
            for (unsigned x = 0; x < shape.x; ++x) block.indices.push_back(uint3{x, y, z});
        }
    }
    block.indexedShape = shape;
}

ExecutionContext& ContextOf(BlockFibers& block, unsigned thread) {
    return thread == block.nativeThread ? block.native : block.fibers[thread - block.nativeThread - 1];
}

// Takes `thread` out of the ring; returns the live thread after it, or `thread` if none is left.
unsigned Unlink(BlockFibers& block, unsigned thread) {
    const unsigned after = block.next[thread];
    block.next[block.previous[thread]] = after;
    block.previous[after] = block.previous[thread];
    return after;
}

void FiberMain();

// Makes `thread` the running one and returns the context to resume: a fiber never used yet is
// set up to start from its entry; any other resumes where it was suspended, at a barrier or,
// idle, at the end of the thread it ran before.
ExecutionContext& HandOverTo(BlockFibers& block, unsigned thread) {
    block.current = thread;
    threadIdx = block.indices[thread];
    ExecutionContext& context = ContextOf(block, thread);
    if (!context.prepared) PrepareFiber(context, &FiberMain);
    return context;
}

// Gives the next live thread its turn; returns when the running thread's turn comes again (a
// fiber in the middle of a thread is never retired).
void PassTurn(BlockFibers& block) {
    const unsigned self = block.current;
    const unsigned after = block.next[self];
    if (after == self) return;
    ExecutionContext& from = ContextOf(block, self);
    SwitchContext(from, HandOverTo(block, after));
}

// Entry of every fiber: runs one GPU thread after another, each handed to it on that thread's
// first turn in a block; after each, passes the turn on and waits for the next one. With no
// live thread left, the thread on the worker's own stack has ended too and waits in
// FinishBlockOnFibers. Returns when the worker's pool retires the fiber.
void FiberMain() {
    for (;;) {
        BlockFibers& block = t_block;
        block.program->runThread(block.program->arguments);
        const unsigned self = block.current;
        const unsigned after = Unlink(block, self);
        ExecutionContext& from = ContextOf(block, self);
        if (!SwitchContext(from, after == self ? block.native : HandOverTo(block, after))) return;
    }
}

// Moves the block onto fibers at the first barrier, met by `thread`, which runs on the worker's
// own stack: the threads after it have not started, those before it have ended.
void EnterFibers(BlockFibers& block, unsigned thread, unsigned threadCount) {
    block.fibers.Reserve(threadCount - thread - 1);
    block.nativeThread = thread;
    block.current = thread;
    block.next.resize(threadCount);
    block.previous.resize(threadCount);
    IndexThreads(block);
    for (unsigned t = thread; t < threadCount; ++t) {
        block.next[t] = t + 1 == threadCount ? thread : t + 1;
        block.previous[t] = t == thread ? threadCount - 1 : t - 1;
    }
    AdoptCurrentContext(block.native);
    detail::t_blockOnFibers = true;
}

void Barrier() {
    BlockFibers& block = t_block;
    if (!detail::t_blockOnFibers) {
        const unsigned thread = LinearThreadIndex();
        const unsigned threadCount = blockDim.x * blockDim.y * blockDim.z;
        if (thread + 1 >= threadCount) return;  // every other thread of the block has ended
        EnterFibers(block, thread, threadCount);
    }
    PassTurn(block);
}

}  // namespace

void NoteFiberStacksUnavailable() {
    g_fiberStacksUnavailable.store(true, std::memory_order_relaxed);
}

// The grid's workers have all been joined when the host asks, so the flag needs no ordering.
bool TakeFiberStacksUnavailable() {
    return g_fiberStacksUnavailable.exchange(false, std::memory_order_relaxed);
}

void UseProgramOnWorker(const BlockProgram& program) {
    t_block.program = &program;
}

void FinishBlockOnFibers() {
    BlockFibers& block = t_block;
    const unsigned self = block.nativeThread;
    const unsigned after = Unlink(block, self);
    // The last fiber to end resumes the worker's own stack here.
    if (after != self) SwitchContext(block.native, HandOverTo(block, after));
    detail::t_blockOnFibers = false;
}

}  // namespace emu

void __syncthreads() {
    emu::Barrier();
}
