#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "../fault_injection.h"
#include "block_fibers.h"
#include "sanitizers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(UNIQUE_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

namespace emu {
namespace {

namespace context = boost::context;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger, and a sanitizer's report runs on the stack of
// the fiber that it reports from.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
// A GPU thread's frame is a kernel's few locals; 64 KiB leaves room for any helper it calls.
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif

// Stack tops are staggered per fiber, over 16 KiB: equally spaced stacks would put every fiber's
// top frames into the same cache sets, and a block's fibers, visited in turn, would evict each
// other's. The step is the alignment at which Boost.Context places a fiber's control record below
// the top it is given (its first frames follow), so that no step is rounded away.
constexpr std::size_t kStackColourBytes = 256;
constexpr std::size_t kStackColours = 64;

// The words at the bottom of every fiber stack that hold the canary: an overflow deep enough to
// leave the stack writes over them first. Eight words catch a frame that skips a few.
constexpr std::size_t kCanaryWords = 8;
constexpr std::uint64_t kCanary = 0x5AFE'57AC'4B0F'F1BEull;

// The context that the last switch on this worker left, so that the resumed side can keep its
// handle and record where the left stack lies: the only way to learn it for the worker's own
// stack.
thread_local constinit ExecutionContext* t_left = nullptr;

// The stack allocator of every fiber: the pool owns the stacks, so a fiber that ends frees none.
struct PoolStack {
    void deallocate(context::stack_context&) noexcept {}
};

// Fills the canary of a fiber's stack, at its bottom.
void SetCanary(const ExecutionContext& fiber) {
    auto* words = static_cast<std::uint64_t*>(fiber.stackBottom);
    for (std::size_t w = 0; w < kCanaryWords; ++w) words[w] = kCanary;
}

// Ends the process when the fiber `left`, just suspended or ended, has run over the bottom of its
// stack: what lies below it is already overwritten, so nothing can go on safely.
void CheckCanary(const ExecutionContext& left) {
    if (!left.hasCanary) return;
    const auto* words = static_cast<const std::uint64_t*>(left.stackBottom);
    for (std::size_t w = 0; w < kCanaryWords; ++w) {
        if (words[w] != kCanary) {
            std::fprintf(stderr, "emulation device: a GPU thread overflowed its %zu-byte fiber stack\n", kFiberStackBytes);
            std::abort();
        }
    }
}

// Tells valgrind that [bottom, bottom + bytes) is a stack, so that a switch onto it is a change of
// stack and not a huge move of one thread's stack pointer; returns its id for the release. Outside
// valgrind, and in builds without valgrind's header, it does nothing.
unsigned RegisterStack([[maybe_unused]] void* bottom, [[maybe_unused]] std::size_t bytes) {
#if defined(UNIQUE_HAVE_VALGRIND_H)
    return VALGRIND_STACK_REGISTER(bottom, static_cast<unsigned char*>(bottom) + bytes);
#else
    return 0;
#endif
}

// Forgets the stack that RegisterStack returned `id` for, before its memory goes.
void DeregisterStack([[maybe_unused]] unsigned id) {
#if defined(UNIQUE_HAVE_VALGRIND_H)
    VALGRIND_STACK_DEREGISTER(id);
#endif
}

// Tells the address sanitizer that the stack of `to` comes next, saving the running context's
// fake stack in `fakeStackSave`; null when the running context ends, so that its fake stack goes.
void StartStackSwitch([[maybe_unused]] void** fakeStackSave, [[maybe_unused]] const ExecutionContext& to) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fakeStackSave, to.stackBottom, to.stackBytes);
#endif
}

// Completes a switch on the resumed side, `self`: keeps `left`, the handle of the context that
// switched here (empty if that one has ended), in that context. Returns false when `self` is
// resumed only to end.
bool Arrive(ExecutionContext& self, context::fiber&& left) {
#if defined(__SANITIZE_ADDRESS__)
    const void* leftBottom = nullptr;
    std::size_t leftBytes = 0;
    __sanitizer_finish_switch_fiber(self.fakeStack, &leftBottom, &leftBytes);
    t_left->stackBottom = const_cast<void*>(leftBottom);
    t_left->stackBytes = leftBytes;
#endif
#if defined(__SANITIZE_THREAD__)
    // A fiber that ends returns through its last frames after announcing its stack, so it leaves
    // the thread sanitizer's switch to here: those frames then leave its own shadow stack.
    if (!left) __tsan_switch_to_fiber(self.sanitizerFiber, 0);
#endif
    t_left->suspended = std::move(left);
    return self.retiredBy == nullptr;
}

