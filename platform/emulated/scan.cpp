#include "scan.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel_chunks.h"

namespace emu {
namespace {

// Elements per tile: a tile (256 KiB) stays in the L2 of the thread that sums it, and the tiles
// are many more than the workers, so that a worker delayed by other load on the machine leaves
// its remaining tiles to the others.
constexpr std::size_t kTileElements = 1 << 16;
// Most tiles a scan splits into; longer arrays take longer tiles. A tile's number fits 16 bits.
constexpr std::size_t kMaxTiles = 1024;
// Below this many elements per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinElementsPerThread = 1 << 14;

// The wrapping sum of in[chunk].
std::uint32_t Sum(const std::int32_t* in, Chunk chunk) {
    std::uint32_t sum = 0;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) sum += static_cast<std::uint32_t>(in[i]);
    return sum;
}

// Writes the running sums of in[chunk], starting from `carry`, to out[chunk]. Four elements at a
// time where the processor has SSE2: their sums within a register, then the carry added, so that
// the chain from one element to the next is one add per four elements, not one per element.
void ScanChunk(std::int32_t* out, const std::int32_t* in, Chunk chunk, std::uint32_t carry) {
    std::size_t i = chunk.begin;
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 4;
    __m128i carries = _mm_set1_epi32(static_cast<int>(carry));
    for (; i + kLanes <= chunk.end; i += kLanes) {
        __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi32(sums, carries);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sums);
        carries = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 3, 3, 3));
    }
    carry = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carries));
#endif
    for (; i < chunk.end; ++i) {
        carry += static_cast<std::uint32_t>(in[i]);
        out[i] = static_cast<std::int32_t>(carry);
    }
}

std::size_t TileCount(std::size_t n) {
    return std::clamp<std::size_t>((n + kTileElements - 1) / kTileElements, 1, kMaxTiles);
}

}  // namespace

std::size_t InclusiveScanScratchBytes(int /*workers*/) {
    return sizeof(std::uint32_t) * kMaxTiles;
}

void InclusiveScan(std::int32_t* out, const std::int32_t* in, std::size_t n, void* scratch, int workers) {
    const int team = TeamSize(n, workers, kMinElementsPerThread);
    if (team == 1) {  // one read of the input, no tile sums
        ScanChunk(out, in, {0, n}, 0);
        return;
    }
    auto* sums = static_cast<std::uint32_t*>(scratch);  // of each tile, then of the tiles before it
    const std::size_t tileCount = TileCount(n);
    const auto tiles = static_cast<long long>(tileCount);
    std::array<std::atomic<bool>, kMaxTiles> scanned{};  // claimed by the worker that scans the tile
#pragma omp parallel num_threads(team)
    {
        std::array<std::uint16_t, kMaxTiles> mine;  // the tiles this worker summed, in order
        std::size_t mineCount = 0;
#pragma omp for schedule(dynamic, 1)
        for (long long t = 0; t < tiles; ++t) {
            sums[t] = Sum(in, ChunkOf(static_cast<std::size_t>(t), tileCount, n));
            mine[mineCount++] = static_cast<std::uint16_t>(t);
        }
#pragma omp single
        {
            std::uint32_t carry = 0;
            for (std::size_t t = 0; t < tileCount; ++t) carry += std::exchange(sums[t], carry);
        }
        // Each worker scans the tiles it summed, the last first, while they may still be in its
        // caches; then the tiles of a worker that is late, so that a preempted worker holds up no
        // one. The claim only makes one worker scan each tile: relaxed order suffices, as the sums
        // were published by the barrier above and the outputs are read after the region's end.
        const auto scan = [&](std::size_t t) {
            if (scanned[t].load(std::memory_order_relaxed)) return;
            if (scanned[t].exchange(true, std::memory_order_relaxed)) return;
            ScanChunk(out, in, ChunkOf(t, tileCount, n), sums[t]);
        };
        while (mineCount > 0) scan(mine[--mineCount]);
        for (std::size_t t = tileCount; t-- > 0;) scan(t);
    }
}

}  // namespace emu
