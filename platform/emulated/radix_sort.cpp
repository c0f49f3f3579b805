// The sort: one pass over the keys finds the bits on which they differ (their OR and AND); the
// digit passes then cover only the span of those bits. Each pass counts the keys of every tile
// per digit value, turns the counts into each tile's write positions (values in order, tiles in
// order within a value: stable), and scatters the tiles through per-thread buffers. Tiles are
// handed out dynamically, several per worker, in one parallel region for the whole sort.
#include "radix_sort.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel_chunks.h"

namespace emu {
namespace {

// Widest digit: 2048 buckets keep a tile's counters in L1 and a thread's write-combining
// buffers in L2. Narrower digits are used when the keys vary on fewer bits (see PlanDigits).
constexpr int kMaxDigitBits = 11;
constexpr std::uint32_t kMaxBuckets = 1u << kMaxDigitBits;
// Passes of a full 32-bit key.
constexpr int kMaxPasses = (32 + kMaxDigitBits - 1) / kMaxDigitBits;
// Keys per cache line.
constexpr std::uint32_t kLineKeys = 64 / sizeof(std::uint32_t);
// Keys of a thread's write-combining buffers (256 KiB, within its L2), shared out among the
// digit values: each value's buffer leaves as one run of whole lines, and the longer the run,
// the fewer the memory pages a pass writes to at a time (measured on one core, 9-bit digits:
// a scatter pass 15% faster with runs of 4 lines than of 1). Runs of more than 4 lines gained
// nothing.
constexpr std::uint32_t kBufferKeys = 1 << 16;
constexpr std::uint32_t kMaxRunKeys = 4 * kLineKeys;
// Below this many keys per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinKeysPerThread = 1 << 16;
// Tiles per worker: tiles are handed out in turn, so that a worker delayed by other load on the
// machine leaves its remaining tiles to the others.
constexpr std::size_t kTilesPerWorker = 4;
// Smallest tile worth its own counters and the flush of its partial lines.
constexpr std::size_t kMinTileKeys = 1 << 14;

// One thread's write-combining buffers, used for whichever tile it scatters.
struct alignas(64) LineBuffers {
    // Next (line-biased) write position per digit value during a tile's scatter.
    std::uint32_t next[kMaxBuckets];
    // A run of RunKeys slots per digit value: slot i holds the key for a position = i mod RunKeys.
    std::uint32_t keys[kBufferKeys];
};

// One tile's keys per digit value for each pass; before a pass, that pass's counts become the
// tile's first (line-biased) write position of each value.
struct alignas(64) TileCounts {
    std::uint32_t counts[kMaxPasses][kMaxBuckets];
};

// The bits [shift, shift + width) of a key that one pass orders on.
struct Digit {
    int shift;
    std::uint32_t mask;

