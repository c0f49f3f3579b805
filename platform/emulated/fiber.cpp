#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#if __has_feature(thread_sanitizer) && !defined(__SANITIZE_THREAD__)
#define __SANITIZE_THREAD__ 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(__x86_64__)
#error "the emulation device's fiber switch is written for x86-64"
#endif

// Switches stacks: saves the callee-saved registers, the SSE and x87 control words and the return
// address on the running stack, stores its pointer in *saveStackPointer, and resumes the context
// whose stack pointer is `stackPointer` by the reverse steps.
extern "C" void emu_fiber_switch(void** saveStackPointer, void* stackPointer);
// Where a new fiber first resumes: calls the entry function left in r12 by PrepareFiber. It ends
// the unwinder's walk, as no frame lies below it.
extern "C" void emu_fiber_start();

asm(R"(
    .text
    .p2align 4
    .type emu_fiber_switch, @function
emu_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size emu_fiber_switch, .-emu_fiber_switch

    .p2align 4
    .type emu_fiber_start, @function
emu_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    callq *%r12
    ud2
    .cfi_endproc
    .size emu_fiber_start, .-emu_fiber_start
)");

namespace emu {
namespace {

// The frame that emu_fiber_switch pops on a fiber's first resumption, lowest address first.
struct InitialFrame {
    std::uint32_t mxcsr;
    std::uint16_t x87ControlWord;
    std::uint16_t padding;
    void* r15;
    void* r14;
    void* r13;
    void* r12;  // the entry function, called by emu_fiber_start
    void* rbx;
    void* rbp;  // null: ends frame-pointer walks
    void* returnAddress;
};
static_assert(sizeof(InitialFrame) == 64);

// The processor's control words at start-up: round to nearest, all exceptions masked.
constexpr std::uint32_t kDefaultMxcsr = 0x1F80;
constexpr std::uint16_t kDefaultX87ControlWord = 0x037F;
// The System V ABI wants rsp + 8 aligned to 16 at a function's entry, so rsp is aligned to 16
// right before emu_fiber_start's call; the frame sits this far below the stack's top for that.
constexpr std::size_t kStackAlignment = 16;
constexpr std::size_t kSpaceAboveFrame = 16;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger, and a sanitizer's report runs on the stack of
// the fiber that it reports from.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
// A GPU thread's frame is a kernel's few locals; 64 KiB leaves room for any helper it calls.
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif

// Stack tops are staggered by a cache line per fiber over this many lines: equally spaced stacks
// would put every fiber's top frames into the same cache sets, and a block's fibers, visited in
// turn, would evict each other's.
constexpr std::size_t kCacheLineBytes = 64;
constexpr std::size_t kStackColours = 64;

// The context that the last switch on this worker left, so that the resumed side can record
// where the left stack lies: the only way to learn it for the worker's own stack.
thread_local constinit ExecutionContext* t_left = nullptr;

[[noreturn]] void FailSystemCall(const char* call) {
    std::fprintf(stderr, "emulation device: %s failed for fiber stacks: %s\n", call, std::strerror(errno));
    std::abort();
}

// Announces the coming switch to `to`, saving the running context's fake stack in `fakeStackSave`.
void BeforeSwitch([[maybe_unused]] void** fakeStackSave, [[maybe_unused]] ExecutionContext& to) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(fakeStackSave, to.stackBottom, to.stackBytes);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(to.sanitizerFiber, 0);
#endif
}

// Completes a switch on the resumed side; `fakeStack` is what the resumed context saved, null
// for a fiber's first start.
void AfterSwitch([[maybe_unused]] void* fakeStack) {
#if defined(__SANITIZE_ADDRESS__)
    const void* leftBottom = nullptr;
    std::size_t leftBytes = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &leftBottom, &leftBytes);
    t_left->stackBottom = const_cast<void*>(leftBottom);
    t_left->stackBytes = leftBytes;
#endif
}

}  // namespace

FiberPool::~FiberPool() {
    Release();
}

void FiberPool::Reserve(std::size_t count) {
    if (count <= m_count) return;
    Release();
    const std::size_t guardBytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t strideBytes = guardBytes + kFiberStackBytes;
    m_memoryBytes = count * strideBytes;
    // Reserved, not committed: a fiber's stack costs only the pages its thread touches.
    m_memory = mmap(nullptr, m_memoryBytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (m_memory == MAP_FAILED) FailSystemCall("mmap");
    m_fibers = std::make_unique<ExecutionContext[]>(count);
    m_count = count;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* guard = static_cast<unsigned char*>(m_memory) + i * strideBytes;
        if (mprotect(guard, guardBytes, PROT_NONE) != 0) FailSystemCall("mprotect");
        m_fibers[i].stackBottom = guard + guardBytes;
        m_fibers[i].stackBytes = kFiberStackBytes - i % kStackColours * kCacheLineBytes;
#if defined(__SANITIZE_THREAD__)
        m_fibers[i].sanitizerFiber = __tsan_create_fiber(0);
#endif
    }
}

void FiberPool::Release() {
#if defined(__SANITIZE_THREAD__)
    for (std::size_t i = 0; i < m_count; ++i) __tsan_destroy_fiber(m_fibers[i].sanitizerFiber);
#endif
    if (m_memory != nullptr) munmap(m_memory, m_memoryBytes);
    m_memory = nullptr;
    m_memoryBytes = 0;
    m_fibers.reset();
    m_count = 0;
}

void AdoptCurrentContext(ExecutionContext& self) {
#if defined(__SANITIZE_THREAD__)
    self.sanitizerFiber = __tsan_get_current_fiber();
#endif
    self.prepared = true;
}

void PrepareFiber(ExecutionContext& fiber, void (*entry)()) {
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(fiber.stackBottom) + fiber.stackBytes;
    const std::uintptr_t frameAddress = (top - kSpaceAboveFrame - sizeof(InitialFrame)) & ~(kStackAlignment - 1);
    auto* frame = reinterpret_cast<InitialFrame*>(frameAddress);
    *frame = InitialFrame{kDefaultMxcsr, kDefaultX87ControlWord, 0,       nullptr, nullptr, nullptr,
                          reinterpret_cast<void*>(entry), nullptr, nullptr, reinterpret_cast<void*>(&emu_fiber_start)};
    fiber.stackPointer = frame;
    fiber.prepared = true;
}

void EnterFiber() {
    AfterSwitch(nullptr);
}

void SwitchContext(ExecutionContext& from, ExecutionContext& to) {
    t_left = &from;
    BeforeSwitch(&from.fakeStack, to);
    emu_fiber_switch(&from.stackPointer, to.stackPointer);
    AfterSwitch(from.fakeStack);
}

}  // namespace emu