// The life of the fiber `self`, from the switch that first resumes it: entry(), then the switch
// to the context that retires it.
context::fiber RunFiber(ExecutionContext& self, void (*entry)(), context::fiber&& starter) {
    if (Arrive(self, std::move(starter))) entry();
    ExecutionContext& retirer = *self.retiredBy;
    CheckCanary(self);
    t_left = &self;
    StartStackSwitch(nullptr, retirer);
    return std::move(retirer.suspended);
}

// Ends the idle `fiber`: resumes it so that its entry returns, and its frames unwind under the
// sanitizers' eyes, before its stack goes.
void Retire(ExecutionContext& fiber) {
    ExecutionContext self;
    AdoptCurrentContext(self);
    fiber.retiredBy = &self;
    SwitchContext(self, fiber);
}

}  // namespace

FiberPool::~FiberPool() {
    Release();
}

void FiberPool::Reserve(std::size_t count) {
    if (fault::Take(fault::Site::FiberStacks) != 0) throw FiberStacksUnavailable();
    if (count <= count_) return;
    Release();
    // One guard page below all the stacks, one mapping pair per worker however many fibers it
    // has: the kernel's limit on mappings per process stays out of reach with hundreds of
    // workers. An overflow into a neighbouring stack shows in the canary instead.
    const std::size_t guardBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = guardBytes + count * kFiberStackBytes;
    // Reserved, not committed: a fiber's stack costs only the pages its thread touches.
    void* memory =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) throw FiberStacksUnavailable();
    if (mprotect(memory, guardBytes, PROT_NONE) != 0) {
        munmap(memory, bytes);
        throw FiberStacksUnavailable();
    }
    memory_ = memory;
    memoryBytes_ = bytes;
    fibers_ = std::make_unique<ExecutionContext[]>(count);
    count_ = count;
    unsigned char* const stacks = static_cast<unsigned char*>(memory) + guardBytes;
    for (std::size_t i = 0; i < count; ++i) {
        fibers_[i].stackBottom = stacks + i * kFiberStackBytes;
        fibers_[i].stackBytes = kFiberStackBytes - i % kStackColours * kStackColourBytes;
        fibers_[i].valgrindStack = RegisterStack(fibers_[i].stackBottom, kFiberStackBytes);
#if defined(__SANITIZE_THREAD__)
        fibers_[i].sanitizerFiber = __tsan_create_fiber(0);
#endif
    }
}

void FiberPool::Release() {
    for (std::size_t i = 0; i < count_; ++i) {
        if (fibers_[i].prepared) Retire(fibers_[i]);
        DeregisterStack(fibers_[i].valgrindStack);
#if defined(__SANITIZE_THREAD__)
        __tsan_destroy_fiber(fibers_[i].sanitizerFiber);
#endif
    }
    if (memory_ != nullptr) munmap(memory_, memoryBytes_);
    memory_ = nullptr;
    memoryBytes_ = 0;
    fibers_.reset();
    count_ = 0;
}

void AdoptCurrentContext(ExecutionContext& self) {
#if defined(__SANITIZE_THREAD__)
    self.sanitizerFiber = __tsan_get_current_fiber();
#endif
    self.prepared = true;
}

void PrepareFiber(ExecutionContext& fiber, void (*entry)()) {
    SetCanary(fiber);
    fiber.hasCanary = true;
    void* const top = static_cast<unsigned char*>(fiber.stackBottom) + fiber.stackBytes;
    context::stack_context stack;
    stack.sp = top;
    stack.size = fiber.stackBytes;
#if defined(__SANITIZE_THREAD__)
    // Boost.Context visits a new fiber at once, to hand it its control record: the visit's frames
    // belong on the fiber's shadow stack, and it hands nothing over.
    void* const current = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber.sanitizerFiber, __tsan_switch_to_fiber_no_sync);
#endif
    fiber.suspended = context::fiber(std::allocator_arg, context::preallocated(top, fiber.stackBytes, stack), PoolStack{},
                                     [&fiber, entry](context::fiber&& starter) {
                                         return RunFiber(fiber, entry, std::move(starter));
                                     });
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(current, __tsan_switch_to_fiber_no_sync);
#endif
    fiber.prepared = true;
}

bool SwitchContext(ExecutionContext& from, ExecutionContext& to) {
    CheckCanary(from);
    t_left = &from;
    StartStackSwitch(&from.fakeStack, to);
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to.sanitizerFiber, 0);
#endif
    context::fiber left = std::move(to.suspended).resume();
    return Arrive(from, std::move(left));
}

}  // namespace emu
