#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

namespace emu {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger, and a sanitizer's report runs on the stack of
// the fiber that it reports from.
constexpr std::size_t kFiberStackBytes = 256 * 1024;
#else
// A GPU thread's frame is a kernel's few locals; 64 KiB leaves room for any helper it calls.
constexpr std::size_t kFiberStackBytes = 64 * 1024;
#endif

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
        m_fibers[i].stackBytes = kFiberStackBytes;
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
    if (getcontext(&fiber.registers) != 0) FailSystemCall("getcontext");
    fiber.registers.uc_stack.ss_sp = fiber.stackBottom;
    fiber.registers.uc_stack.ss_size = fiber.stackBytes;
    fiber.registers.uc_link = nullptr;
    makecontext(&fiber.registers, entry, 0);
    fiber.prepared = true;
}

void EnterFiber() {
    AfterSwitch(nullptr);
}

void SwitchContext(ExecutionContext& from, ExecutionContext& to) {
    t_left = &from;
    BeforeSwitch(&from.fakeStack, to);
    if (swapcontext(&from.registers, &to.registers) != 0) FailSystemCall("swapcontext");
    AfterSwitch(from.fakeStack);
}

}  // namespace emu
