#include "radix_sort.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parallel_chunks.h"

namespace emu {
namespace {

// 2048 buckets: a thread's counters stay in L1 and its write-combining lines in L2, and the
// benchmark's 17-bit keys take two passes.
constexpr int kDigitBits = 11;
constexpr std::uint32_t kBuckets = 1u << kDigitBits;
// Digits of a full 32-bit key.
constexpr int kMaxDigits = (32 + kDigitBits - 1) / kDigitBits;
// Keys per cache line: a write-combining buffer holds one line and leaves as one store.
constexpr std::uint32_t kLineKeys = 64 / sizeof(std::uint32_t);
// Below this many keys per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinKeysPerThread = 1 << 16;

// One thread's part of the scratch memory.
struct alignas(64) ThreadScratch {
    // Keys of the thread's chunk per digit value; before a pass, the digit's counts become the
    // first (line-biased) write position of each value.
    std::uint32_t counts[kMaxDigits][kBuckets];
    // Next (line-biased) write position per digit value during a pass.
    std::uint32_t next[kBuckets];
    // Write-combining buffer per digit value: slot i holds the key for a position = i mod kLineKeys.
    std::uint32_t lines[kBuckets][kLineKeys];
};

// The bits [shift, shift + width) of a key that one pass orders on.
struct Digit {
    int shift;
    std::uint32_t mask;

    std::uint32_t Of(std::uint32_t key) const { return (key >> shift) & mask; }
};

// Digit `index` (from the least significant) of keys ordered on their lowest keyBits bits.
Digit DigitAt(int index, int keyBits) {
    const int shift = index * kDigitBits;
    const int width = std::min(kDigitBits, keyBits - shift);
    return {shift, (1u << width) - 1};
}

// Counts, for each of `count` digits, the keys src[chunk] per digit value into counts[0, count).
void CountDigits(const std::uint32_t* src, Chunk chunk, const Digit* digits, int count,
                 std::uint32_t (*counts)[kBuckets]) {
    for (int d = 0; d < count; ++d) std::fill_n(counts[d], digits[d].mask + 1, 0u);
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
        const std::uint32_t key = src[i];
        for (int d = 0; d < count; ++d) ++counts[d][digits[d].Of(key)];
    }
}

// Writes to passes[] the digits on which not all n keys agree (the others would move nothing),
// from the threads' counts; returns how many.
int VaryingDigits(const ThreadScratch* threads, int team, std::size_t n, const Digit* digits, int digitCount,
                  std::uint32_t anyKey, int* passes) {
    int varying = 0;
    for (int d = 0; d < digitCount; ++d) {
        std::size_t agreeing = 0;
        for (int t = 0; t < team; ++t) agreeing += threads[t].counts[d][digits[d].Of(anyKey)];
        if (agreeing != n) passes[varying++] = d;
    }
    return varying;
}

// Turns each thread's counts of digit d into its first write position per value: values in
// order, and within a value the threads in order, which keeps the sort stable. Positions are
// biased by `bias` so that position % kLineKeys is the slot within a destination cache line.
void AssignPositions(ThreadScratch* threads, int team, int d, std::uint32_t mask, std::uint32_t bias) {
    std::uint32_t position = bias;
    for (std::uint32_t value = 0; value <= mask; ++value) {
        for (int t = 0; t < team; ++t) {
            std::uint32_t& slot = threads[t].counts[d][value];
            position += std::exchange(slot, position);
        }
    }
}

// Slot within its cache line of dst[0]: the bias that aligns positions with lines.
std::uint32_t LineBias(const std::uint32_t* dst) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(dst) / sizeof(std::uint32_t) % kLineKeys);
}

// Stores a full buffered line to the 64-byte aligned `to`, around the caches: the destination
// is read by the next pass only after every thread's pass is done.
void StoreLine(std::uint32_t* to, const std::uint32_t* line) {
#if defined(__SSE2__)
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(line);
    for (std::uint32_t i = 0; i < kLineKeys / 4; ++i) _mm_stream_si128(out + i, _mm_load_si128(in + i));
#else
    std::memcpy(to, line, kLineKeys * sizeof(std::uint32_t));
#endif
}

