// The sort: one pass over the keys finds the bits on which they differ (their OR and AND); the
// digit passes then cover only the span of those bits. Each pass counts the keys of every tile
// per digit value, turns the counts into each tile's write positions (values in order, tiles in
// order within a value: stable), and scatters the tiles through per-thread buffers. Tiles are
// handed out dynamically, several per worker, in one parallel region for the whole sort. With
// several tiles, the first pass over the keys also counts each tile's lowest bits, which serve as
// the first digit's counts whenever that digit lies within them.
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
// Digits of at most this many values scatter their keys in pairs (see ScatterTileInRuns):
// measured on one core, a sort of 9+8-bit digits 5-10% faster, of 6+6-bit digits about 25%
// faster, and one of 10- or 11-bit digits about 5% slower when paired.
constexpr std::uint32_t kMaxPairedBuckets = 512;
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

// The lowest bits of the keys, which the first pass over several tiles counts beside their OR and
// AND: a first digit within them then needs no counting pass (one read of the keys less).
constexpr Digit kLowBits{0, kMaxBuckets - 1};

// Whether `digit` lies within kLowBits, so that its counts follow from those of kLowBits.
bool WithinLowBits(Digit digit) {
    return (digit.mask << digit.shift) <= kLowBits.mask;
}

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

// ORs and ANDs the keys src[tile] into anyBits and allBits and counts them per value of kLowBits
// into `counts`; `spare` (kMaxBuckets counters) takes every other key's count, so that runs of
// equal values update two counters in turn rather than one.
void ScanAndCountLowBits(const std::uint32_t* src, Chunk tile, std::uint32_t& anyBits, std::uint32_t& allBits,
                         std::uint32_t* counts, std::uint32_t* spare) {
    std::fill_n(counts, kMaxBuckets, 0u);
    std::fill_n(spare, kMaxBuckets, 0u);
    std::uint32_t any = anyBits;
    std::uint32_t all = allBits;
    std::size_t i = tile.begin;
    for (; i + 2 <= tile.end; i += 2) {
        const std::uint32_t a = src[i];
        const std::uint32_t b = src[i + 1];
        any |= a | b;
        all &= a & b;
        ++counts[kLowBits.Of(a)];
        ++spare[kLowBits.Of(b)];
    }
    if (i < tile.end) {
        any |= src[i];
        all &= src[i];
        ++counts[kLowBits.Of(src[i])];
    }
    for (std::uint32_t value = 0; value < kMaxBuckets; ++value) counts[value] += spare[value];
    anyBits = any;
    allBits = all;
}

// Turns counts per value of kLowBits into counts per value of `digit` (WithinLowBits), in place;
// `spare` holds kMaxBuckets counters.
void FoldLowBitCounts(std::uint32_t* counts, Digit digit, std::uint32_t* spare) {
    std::fill_n(spare, digit.Buckets(), 0u);
    for (std::uint32_t low = 0; low < kMaxBuckets; ++low) spare[digit.Of(low)] += counts[low];
    std::copy_n(spare, digit.Buckets(), counts);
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

// Copies `count` keys: a part of a run, which a scatter writes seldom (a value's first and last
// run in a tile); out of line, so that the call does not crowd the scatter loop's registers.
[[gnu::cold, gnu::noinline]] void StoreKeys(std::uint32_t* to, const std::uint32_t* from, std::uint32_t count) {
    std::memcpy(to, from, count * sizeof(std::uint32_t));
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
        StoreKeys(dst + (from - bias), run + from % RunKeys, end - from);
    }
}

// Puts `key` at biased `position` of its value's run, first sending on the run buffered before
// when `position` starts a new one: by then that run's stores have reached the cache, and
// reading it back does not wait on them.
template <std::uint32_t RunKeys>
void BufferKey(std::uint32_t key, std::uint32_t value, std::uint32_t position, std::uint32_t* dst, std::uint32_t bias,
               const std::uint32_t* first, LineBuffers& buffers) {
    std::uint32_t* run = buffers.keys + value * RunKeys;
    if (position % RunKeys == 0 && position != first[value]) FlushRun<RunKeys>(dst, bias, first[value], position, run);
    run[position % RunKeys] = key;
}