    std::uint32_t Of(std::uint32_t key) const { return (key >> shift) & mask; }
    std::uint32_t Buckets() const { return mask + 1; }
};

// The passes of a sort: digits of equal width (at most kMaxDigitBits) over the span of bits on
// which some keys differ; every key has the same bits outside it, so they need no pass.
struct DigitPlan {
    int passes = 0;
    Digit digits[kMaxPasses];
};

// The passes for keys that differ exactly on the bits of `varying`.
DigitPlan PlanDigits(std::uint32_t varying) {
    DigitPlan plan;
    if (varying == 0) return plan;
    const int low = std::countr_zero(varying);
    const int span = 32 - std::countl_zero(varying) - low;
    plan.passes = (span + kMaxDigitBits - 1) / kMaxDigitBits;
    const int width = (span + plan.passes - 1) / plan.passes;
    for (int p = 0; p < plan.passes; ++p) {
        const int shift = low + p * width;
        const int bits = std::min(width, low + span - shift);
        plan.digits[p] = {shift, static_cast<std::uint32_t>((1ull << bits) - 1)};
    }
    return plan;
}

// The lowest keyBits (1..32) bits set.
std::uint32_t KeyMask(int keyBits) {
    return static_cast<std::uint32_t>((1ull << keyBits) - 1);
}

// Tiles of a sort on `workers` threads at most; one when a single worker sorts, so that its
// first counting pass can count every digit (a whole array's counts do not depend on its order).
std::size_t MaxTiles(int workers) {
    return workers <= 1 ? 1 : static_cast<std::size_t>(workers) * kTilesPerWorker;
}

std::size_t TileCount(std::size_t n, int workers) {
    return std::clamp<std::size_t>(n / kMinTileKeys, 1, MaxTiles(workers));
}

// Counts, for each of the Count digits from `digits`, the keys src[tile] per digit value into
// counts[0, Count); the digits are held in registers across the loop.
template <int Count>
void CountDigits(const std::uint32_t* src, Chunk tile, const Digit* digits, std::uint32_t (*counts)[kMaxBuckets]) {
    Digit local[Count];
    for (int d = 0; d < Count; ++d) {
        local[d] = digits[d];
        std::fill_n(counts[d], local[d].Buckets(), 0u);
    }
    for (std::size_t i = tile.end; i-- > tile.begin;) {  // against the direction of the pass before
        const std::uint32_t key = src[i];
        for (int d = 0; d < Count; ++d) ++counts[d][local[d].Of(key)];
    }
}

// CountDigits for `count` (1..kMaxPasses) digits.
void CountTile(const std::uint32_t* src, Chunk tile, const Digit* digits, int count,
               std::uint32_t (*counts)[kMaxBuckets]) {
    static_assert(kMaxPasses == 3);
    switch (count) {
        case 1: return CountDigits<1>(src, tile, digits, counts);
        case 2: return CountDigits<2>(src, tile, digits, counts);
        default: return CountDigits<3>(src, tile, digits, counts);
    }
}

// Turns the tiles' counts of pass p into their first write positions per value: values in
// order, and within a value the tiles in order, which keeps the sort stable. `totals` holds
// kMaxBuckets counters. Positions are biased by `bias` so that position % kLineKeys is the slot
// within a destination cache line.
void AssignPositions(TileCounts* tiles, std::size_t tileCount, int p, std::uint32_t buckets, std::uint32_t bias,
                     std::uint32_t* totals) {
    std::fill_n(totals, buckets, 0u);
    for (std::size_t t = 0; t < tileCount; ++t) {
        const std::uint32_t* counts = tiles[t].counts[p];
        for (std::uint32_t value = 0; value < buckets; ++value) totals[value] += counts[value];
    }
    std::uint32_t position = bias;
    for (std::uint32_t value = 0; value < buckets; ++value) position += std::exchange(totals[value], position);
    for (std::size_t t = 0; t < tileCount; ++t) {
        std::uint32_t* counts = tiles[t].counts[p];
        for (std::uint32_t value = 0; value < buckets; ++value) {
            totals[value] += std::exchange(counts[value], totals[value]);
        }
    }
}

// Slot within its cache line of dst[0]: the bias that aligns positions with lines.
std::uint32_t LineBias(const std::uint32_t* dst) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(dst) / sizeof(std::uint32_t) % kLineKeys);
}

// Stores `lines` full buffered lines to the 64-byte aligned `to`, around the caches: the
// destination is read by the next pass only after every tile of this one is done.
void StoreLines(std::uint32_t* to, const std::uint32_t* run, std::uint32_t lines) {
#if defined(__SSE2__)
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(run);
    for (std::uint32_t i = 0; i < lines * kLineKeys / 4; ++i) _mm_stream_si128(out + i, _mm_load_si128(in + i));
#else
    std::memcpy(to, run, lines * kLineKeys * sizeof(std::uint32_t));
#endif
}

// Writes the buffered keys for biased positions [max(first, start of end's run), end) to dst.
template <std::uint32_t RunKeys>
void FlushRun(std::uint32_t* dst, std::uint32_t bias, std::uint32_t first, std::uint32_t end,
              const std::uint32_t* run) {
    const std::uint32_t runStart = (end - 1) / RunKeys * RunKeys;
    const std::uint32_t from = std::max(first, runStart);
    if (end - from == RunKeys) {
        StoreLines(dst + (from - bias), run, RunKeys / kLineKeys);
    } else {
        std::memcpy(dst + (from - bias), run + from % RunKeys, (end - from) * sizeof(std::uint32_t));
    }
}

// Moves src[tile] to dst from the tile's first positions per value of `digit`, through the
// calling thread's buffers, RunKeys keys per value. A full run leaves when the next key of its
// value arrives, not when its last key is buffered: by then the run's stores have reached the
// cache, and reading it back does not wait on them.
template <std::uint32_t RunKeys>
void ScatterTileInRuns(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias, Digit digit,
                       const std::uint32_t* first, LineBuffers& buffers) {
    std::copy_n(first, digit.Buckets(), buffers.next);
    for (std::size_t i = tile.begin; i < tile.end; ++i) {
        const std::uint32_t key = src[i];
        const std::uint32_t value = digit.Of(key);
        const std::uint32_t position = buffers.next[value]++;
        std::uint32_t* run = buffers.keys + value * RunKeys;
        if (position % RunKeys == 0 && position != first[value]) FlushRun<RunKeys>(dst, bias, first[value], position, run);
        run[position % RunKeys] = key;
    }
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) {
        const std::uint32_t end = buffers.next[value];
        if (end != first[value]) FlushRun<RunKeys>(dst, bias, first[value], end, buffers.keys + value * RunKeys);
    }
}

