// Fibers for the emulation device: execution contexts with their own small stacks, switched on one
// worker by Boost.Context (a few saved registers and no system call, unlike swapcontext's
// signal-mask round trip, on every processor Boost supports). A block's GPU threads move onto
// fibers once one of them meets a barrier, so that each can wait there while the others catch up.
// The switches tell the address and thread sanitizers about every change of stack, and the pool
// registers its stacks with valgrind, so that instrumented builds and valgrind runs stay clean.
#pragma once

#include <boost/context/fiber.hpp>

#include <cstddef>
#include <memory>

namespace emu {

// A point where execution on a worker can be suspended and later resumed: on the worker's own
// stack, or on a fiber's.
struct ExecutionContext {
    boost::context::fiber suspended;  // resumes the context; empty while it runs
    void* stackBottom = nullptr;  // lowest address of the stack (learned on leaving it, for the worker's own)
    std::size_t stackBytes = 0;
    void* sanitizerFiber = nullptr;  // the thread sanitizer's handle of this context
    void* fakeStack = nullptr;       // the address sanitizer's saved fake stack while suspended
    unsigned valgrindStack = 0;      // valgrind's id of a fiber's stack, when the build can tell valgrind
    bool prepared = false;           // a switch can resume it: adopted, or a fiber with its entry set up
    bool hasCanary = false;          // a fiber whose stack bottom holds the canary, checked whenever it is left
    ExecutionContext* retiredBy = nullptr;  // set when resumed only to end, back on this context
};

// The fibers of one worker with their stacks, made on first use and kept for later blocks. An
// inaccessible page lies below all the stacks, and each stack's bottom holds a canary that every
// switch away from its fiber checks: an overflow ends the process with a report instead of
// silently corrupting a neighbour.
class FiberPool {
public:
    FiberPool() = default;
    FiberPool(const FiberPool&) = delete;
    FiberPool& operator=(const FiberPool&) = delete;
    ~FiberPool();

    // Makes at least `count` fibers available; may replace all of them, so no fiber may be
    // suspended in the middle of its work when it is called. Throws FiberStacksUnavailable, with
    // no fiber left, when the system refuses the stacks.
    void Reserve(std::size_t count);

    ExecutionContext& operator[](std::size_t index) { return fibers_[index]; }

private:
    void Release();

    std::unique_ptr<ExecutionContext[]> fibers_;
    std::size_t count_ = 0;
    void* memory_ = nullptr;  // the guard page, then every fiber's stack, one after another
    std::size_t memoryBytes_ = 0;
};

// Makes `self` stand for the context now running (the worker's own stack) before it is left.
void AdoptCurrentContext(ExecutionContext& self);

// Prepares `fiber` to run entry() from its start at the next switch to it. entry returns only
// when SwitchContext reports that its pool retires the fiber; the fiber then ends.
void PrepareFiber(ExecutionContext& fiber, void (*entry)());

// Suspends the running context into `from` and resumes `to`; returns when `from` is resumed:
// true to go on, false when `from` is an idle fiber resumed only so that its entry returns.
bool SwitchContext(ExecutionContext& from, ExecutionContext& to);

}  // namespace emu
