// Device memory checking on the emulation device, in the AddressSanitizer build: the arena tells
// the sanitizer which device bytes are live, so that a kernel's (or a primitive's) access to any
// other byte of device memory stops with the sanitizer's report. Poisoned are every freed block,
// the padding between a block's requested size and its rounding, and the never-used part of the
// arena up to a frontier beyond the highest block handed out so far. In other builds the hooks
// compile to nothing.
#pragma once

#include <cstddef>

#include "sanitizers.h"

#if defined(__SANITIZE_ADDRESS__)
#define EMU_MEMORY_CHECKER 1
#endif

namespace emu::checker {

#if defined(EMU_MEMORY_CHECKER)
inline constexpr bool kEnabled = true;

// The arena reserved `bytes` at `base` (nullptr when the reservation failed): nothing is live yet.
void ArenaReserved(void* base, std::size_t bytes);
// The block at `p` of `rounded` bytes was handed out for `requested` of them: those become live.
// Call before the caller can see the block.
void BlockHandedOut(void* p, std::size_t requested, std::size_t rounded);
// The block at `p` of `rounded` bytes was released: none of it is live. Call before the block can
// be handed out again.
void BlockReleased(void* p, std::size_t rounded);
#else
inline constexpr bool kEnabled = false;

inline void ArenaReserved(void*, std::size_t) {}
inline void BlockHandedOut(void*, std::size_t, std::size_t) {}
inline void BlockReleased(void*, std::size_t) {}
#endif

}  // namespace emu::checker
