// How the emulation device's primitives split an array among OpenMP threads and into tiles.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>

namespace emu {

// A contiguous share [begin, end) of an array: a thread's, or a tile's.
struct Chunk {
    std::size_t begin;
    std::size_t end;
};

// Share `part` of `parts` contiguous shares of n elements that differ by one element at most,
// the longer ones first; for any n, as a grid may hold up to 2^63 blocks.
inline Chunk ChunkOf(std::size_t part, std::size_t parts, std::size_t n) {
    const std::size_t base = n / parts;
    const std::size_t longer = n % parts;  // the first shares, one element longer than the rest
    const std::size_t begin = part * base + std::min(part, longer);
    return {begin, begin + base + (part < longer ? 1 : 0)};
}

// Threads worth waking for n elements: at most `workers` and the OpenMP limit, and few enough
// that each gets at least minPerThread elements.
inline int TeamSize(std::size_t n, int workers, std::size_t minPerThread) {
    const std::size_t byWork = std::max<std::size_t>(1, n / minPerThread);
    return static_cast<int>(std::min<std::size_t>({byWork, static_cast<std::size_t>(workers),
                                                   static_cast<std::size_t>(omp_get_max_threads())}));
}

}  // namespace emu
