#include "memory_checker.h"

#if defined(EMU_MEMORY_CHECKER)

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <mutex>

namespace emu::checker {
namespace {

// Never-used device memory is poisoned up to a frontier at least this far beyond the highest
// block handed out, and the frontier advances in steps of this size. Poisoning the whole arena
// at once would cost an eighth of it in shadow (512 MB and about 0.6 s for 4 GiB, measured);
// this way start-up costs one step (2 MB of shadow, about 2 ms) and the rest is paid as device
// memory is first used. A stray access further than this past the frontier's block lands in
// never-used memory and is not caught.
constexpr std::size_t kFrontierBytes = std::size_t{16} << 20;

// The arena and the poisoned frontier, guarded by `mutex`.
struct Arena {
    std::mutex mutex;
    unsigned char* base = nullptr;
    unsigned char* end = nullptr;
    unsigned char* frontier = nullptr;  // never-used memory below it is poisoned
};

constinit Arena g_arena;

// Moves the frontier to at least kFrontierBytes past `blockEnd`, in whole steps from the
// arena's start, poisoning the memory that it passes.
void AdvanceFrontier(unsigned char* blockEnd) {
    const std::lock_guard lock(g_arena.mutex);
    const auto wanted = static_cast<std::size_t>(blockEnd - g_arena.base) + kFrontierBytes;
    const std::size_t stepped = (wanted + kFrontierBytes - 1) / kFrontierBytes * kFrontierBytes;
    unsigned char* const target = g_arena.base + std::min(stepped, static_cast<std::size_t>(g_arena.end - g_arena.base));
    if (target <= g_arena.frontier) return;
    ASAN_POISON_MEMORY_REGION(g_arena.frontier, static_cast<std::size_t>(target - g_arena.frontier));
    g_arena.frontier = target;
}

}  // namespace

void ArenaReserved(void* base, std::size_t bytes) {
    if (base == nullptr) return;
    {
        const std::lock_guard lock(g_arena.mutex);
        g_arena.base = static_cast<unsigned char*>(base);
        g_arena.end = g_arena.base + bytes;
        g_arena.frontier = g_arena.base;
    }
    AdvanceFrontier(g_arena.base);
}

void BlockHandedOut(void* p, std::size_t requested, std::size_t rounded) {
    unsigned char* const block = static_cast<unsigned char*>(p);
    AdvanceFrontier(block + rounded);
    ASAN_UNPOISON_MEMORY_REGION(block, requested);
    ASAN_POISON_MEMORY_REGION(block + requested, rounded - requested);
}

void BlockReleased(void* p, std::size_t rounded) {
    ASAN_POISON_MEMORY_REGION(p, rounded);
}

}  // namespace emu::checker

#endif
