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

// Share `part` of `parts` equal contiguous shares of n elements (n * parts below 2^64).
inline Chunk ChunkOf(std::size_t part, std::size_t parts, std::size_t n) {
    return {n * part / parts, n * (part + 1) / parts};
}

// Threads worth waking for n elements: at most `workers` and the OpenMP limit, and few enough
// that each gets at least minPerThread elements.
inline int TeamSize(std::size_t n, int workers, std::size_t minPerThread) {
    const std::size_t byWork = std::max<std::size_t>(1, n / minPerThread);
    return static_cast<int>(std::min<std::size_t>({byWork, static_cast<std::size_t>(workers),
                                                   static_cast<std::size_t>(omp_get_max_threads())}));
}

}  // namespace emu
