// How the sort's loops read keys: lines of keys, the distance that a streaming read prefetches,
// and whether the processor has the vectors that some loops are written in (AVX2, AVX-512).
// Internal to the device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "streamed_stores.h"

namespace emu {

// Keys per cache line.
inline constexpr std::uint32_t kLineKeys = kCacheLineBytes / sizeof(std::uint32_t);

// Keys ahead of the one read that a streaming read prefetches: on the machine of 2026-12-21 a
// single worker's read of memory ran at about 3 GB/s on the hardware prefetcher alone, at about
// 4.5 with 1 KiB prefetched ahead (4 KiB: no gain there, nor on the machine of 2027-01-02).
inline constexpr std::size_t kPrefetchKeys = 256;

// Asks for the line of src[min(i + kPrefetchKeys, last)] to come into the caches.
inline void PrefetchAhead(const std::uint32_t* src, std::size_t i, std::size_t last) {
    __builtin_prefetch(src + std::min(i + kPrefetchKeys, last));
}

// Reads src[begin, end) in order: `one(i)` for each key before the first whole line and after the
// last, and `group(i)` for each Step keys from i of every whole line, a line's groups unrolled into
// one step after its line kPrefetchKeys ahead is asked for. Stops, returning false, at the first
// call that returns false. A loop that checks at every key or pair whether a line starts spends a
// third of its instructions on it (10M keys, by median: their count per value of 1,024 values on
// 15 CPUs 0.99 -> 0.89 ms, of the benchmark's keys on one CPU 7.98 -> 7.19; the scatter of uniform
// keys on two CPUs 16.70 -> 16.55, of Zipf keys 16.47 -> 15.62).
template <std::size_t Step, typename One, typename Group>
bool ReadByLines(const std::uint32_t* src, std::size_t begin, std::size_t end, One one, Group group) {
    static_assert(kLineKeys % Step == 0);
    std::size_t i = begin;
    for (const std::size_t firstLine = std::min(end, (i + kLineKeys - 1) / kLineKeys * kLineKeys); i < firstLine; ++i) {
        if (!one(i)) return false;
    }
    for (; i + kLineKeys <= end; i += kLineKeys) {
        PrefetchAhead(src, i, end - 1);
#pragma GCC unroll 16
        for (std::size_t k = 0; k < kLineKeys; k += Step) {
            if (!group(i + k)) return false;
        }
    }
    for (; i < end; ++i) {
        if (!one(i)) return false;
    }
    return true;
}

// Asks for the line of src[max(i - kPrefetchKeys, first)] to come into the caches, for a read
// down the array.
inline void PrefetchBehind(const std::uint32_t* src, std::size_t i, std::size_t first) {
    __builtin_prefetch(src + (i >= first + kPrefetchKeys ? i - kPrefetchKeys : first));
}

// ReadByLines down the array: `one(i)` for each key after the last whole line and before the
// first, and for every whole line, from its top, `group(i)` for each Step keys from i, after its
// line kPrefetchKeys behind is asked for.
template <std::size_t Step, typename One, typename Group>
void ReadDownByLines(const std::uint32_t* src, std::size_t begin, std::size_t end, One one, Group group) {
    static_assert(kLineKeys % Step == 0);
    std::size_t i = end;
    for (; i > begin && i % kLineKeys != 0; --i) one(i - 1);
    for (; i >= begin + kLineKeys; i -= kLineKeys) {
        PrefetchBehind(src, i - kLineKeys, begin);
#pragma GCC unroll 16
        for (std::size_t k = Step; k <= kLineKeys; k += Step) group(i - k);
    }
    for (; i > begin; --i) one(i - 1);
}

#if defined(__x86_64__)
// Whether the processor has AVX2, for the loops written in 32-byte vectors.
inline bool HasAvx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// Whether the processor has AVX-512, for the loops written in it.
inline bool HasAvx512() {
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    return avx512;
}
#endif

}  // namespace emu
