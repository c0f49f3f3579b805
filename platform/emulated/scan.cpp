#include "scan.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <thread>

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
// Most tiles a scan splits into (the status words in its scratch); longer arrays take longer tiles.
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

// What a tile's status word says, in its upper half; the lower half holds the sum it names.
constexpr std::uint64_t kNothingYet = 0;
constexpr std::uint64_t kTileSum = std::uint64_t{1} << 32;  // the sum of the tile alone
constexpr std::uint64_t kPrefixSum = std::uint64_t{2} << 32;  // the sum of the tile and all before it
// Polls of a status word before a waiting worker yields its core: the tile it waits for is being
// summed by a worker that may have been preempted, or may share the core with it.
constexpr int kPollsBeforeYield = 256;

using Status = std::atomic_ref<std::uint64_t>;

// Waits until tile t's status says anything, and returns it.
std::uint64_t Published(std::uint64_t* status, std::size_t t) {
    for (int polls = 0;; ++polls) {
        const std::uint64_t word = Status(status[t]).load(std::memory_order_acquire);
        if (word != kNothingYet) return word;
        if (polls >= kPollsBeforeYield) std::this_thread::yield();
    }
}

// The sum of all tiles before tile t: the sums published by the tiles before it, back to the
// first that has published its prefix sum.
std::uint32_t SumBefore(std::uint64_t* status, std::size_t t) {
    std::uint32_t before = 0;
    while (t-- > 0) {
        const std::uint64_t word = Published(status, t);
        before += static_cast<std::uint32_t>(word);
        if ((word & ~std::uint64_t{0xFFFFFFFF}) == kPrefixSum) break;
    }
    return before;
}

}  // namespace

std::size_t InclusiveScanScratchBytes(int /*workers*/) {
    return sizeof(std::uint64_t) * kMaxTiles;
}

// One read of the input: workers take tiles in order as they come free, sum each, publish the
// sum, add up the sums published before it (decoupled look-back), publish the tile's prefix sum
// and scan the tile, which is still in the worker's caches. A worker waits only for tiles taken
// before its own, which are being summed; none waits for a worker's later tiles.
void InclusiveScan(std::int32_t* out, const std::int32_t* in, std::size_t n, void* scratch, int workers) {
    const int team = TeamSize(n, workers, kMinElementsPerThread);
    if (team == 1) {  // no tile sums
        ScanChunk(out, in, {0, n}, 0);
        return;
    }
    auto* status = static_cast<std::uint64_t*>(scratch);
    const std::size_t tileCount = TileCount(n);
    std::fill_n(status, tileCount, kNothingYet);
    std::atomic<std::size_t> nextTile{0};
#pragma omp parallel num_threads(team)
    for (;;) {
        const std::size_t t = nextTile.fetch_add(1, std::memory_order_relaxed);
        if (t >= tileCount) break;
        const Chunk chunk = ChunkOf(t, tileCount, n);
        const std::uint32_t sum = Sum(in, chunk);
        if (t > 0) Status(status[t]).store(kTileSum | sum, std::memory_order_release);
        const std::uint32_t before = SumBefore(status, t);
        Status(status[t]).store(kPrefixSum | static_cast<std::uint32_t>(before + sum), std::memory_order_release);
        ScanChunk(out, in, chunk, before);
    }
}

}  // namespace emu
