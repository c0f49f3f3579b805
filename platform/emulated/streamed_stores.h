// Stores around the caches, for data that no reader will find there: a destination larger than
// the caches, or one read only after much other traffic. They skip reading each line before
// writing it; a thread fences them (FenceStreamedStores) before another thread reads the data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace emu {

// Bytes of a cache line, the unit that a store around the caches writes whole.
inline constexpr std::size_t kCacheLineBytes = 64;

// Bytes from `p` up to the next multiple of `alignment`, 0 when p is one: where streamed stores,
// which need aligned addresses, can begin.
inline std::size_t BytesToAlignment(const void* p, std::size_t alignment) {
    return (alignment - reinterpret_cast<std::uintptr_t>(p) % alignment) % alignment;
}

// Copies `lines` whole cache lines from `from` to the line-aligned `to`, around the caches.
inline void StreamLines(void* to, const void* from, std::size_t lines) {
#if defined(__SSE2__)
    constexpr std::size_t kStoresPerLine = kCacheLineBytes / sizeof(__m128i);
    auto* out = static_cast<__m128i*>(to);
    const auto* in = static_cast<const __m128i*>(from);
    for (std::size_t i = 0; i < lines * kStoresPerLine; ++i) _mm_stream_si128(out + i, _mm_loadu_si128(in + i));
#else
    std::memcpy(to, from, lines * kCacheLineBytes);
#endif
}

// Copies `bytes` bytes to `to`: its whole cache lines around the caches (StreamLines), the bytes
// before the first and after the last line boundary plainly.
inline void StreamBytes(void* to, const void* from, std::size_t bytes) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    const std::size_t head = std::min(bytes, BytesToAlignment(out, kCacheLineBytes));
    const std::size_t lines = (bytes - head) / kCacheLineBytes;
    const std::size_t body = lines * kCacheLineBytes;
    std::memcpy(out, in, head);
    StreamLines(out + head, in + head, lines);
    std::memcpy(out + head + body, in + head + body, bytes - head - body);
}

// Writes `count` copies of `value` to `to` (4-byte aligned): its whole cache lines around the
// caches, the values before the first and after the last line boundary plainly.
inline void StreamFill(std::uint32_t* to, std::uint32_t value, std::size_t count) {
    const std::size_t head = std::min(count, BytesToAlignment(to, kCacheLineBytes) / sizeof(value));
    std::fill_n(to, head, value);
    std::size_t i = head;
#if defined(__SSE2__)
    const __m128i values = _mm_set1_epi32(static_cast<int>(value));
    constexpr std::size_t kLineValues = kCacheLineBytes / sizeof(value);
    constexpr std::size_t kStoreValues = sizeof(__m128i) / sizeof(value);
    for (; i + kLineValues <= count; i += kLineValues) {
        for (std::size_t j = 0; j < kLineValues; j += kStoreValues) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + j), values);
        }
    }
#endif
    std::fill_n(to + i, count - i, value);
}

// Makes the calling thread's streamed stores visible to the threads that synchronise with it
// afterwards.
inline void FenceStreamedStores() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace emu