// Writes the buffered keys for biased positions [max(first, start of end's line), end) to dst.
void FlushLine(std::uint32_t* dst, std::uint32_t bias, std::uint32_t first, std::uint32_t end,
               const std::uint32_t* line) {
    const std::uint32_t lineStart = (end - 1) / kLineKeys * kLineKeys;
    const std::uint32_t from = std::max(first, lineStart);
    if (end - from == kLineKeys) {
        StoreLine(dst + (from - bias), line);
    } else {
        std::memcpy(dst + (from - bias), line + from % kLineKeys, (end - from) * sizeof(std::uint32_t));
    }
}

// Moves src[chunk] to dst at the thread's positions for digit d, through its line buffers.
void Scatter(const std::uint32_t* src, Chunk chunk, std::uint32_t* dst, std::uint32_t bias, int d, Digit digit,
             ThreadScratch& mine) {
    const std::uint32_t* first = mine.counts[d];
    std::copy_n(first, digit.mask + 1, mine.next);
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
        const std::uint32_t key = src[i];
        const std::uint32_t value = digit.Of(key);
        const std::uint32_t position = mine.next[value]++;
        mine.lines[value][position % kLineKeys] = key;
        if (position % kLineKeys == kLineKeys - 1) FlushLine(dst, bias, first[value], position + 1, mine.lines[value]);
    }
    for (std::uint32_t value = 0; value <= digit.mask; ++value) {
        const std::uint32_t end = mine.next[value];
        if (end != first[value] && end % kLineKeys != 0) FlushLine(dst, bias, first[value], end, mine.lines[value]);
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed lines are visible before the barrier that ends the pass
#endif
}

}  // namespace

std::size_t RadixSortScratchBytes(std::size_t n, int workers) {
    return sizeof(ThreadScratch) * workers + n * sizeof(std::uint32_t);
}

void RadixSortKeys(std::uint32_t* keys, std::size_t n, int keyBits, void* scratch, int workers) {
    if (n < 2) return;
    auto* threads = static_cast<ThreadScratch*>(scratch);
    auto* buffer = reinterpret_cast<std::uint32_t*>(threads + workers);
    const int digitCount = (keyBits + kDigitBits - 1) / kDigitBits;
    Digit digits[kMaxDigits];
    for (int d = 0; d < digitCount; ++d) digits[d] = DigitAt(d, keyBits);
    int passes[kMaxDigits];
    int passCount = 0;

#pragma omp parallel num_threads(TeamSize(n, workers, kMinKeysPerThread))
    {
        const int team = omp_get_num_threads();
        ThreadScratch& mine = threads[omp_get_thread_num()];
        const Chunk chunk = ChunkOf(omp_get_thread_num(), team, n);
        CountDigits(keys, chunk, digits, digitCount, mine.counts);
#pragma omp barrier
#pragma omp single
        passCount = VaryingDigits(threads, team, n, digits, digitCount, keys[0], passes);

        std::uint32_t* src = keys;
        std::uint32_t* dst = buffer;
        for (int p = 0; p < passCount; ++p) {
            const int d = passes[p];
            if (p > 0) {  // the first counts were of the unsorted chunk
                CountDigits(src, chunk, digits + d, 1, mine.counts + d);
#pragma omp barrier
            }
#pragma omp single
            AssignPositions(threads, team, d, digits[d].mask, LineBias(dst));
            Scatter(src, chunk, dst, LineBias(dst), d, digits[d], mine);
#pragma omp barrier
            std::swap(src, dst);
        }
        if (src != keys) {
            std::memcpy(keys + chunk.begin, src + chunk.begin, (chunk.end - chunk.begin) * sizeof(std::uint32_t));
        }
    }
}

}  // namespace emu