// ScatterTileInRuns with runs as long as the buffers allow for the digit's values.
void ScatterTile(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias, Digit digit,
                 const std::uint32_t* first, LineBuffers& buffers) {
    static_assert(kBufferKeys / kMaxBuckets == 2 * kLineKeys && kMaxRunKeys == 4 * kLineKeys);
    switch (std::min(kMaxRunKeys, kBufferKeys / digit.Buckets())) {
        case 2 * kLineKeys: return ScatterTileInRuns<2 * kLineKeys>(src, tile, dst, bias, digit, first, buffers);
        default: return ScatterTileInRuns<kMaxRunKeys>(src, tile, dst, bias, digit, first, buffers);
    }
}

// Where a sort's scratch memory goes.
struct Scratch {
    LineBuffers* buffers;  // one per thread
    TileCounts* tiles;     // one per tile
    std::uint32_t* totals; // kMaxBuckets counters for AssignPositions
    std::uint32_t* keys;   // as many keys as the sort's
};

std::size_t FixedScratchBytes(int workers) {
    return sizeof(LineBuffers) * workers + sizeof(TileCounts) * MaxTiles(workers) +
           sizeof(std::uint32_t) * kMaxBuckets;
}

Scratch LayOut(void* scratch, int workers) {
    auto* buffers = static_cast<LineBuffers*>(scratch);
    auto* tiles = reinterpret_cast<TileCounts*>(buffers + workers);
    auto* totals = reinterpret_cast<std::uint32_t*>(tiles + MaxTiles(workers));
    return {buffers, tiles, totals, totals + kMaxBuckets};
}

}  // namespace

std::size_t RadixSortScratchBytes(std::size_t n, int workers) {
    return FixedScratchBytes(workers) + n * sizeof(std::uint32_t);
}

void RadixSortKeys(std::uint32_t* keys, std::size_t n, int keyBits, void* scratch, int workers) {
    if (n < 2) return;
    const Scratch parts = LayOut(scratch, workers);
    const std::size_t tileCount = TileCount(n, workers);
    const auto tiles = static_cast<long long>(tileCount);
    // Tile k of a loop in ascending order, and of one in descending order: each count runs
    // against the direction of the pass before, so that it starts on the tiles that pass read
    // last, which may still be in the caches.
    const auto up = [&](long long k) { return static_cast<std::size_t>(k); };
    const auto down = [&](long long k) { return tileCount - 1 - static_cast<std::size_t>(k); };
    std::uint32_t anyBits = 0;    // OR of the keys
    std::uint32_t allBits = ~0u;  // AND of the keys

#pragma omp parallel num_threads(TeamSize(n, workers, kMinKeysPerThread))
    {
        LineBuffers& buffers = parts.buffers[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1) reduction(| : anyBits) reduction(& : allBits)
        for (long long k = 0; k < tiles; ++k) {
            const Chunk tile = ChunkOf(up(k), tileCount, n);
            for (std::size_t i = tile.begin; i < tile.end; ++i) {
                anyBits |= keys[i];
                allBits &= keys[i];
            }
        }
        const DigitPlan plan = PlanDigits((anyBits ^ allBits) & KeyMask(keyBits));

        std::uint32_t* src = keys;
        std::uint32_t* dst = parts.keys;
        for (int p = 0; p < plan.passes; ++p) {
            // One tile's counts of every pass are taken at once; several tiles are counted in
            // the order the pass before left them.
            if (p == 0 || tileCount > 1) {
                const int digits = tileCount == 1 ? plan.passes : 1;
#pragma omp for schedule(dynamic, 1)
                for (long long k = 0; k < tiles; ++k) {
                    const std::size_t t = down(k);
                    CountTile(src, ChunkOf(t, tileCount, n), plan.digits + p, digits, parts.tiles[t].counts + p);
                }
            }
#pragma omp single
            AssignPositions(parts.tiles, tileCount, p, plan.digits[p].Buckets(), LineBias(dst), parts.totals);
#pragma omp for schedule(dynamic, 1)
            for (long long k = 0; k < tiles; ++k) {
                const std::size_t t = up(k);
                ScatterTile(src, ChunkOf(t, tileCount, n), dst, LineBias(dst), plan.digits[p],
                            parts.tiles[t].counts[p], buffers);
#if defined(__SSE2__)
                _mm_sfence();  // the streamed lines are visible before the barrier that ends the pass
#endif
            }
            std::swap(src, dst);
        }
        if (src != keys) {
#pragma omp for schedule(dynamic, 1)
            for (long long k = 0; k < tiles; ++k) {
                const Chunk tile = ChunkOf(up(k), tileCount, n);
                std::memcpy(keys + tile.begin, src + tile.begin, (tile.end - tile.begin) * sizeof(std::uint32_t));
            }
        }
    }
}

}  // namespace emu