// Moves src[tile] to dst from the tile's first positions per value of `digit`, through the
// calling thread's buffers, RunKeys keys per value. Paired takes the keys two at a time and
// reads both write positions before writing either back (the second one step further when both
// keys share a value), so that the second read need not wait for the first key's write. Out of
// the parallel region's body, whose other state would crowd the loop's registers.
template <std::uint32_t RunKeys, bool Paired>
[[gnu::noinline]] void ScatterTileInRuns(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias,
                                         Digit digit, const std::uint32_t* first, LineBuffers& buffers) {
    std::uint32_t* next = buffers.next;
    std::copy_n(first, digit.Buckets(), next);
    std::size_t i = tile.begin;
    if constexpr (Paired) {
        for (; i + 2 <= tile.end; i += 2) {
            const std::uint32_t key0 = src[i];
            const std::uint32_t key1 = src[i + 1];
            const std::uint32_t value0 = digit.Of(key0);
            const std::uint32_t value1 = digit.Of(key1);
            const std::uint32_t position0 = next[value0];
            const std::uint32_t position1 = next[value1] + (value0 == value1 ? 1 : 0);
            next[value0] = position0 + 1;
            next[value1] = position1 + 1;
            BufferKey<RunKeys>(key0, value0, position0, dst, bias, first, buffers);
            BufferKey<RunKeys>(key1, value1, position1, dst, bias, first, buffers);
        }
    }
    for (; i < tile.end; ++i) {
        const std::uint32_t key = src[i];
        const std::uint32_t value = digit.Of(key);
        BufferKey<RunKeys>(key, value, next[value]++, dst, bias, first, buffers);
    }
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) {
        const std::uint32_t end = next[value];
        if (end != first[value]) FlushRun<RunKeys>(dst, bias, first[value], end, buffers.keys + value * RunKeys);
    }
}

// ScatterTileInRuns with runs as long as the buffers allow for the digit's values, paired up to
// kMaxPairedBuckets values.
void ScatterTile(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias, Digit digit,
                 const std::uint32_t* first, LineBuffers& buffers) {
    static_assert(kBufferKeys / kMaxBuckets == 2 * kLineKeys && kMaxRunKeys == 4 * kLineKeys);
    static_assert(kBufferKeys / kMaxPairedBuckets >= kMaxRunKeys);
    if (digit.Buckets() <= kMaxPairedBuckets) {
        return ScatterTileInRuns<kMaxRunKeys, true>(src, tile, dst, bias, digit, first, buffers);
    }
    switch (std::min(kMaxRunKeys, kBufferKeys / digit.Buckets())) {
        case 2 * kLineKeys: return ScatterTileInRuns<2 * kLineKeys, false>(src, tile, dst, bias, digit, first, buffers);
        default: return ScatterTileInRuns<kMaxRunKeys, false>(src, tile, dst, bias, digit, first, buffers);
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
    // Tile k of a loop in ascending order, and of one in descending order: the scatters ascend,
    // the first pass and the counts descend, so that a scatter after the first pass, and a count
    // after a scatter, start on the tiles the pass before touched last, which may still be in the
    // caches.
    const auto up = [&](long long k) { return static_cast<std::size_t>(k); };
    const auto down = [&](long long k) { return tileCount - 1 - static_cast<std::size_t>(k); };
    std::uint32_t anyBits = 0;    // OR of the keys
    std::uint32_t allBits = ~0u;  // AND of the keys

#pragma omp parallel num_threads(TeamSize(n, workers, kMinKeysPerThread))
    {
        LineBuffers& buffers = parts.buffers[omp_get_thread_num()];
        // A single tile is counted for every digit at once after this pass, which costs less
        // than counting its lowest bits here.
        const bool countLowBits = tileCount > 1;
#pragma omp for schedule(dynamic, 1) reduction(| : anyBits) reduction(& : allBits)
        for (long long k = 0; k < tiles; ++k) {
            const std::size_t t = down(k);
            const Chunk tile = ChunkOf(t, tileCount, n);
            if (countLowBits) {
                ScanAndCountLowBits(keys, tile, anyBits, allBits, parts.tiles[t].counts[0], buffers.next);
                continue;
            }
            for (std::size_t i = tile.begin; i < tile.end; ++i) {
                anyBits |= keys[i];
                allBits &= keys[i];
            }
        }
        const DigitPlan plan = PlanDigits((anyBits ^ allBits) & KeyMask(keyBits));
        const bool firstCounted = countLowBits && plan.passes > 0 && WithinLowBits(plan.digits[0]);
        if (firstCounted) {
#pragma omp for schedule(dynamic, 1)
            for (long long k = 0; k < tiles; ++k) {
                FoldLowBitCounts(parts.tiles[up(k)].counts[0], plan.digits[0], buffers.next);
            }
        }

        std::uint32_t* src = keys;
        std::uint32_t* dst = parts.keys;
        for (int p = 0; p < plan.passes; ++p) {
            // One tile's counts of every pass are taken at once; several tiles are counted in
            // the order the pass before left them.
            if ((p == 0 && !firstCounted) || (p > 0 && tileCount > 1)) {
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
