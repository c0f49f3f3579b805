// The sort: one pass over the keys finds the bits on which they differ (their OR and AND); the
// digit passes then cover only the span of those bits, or those bits alone where gaps among them
// spare a pass (see DigitsOver). Each pass counts the keys of every tile
// per digit value, turns the counts into each tile's write positions (values in order, tiles in
// order within a value: stable), and scatters the tiles through per-thread buffers. Tiles are
// handed out dynamically, several per worker, in one parallel region for the whole sort. With
// several tiles, the first pass over the keys also counts them on a window of bits guessed from a
// sample of the keys, which serves as the counts of the first digit pass whenever its digit lies
// within it; a single tile is counted on every digit at once, in that pass on the digits the
// sample suggests, which serve whenever they are the keys' own, or else after it.
//
// With several tiles, when the keys' values of the top digit split them into buckets that each
// fit a thread's caches, the top digit's pass comes first and every bucket is then sorted on the lower digits
// on its own, within the caches of the thread that takes it. The result is the same, as every
// pass is stable.
#include "radix_sort.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include <hwy/contrib/sort/vqsort.h>

#include "host.h"
#include "key_reads.h"
#include "keys_in_order.h"
#include "parallel_chunks.h"
#include "primitives_tuning.h"
#include "split_around_value.h"
#include "streamed_stores.h"
#include "team_wake.h"

namespace emu {
namespace {

// Narrower digits than the widest are used when the keys vary on fewer bits (see PlanDigits).
constexpr int kMaxDigitBits = tuning::kMaxDigitBits;
constexpr std::uint32_t kMaxBuckets = 1u << kMaxDigitBits;
// Passes of a full 32-bit key.
constexpr int kMaxPasses = (32 + kMaxDigitBits - 1) / kMaxDigitBits;
// Most keys of a thread's write-combining buffers (tuning::kSortBufferKeys; see ThreadBufferKeys),
// shared out among the digit values: each value's buffer leaves as one run of whole lines, and
// the longer the run, the fewer the memory pages a pass writes to at a time (measured on one
// core, 9-bit digits: a scatter pass 15% faster with runs of 4 lines than of 1). Runs of more
// than 4 lines gained nothing. A bucket is sorted through the buffer (see ThreadBufferKeys).
constexpr std::uint32_t kBufferKeys = tuning::kSortBufferKeys;
constexpr std::uint32_t kLeastBufferKeys = tuning::kLeastSortBufferKeys;
constexpr std::uint32_t kMaxRunKeys = 4 * kLineKeys;
static_assert(kBufferKeys == kMaxBuckets * kMaxRunKeys && kLeastBufferKeys <= kBufferKeys);
// Below this many keys per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinKeysPerThread = 1 << 16;
// Digits of at most this many values scatter their keys in pairs (see ScatterTileInRuns):
// measured on one core, a sort of 9+8-bit digits 5-10% faster, of 6+6-bit digits about 25%
// faster, and one of 10- or 11-bit digits about 5% slower when paired.
constexpr std::uint32_t kMaxPairedBuckets = 512;
// Tiles per worker: tiles are handed out in turn, so that a worker delayed by other load on the
// machine leaves its remaining tiles to the others.
constexpr std::size_t kTilesPerWorker = 4;
constexpr std::size_t kMinTileKeys = tuning::kMinSortTileKeys;
constexpr std::size_t kSampleLines = tuning::kSampleLines;
constexpr std::size_t kTeamSplitShare = tuning::kTeamSplitShare;
constexpr std::size_t kMinRadixBucketKeys = tuning::kMinRadixBucketKeys;
constexpr std::size_t kMajoritySampleKeys = tuning::kMajoritySampleKeys;
constexpr std::size_t kRepeatSampleKeys = tuning::kRepeatSampleKeys;
constexpr std::size_t kMinSampleRepeats = tuning::kMinSampleRepeats;
static_assert(kRepeatSampleKeys <= kMinRadixBucketKeys);  // a sampled bucket holds enough keys
constexpr std::size_t kOrderSamplePairs = tuning::kOrderSamplePairs;
constexpr std::size_t kMaxOutOfOrderShare = tuning::kMaxOutOfOrderShare;

// Sorts keys[0, n) with Highway's vqsort on the calling thread. Each thread has a sorter of its
// own, as a sorter's state changes with each sort. Each call costs a system call: Highway 1.0.3
// seeds its pivots' generator with `getrandom` however few the keys.
void SortByComparisons(std::uint32_t* keys, std::size_t n) {
    static thread_local const hwy::Sorter sorter;
    sorter(keys, n, hwy::SortAscending());
}

// Keys counted per value in a hash table with linear probing, for keys of few values. An empty
// slot has count 0 and holds a value that does not hash to it, so that a key looking at its own
// slot finds its value there only when the slot is its value's.
template <std::uint32_t MaxValues, std::uint32_t SlotsPerValue = 2>
struct alignas(64) ValueTableOf {
    static constexpr int kSlotBits = std::bit_width(SlotsPerValue * MaxValues - 1);
    static constexpr std::uint32_t kSlots = 1u << kSlotBits;
    static constexpr std::uint32_t kMaxValues = MaxValues;

    std::uint32_t values[kSlots];
    std::uint32_t counts[kSlots];  // not 0 in the slots that hold a value
    // Counts of every other key of the keys added (see AddValues).
    std::uint32_t spare[kSlots];
    std::uint32_t held[kMaxValues];  // the slots that hold a value, in the order they took it
    std::uint32_t size;  // values held

    static constexpr std::uint32_t SlotOf(std::uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); }
    // The keys counted in `slot`.
    std::uint32_t Count(std::uint32_t slot) const { return counts[slot] + spare[slot]; }

    // Empties slots[begin, end) (size aside), for a team that clears a table in shares.
    void ClearSlots(Chunk slots) {
        static_assert(SlotOf(0) != SlotOf(1));  // the value an empty slot 0 holds
        for (std::size_t slot = slots.begin; slot < slots.end; ++slot) values[slot] = SlotOf(0) == slot ? 1 : 0;
        std::fill(counts + slots.begin, counts + slots.end, 0u);
        std::fill(spare + slots.begin, spare + slots.end, 0u);
    }
    void Clear() {
        ClearSlots({0, kSlots});
        size = 0;
    }
    // The slot that holds `key`, or the empty one where it would go.
    std::uint32_t Find(std::uint32_t key) const {
        std::uint32_t slot = SlotOf(key);
        while (counts[slot] != 0 && values[slot] != key) slot = (slot + 1) % kSlots;
        return slot;
    }
    // Adds `count` keys of `key`; false, adding nothing, when that would make more than `most`
    // values.
    bool Add(std::uint32_t key, std::uint32_t count, std::uint32_t most = kMaxValues) {
        const std::uint32_t slot = Find(key);
        if (counts[slot] == 0) {
            if (size == most) return false;
            values[slot] = key;
            held[size++] = slot;
        }
        counts[slot] += count;
        return true;
    }
};
// The table of a tile's or a whole sort's few values.
using ValueTable = ValueTableOf<tuning::kMaxFewValues>;
// The table of a worker's or a whole sort's repeated values (CountPerValue).
using RepeatedValueTable = ValueTableOf<tuning::kMaxRepeatedValues, tuning::kRepeatedValueSlots>;
// The table of a bucket's values (SortByValueCounts).
using BucketValueTable = ValueTableOf<tuning::kMaxBucketValues, tuning::kBucketValueSlots>;

// Adds the keys src[tile] to `table`'s counts per value; false when they make more than
// Table::kMaxValues values or `stop` is set meanwhile (checked at each new value). Every other key
// is counted into the table's spare counts, as a few values' increments would otherwise each wait
// on the one before (16 values, 10M keys, by median: one core 50.7 -> 47.8 ms, 15 cores 4.28 ->
// 3.85).
template <typename Table>
bool AddValues(const std::uint32_t* src, Chunk tile, Table& table, const std::atomic<bool>& stop) {
    const auto count = [&](std::uint32_t key, std::uint32_t* counts) {
        const std::uint32_t slot = Table::SlotOf(key);
        if (table.values[slot] == key) [[likely]] {
            ++counts[slot];
            return true;
        }
        return !stop.load(std::memory_order_relaxed) && table.Add(key, 1);
    };
    return ReadByLines<2>(
        src, tile.begin, tile.end, [&](std::size_t i) { return count(src[i], table.counts); },
        [&](std::size_t i) { return count(src[i], table.counts) && count(src[i + 1], table.spare); });
}

// How many of the ascending keys[0, count) equal the one before them.
std::size_t RepeatsIn(const std::uint32_t* keys, std::size_t count) {
    std::size_t repeats = 0;
    for (std::size_t k = 1; k < count; ++k) repeats += keys[k] == keys[k - 1];
    return repeats;
}

// AddValues into `table` cleared first.
template <typename Table>
bool CountValues(const std::uint32_t* src, Chunk tile, Table& table, const std::atomic<bool>& stop) {
    table.Clear();
    return AddValues(src, tile, table, stop);
}

// Values above which SortedValues sorts them by vqsort, whose system call (see SortByComparisons)
// costs less than std::sort's extra time there: 744 values took 37 -> 15 us (keys nine in ten
// below 256, the merge of a bucket's tables at 10M, on one worker while the team waits).
constexpr std::uint32_t kMostValuesForStdSort = 256;

// Puts the values that `table` counts ascending into `values`, with each one's end in the sorted
// keys into `ends`; returns how many.
template <typename Table>
std::size_t SortedValues(const Table& table, std::uint32_t* values, std::uint32_t* ends) {
    for (std::uint32_t h = 0; h < table.size; ++h) values[h] = table.values[table.held[h]];
    if (table.size > kMostValuesForStdSort) {
        SortByComparisons(values, table.size);
    } else {
        std::sort(values, values + table.size);
    }
    std::uint32_t end = 0;
    for (std::size_t v = 0; v < table.size; ++v) ends[v] = end += table.Count(table.Find(values[v]));
    return table.size;
}

// Writes keys[part] of the sorted keys whose `size` values ascending are valueOf(0, size) and
// whose ends are `ends`, around the caches.
template <typename ValueOf>
void FillValues(std::uint32_t* keys, Chunk part, ValueOf valueOf, const std::uint32_t* ends, std::size_t size) {
    std::size_t v = static_cast<std::size_t>(std::upper_bound(ends, ends + size, part.begin) - ends);
    for (std::size_t i = part.begin; i < part.end; ++v) {
        const std::size_t end = std::min<std::size_t>(ends[v], part.end);
        StreamFill(keys + i, valueOf(v), end - i);
        i = end;
    }
}

// One thread's write-combining buffers, used for whichever tile it scatters.
struct alignas(64) LineBuffers {
    // Next (line-biased) write position per digit value during a tile's scatter; the spare set of
    // counters of a count of one digit (CountOneDigit, ScanAndCountWindow, FoldWindowCounts).
    std::uint32_t next[kMaxBuckets];
    // A bucket's counts per value of each lower digit while the thread sorts it (see SortBucket):
    // a bucket sorted on `count` digits uses counts[0, count) only, as the ones above hold the
    // positions of the parts of the buckets around it. On the heap, as a worker's stack may be small.
    std::uint32_t counts[kMaxPasses - 1][kMaxBuckets];
    // A bucket's keys counted per value while the thread sorts it by their values
    // (SortByValueCounts).
    BucketValueTable values;
    // ThreadBufferKeys() keys, after every thread's LineBuffers in the scratch: a run of RunKeys
    // slots per digit value, where slot i holds the key for a position = i mod RunKeys.
    std::uint32_t* keys;
};

// One tile's keys per digit value for each pass; before a pass, that pass's counts become the
// tile's first (line-biased) write position of each value.
struct alignas(64) TileCounts {
    std::uint32_t counts[kMaxPasses][kMaxBuckets];
};


// The bits of a key that one pass orders on, or that narrow keys are counted on per value
// (SpanOf): the run of bits from `shift` that `mask` keeps as the value's low bits and, for a
// digit of two runs (see DigitsOver), a higher run that `highMask` keeps at `highShift`, as the
// value's bits above mask's; highMask is 0 for a digit of one run.
struct Digit {
    int shift;
    std::uint32_t mask;
    int highShift = 0;
    std::uint32_t highMask = 0;

    // The digit's value of `key`; Runs 1, for a digit known to be of one run, spares the second
    // run's shift, mask and OR, which cost the passes' loops about 20% (10M uniform keys on 15
    // CPUs: 3.37 -> 4.12 ms by median), so that those loops take the digit's runs as a template
    // argument (see ForRuns).
    template <int Runs = 2>
    std::uint32_t Of(std::uint32_t key) const {
        if constexpr (Runs == 1) return (key >> shift) & mask;
        return ((key >> shift) & mask) | ((key >> highShift) & highMask);
    }
    int Runs() const { return highMask == 0 ? 1 : 2; }
    std::uint32_t Buckets() const { return (mask | highMask) + 1; }
    // The bits of a key that the digit holds.
    std::uint32_t KeyBitsHeld() const { return mask << shift | highMask << highShift; }
    // The bits of a key whose digit is `value`, every other bit 0.
    std::uint32_t KeyOf(std::uint32_t value) const { return (value & mask) << shift | (value & highMask) << highShift; }
    // Whether every bit of `inner` is one of this digit's.
    bool Contains(Digit inner) const { return (inner.KeyBitsHeld() & ~KeyBitsHeld()) == 0; }
    bool operator==(const Digit&) const = default;
};

// The passes of a sort: digits of equal width (at most kMaxDigitBits) over the span of bits on
// which some keys differ, or over those bits alone, one of them narrower when the width does not
// divide the bits (see DigitsOver); every key has the same bits outside them, so they need no pass.
struct DigitPlan {
    int passes = 0;
    Digit digits[kMaxPasses] = {};

    bool operator==(const DigitPlan&) const = default;
};

// call(std::integral_constant<int, 2>), out of line (see ForRuns).
template <typename Call>
[[gnu::noinline]] void WithTwoRuns(Call& call) {
    call(std::integral_constant<int, 2>{});
}

// Calls call(std::integral_constant<int, Runs>) with the most runs (1 or 2) of the `count` digits
// from `digits`, for the loops that take them as a template argument (see Digit::Of). The loops
// of two runs go out of line, so that the inlined ones of one run keep their code as it was
// (inlined too, the count of a bucket's two digits took 0.45 -> 0.64 ms per sort of 10M uniform
// keys of 24 bits on 15 CPUs, in a profile).
template <typename Call>
void ForRuns(const Digit* digits, int count, Call call) {
    if (std::any_of(digits, digits + count, [](const Digit& digit) { return digit.Runs() == 2; })) return WithTwoRuns(call);
    call(std::integral_constant<int, 1>{});
}

// The lowest `count` set bits of `bits`.
std::uint32_t LowestSetBits(std::uint32_t bits, int count) {
    std::uint32_t taken = 0;
    for (int i = 0; i < count && bits != 0; ++i, bits &= bits - 1) taken |= bits & (~bits + 1);
    return taken;
}

// The lowest keyBits (1..32) bits set.
std::uint32_t KeyMask(int keyBits) {
    return static_cast<std::uint32_t>((1ull << keyBits) - 1);
}

// A digit that holds the bits of `bits` (not 0): one run from the lowest of them to the highest,
// or two, apart across the widest gap between them, each holding the narrower gaps within it.
Digit DigitHolding(std::uint32_t bits) {
    const int low = std::countr_zero(bits);
    const int end = 32 - std::countl_zero(bits);
    int gapBegin = end;
    int gapBits = 0;
    for (int bit = low; bit < end;) {
        const int ones = std::countr_one(bits >> bit);
        const int zeros = bit + ones < end ? std::countr_zero(bits >> (bit + ones)) : 0;
        if (zeros > gapBits) {
            gapBegin = bit + ones;
            gapBits = zeros;
        }
        bit += ones + zeros;
    }
    if (gapBits == 0) return {low, KeyMask(end - low)};
    const int lowBits = gapBegin - low;
    const int highShift = gapBegin + gapBits;
    return {low, KeyMask(lowBits), highShift - lowBits, KeyMask(end - highShift) << lowBits};
}

// The passes over the bits of `bits` (not 0): digits of equal width (kMaxDigitBits at most) of
// them, lowest bits first, the narrower one on top (`narrowOnTop`) or at the bottom, each holding
// its bits as DigitHolding does, so that a digit may be wider than its share of `bits`.
DigitPlan DigitsHolding(std::uint32_t bits, bool narrowOnTop) {
    DigitPlan plan;
    const int count = std::popcount(bits);
    plan.passes = (count + kMaxDigitBits - 1) / kMaxDigitBits;
    const int width = (count + plan.passes - 1) / plan.passes;
    const int narrowAt = narrowOnTop ? plan.passes - 1 : 0;
    for (int p = 0; p < plan.passes; ++p) {
        const std::uint32_t taken = LowestSetBits(bits, p == narrowAt ? count - (plan.passes - 1) * width : width);
        plan.digits[p] = DigitHolding(taken);
        bits &= ~taken;
    }
    return plan;
}

// The span of bits from the lowest to the highest of `varying` (not 0), as one digit, whatever its
// width.
Digit SpanOf(std::uint32_t varying) {
    const int low = std::countr_zero(varying);
    return {low, KeyMask(32 - std::countl_zero(varying) - low)};
}

// The passes of one run each over the span of the bits of `varying`, the narrower digit on top
// (`narrowOnTop`) or at the bottom; none when it is 0.
DigitPlan SpanDigits(std::uint32_t varying, bool narrowOnTop) {
    if (varying == 0) return {};
    return DigitsHolding(SpanOf(varying).KeyBitsHeld(), narrowOnTop);
}

// The passes for keys that differ exactly on the bits of `varying`, the narrower digit on top
// (`narrowOnTop`) or at the bottom: digits of one run over the span of those bits, or of two runs
// over the bits alone where that takes fewer passes (keys of four letters, 20 varying bits in a
// span of 29: two passes rather than three), as the bits outside them are the same in every key.
DigitPlan DigitsOver(std::uint32_t varying, bool narrowOnTop) {
    const DigitPlan span = SpanDigits(varying, narrowOnTop);
    if (span.passes == 0) return span;
    const DigitPlan gathered = DigitsHolding(varying, narrowOnTop);
    const bool fits = std::all_of(gathered.digits, gathered.digits + gathered.passes,
                                  [](const Digit& digit) { return digit.Buckets() <= kMaxBuckets; });
    return fits && gathered.passes < span.passes ? gathered : span;
}

bool MaySortTopDigitFirst(const DigitPlan& plan, std::size_t n, std::size_t tileCount);

// The passes for keys that differ exactly on the bits of `varying`, whose span needs kMaxPasses
// digits: a top digit of `topBits` bits up to the highest varying bit, and below it the passes
// over the rest (DigitsOver), at most kMaxPasses - 1.
DigitPlan WideTopDigits(std::uint32_t varying, int topBits) {
    const int end = 32 - std::countl_zero(varying);
    const Digit top{end - topBits, (1u << topBits) - 1};  // within the span, which is wider
    DigitPlan plan = DigitsOver(varying & KeyMask(top.shift), false);
    plan.digits[plan.passes++] = top;
    return plan;
}

// The passes for n keys in `tileCount` tiles that differ exactly on the bits of `varying`: the
// narrower digit at the bottom, so that the top digit splits the keys into as many buckets as it
// can (see TopDigitFirst); but on top in place of a top digit of kMaxBuckets values when the keys
// are sorted top digit first all the same. A scatter out of the caches on a digit of 2048 values
// fills a line of the thread's buffer per value at a time, 128 KiB of them, beyond this core's 48
// KiB L1 (10M keys on 15 CPUs: the top digit's scatter of uniform keys 1.68 -> 1.20 ms with 1024
// values; by median, uniform keys 4.01 -> 3.33 ms, Zipf 3.70 -> 3.15, uniform keys of 21 bits
// 3.57 -> 3.01, of 31 bits 4.15 -> 3.31). A narrower digit in place of one of 1024 values cost
// keys of four letters (29 bits) 3.82 -> 4.21 ms. Where three digits of equal width leave the top
// one too narrow for the keys to go top digit first (its buckets too large for a thread's buffer),
// the top digit takes 10 bits up to the highest varying bit, or 11 when that lets them
// (WideTopDigits): as uniform 32-bit keys at 100M, whose top digit has 10 bits, buckets of 98,000
// keys that each go through a thread's buffer from their own place, where 2048 buckets of 49,000
// are each copied into it (uniform keys of 24 bits at 100M on 15 CPUs, by median of 3: three
// digits of 8 bits 33.65 ms, a top digit of 11 bits 23.51, of 10 bits 20.31; uniform 32-bit keys
// 20.60).
DigitPlan PlanDigits(std::uint32_t varying, std::size_t n, std::size_t tileCount) {
    const DigitPlan plan = DigitsOver(varying, false);
    if (plan.passes == 0) return plan;
    if (plan.digits[plan.passes - 1].Buckets() < kMaxBuckets) {
        if (plan.passes < kMaxPasses || MaySortTopDigitFirst(plan, n, tileCount)) return plan;
        for (const int topBits : {kMaxDigitBits - 1, kMaxDigitBits}) {
            const DigitPlan wideTop = WideTopDigits(varying, topBits);
            if (MaySortTopDigitFirst(wideTop, n, tileCount)) return wideTop;
        }
        return plan;
    }
    const DigitPlan narrowTop = DigitsOver(varying, true);
    return MaySortTopDigitFirst(narrowTop, n, tileCount) ? narrowTop : plan;
}

// Tables of counters per value of `span` (at most 2^kMaxCountedSpanBits counters each) that n keys
// fill with at least kMinKeysPerCounter keys a counter, one per worker of a team of `team` at most;
// they also fit the sort's scratch keys.
int CountingTables(Digit span, std::size_t n, int team) {
    const int bits = std::bit_width(span.mask);
    if (bits > tuning::kMaxCountedSpanBits) return 0;
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(team), n / (tuning::kMinKeysPerCounter << bits)));
}

// Whether n full keys that differ on the bits of `varying` (not 0) are sorted by counting them per
// value (CountNarrowKeys) on a team of `team`: at least 1 / kMinCountingShare of its workers get a
// table of counters.
bool MayCountNarrowKeys(std::uint32_t varying, std::size_t n, int team) {
    const int tables = CountingTables(SpanOf(varying), n, team);
    return tables > 0 && tables * tuning::kMinCountingShare >= team;
}

// Tiles of a sort on `workers` threads at most; one when a single worker sorts, so that its
// first counting pass can count every digit (a whole array's counts do not depend on its order).
std::size_t MaxTiles(int workers) {
    return workers <= 1 ? 1 : static_cast<std::size_t>(workers) * kTilesPerWorker;
}

std::size_t TileCount(std::size_t n, int workers) {
    return std::clamp<std::size_t>(n / kMinTileKeys, 1, MaxTiles(workers));
}

// The OR and the AND of the keys added so far.
struct KeyBits {
    std::uint32_t any = 0;
    std::uint32_t all = ~0u;

    void Add(std::uint32_t key) {
        any |= key;
        all &= key;
    }
    // The bits on which the keys differ.
    std::uint32_t Varying() const { return any ^ all; }
};

// Stands in for KeyBits where a count needs no OR and AND.
struct NoKeyBits {
    void Add(std::uint32_t) {}
};

// Stands in for KeyOrder where the keys' order is already known.
struct NoKeyOrder {
    void Step(std::uint32_t, std::uint32_t) {}
};

// Whether the keys, compared on the bits of `mask`, rise or fall anywhere from one to the next.
struct KeyOrder {
    std::uint32_t mask = ~0u;
    unsigned rises = 0;
    unsigned falls = 0;

    // Adds the step from `key` to `next`, the key after it.
    void Step(std::uint32_t key, std::uint32_t next) {
        key &= mask;
        next &= mask;
        rises |= key < next;
        falls |= next < key;
    }
};

// What the first pass over the keys learns beside its counts: their OR and AND, and their order.
struct FirstPassBits {
    KeyBits bits;
    KeyOrder order;
    std::uint32_t next;  // the key after the one added next (the pass goes down the array)

    void Add(std::uint32_t key) {
        bits.Add(key);
        order.Step(key, next);
        next = key;
    }
};

// Keys of one vector of VectorBytes bytes, in GCC's vector extension: the same code compiles to
// SSE2 and to AVX2.
template <int VectorBytes>
struct KeyVectorOf {
    typedef std::uint32_t type __attribute__((vector_size(VectorBytes)));
};

// Whether any of the four vectors of keys from `keys` differs from `firsts`.
template <int VectorBytes>
[[gnu::always_inline]] inline bool StepDiffers(const std::uint32_t* keys, typename KeyVectorOf<VectorBytes>::type firsts) {
    using Keys = typename KeyVectorOf<VectorBytes>::type;
    constexpr std::size_t kLaneKeys = VectorBytes / sizeof(std::uint32_t);
    Keys differ{};
    for (std::size_t j = 0; j < 4 * kLaneKeys; j += kLaneKeys) {
        Keys vector;
        std::memcpy(&vector, keys + j, sizeof vector);
        differ |= vector ^ firsts;
    }
    std::uint64_t words[VectorBytes / sizeof(std::uint64_t)];
    std::memcpy(words, &differ, sizeof words);
    std::uint64_t any = 0;
    for (const std::uint64_t word : words) any |= word;
    return any != 0;
}

// The first key of src[tile] that differs from src[tile.begin], tile.end when none does: four
// vectors of keys a step, each against the first key alone. The two halves of the tile are read
// side by side, as two streams of reads keep more lines in flight than one, and without software
// prefetches, which only slowed these reads (10M equal keys out of the caches on one core, AVX2:
// 0.95 ms against 1.15 for one stream and 1.28 with a prefetch 1 KiB ahead). After a step that
// differs the reads go on from the first half's one, key by key once a key differs.
template <int VectorBytes>
[[gnu::always_inline]] inline std::size_t FirstOtherKeyInVectors(const std::uint32_t* src, Chunk tile) {
    using Keys = typename KeyVectorOf<VectorBytes>::type;
    constexpr std::size_t kStepKeys = 4 * VectorBytes / sizeof(std::uint32_t);
    const std::uint32_t first = src[tile.begin];
    const Keys firsts = Keys{} + first;
    const std::size_t half = (tile.end - tile.begin) / (2 * kStepKeys) * kStepKeys;
    std::size_t i = tile.begin;
    std::size_t k = tile.begin + half;
    while (i < tile.begin + half && !StepDiffers<VectorBytes>(src + i, firsts) &&
           !StepDiffers<VectorBytes>(src + k, firsts)) {
        i += kStepKeys;
        k += kStepKeys;
    }
    if (i == tile.begin + half) i = k;  // both halves hold the first key alone so far
    while (i + kStepKeys <= tile.end && !StepDiffers<VectorBytes>(src + i, firsts)) i += kStepKeys;
    while (i < tile.end && src[i] == first) ++i;
    return i;
}

// FirstPassBits of src[tile] alone, without counters, four vectors of keys a step: each vector of
// keys against the same keys one key earlier, where the compiler's own vectorisation of the scalar
// loop left the read at about 3 GB/s on one worker.
template <int VectorBytes>
[[gnu::always_inline]] inline FirstPassBits ScanAnyTileInVectors(const std::uint32_t* src, Chunk tile, std::uint32_t mask) {
    using Keys = typename KeyVectorOf<VectorBytes>::type;
    constexpr std::size_t kLaneKeys = VectorBytes / sizeof(std::uint32_t);
    constexpr std::size_t kStepKeys = 4 * kLaneKeys;
    KeyBits bits{src[tile.begin], src[tile.begin]};
    KeyOrder order{mask};
    const Keys masks = Keys{} + mask;
    Keys any{};
    Keys all = ~Keys{};
    Keys rises{};
    Keys falls{};
    std::size_t i = tile.begin + 1;
    for (; i + kStepKeys <= tile.end; i += kStepKeys) {
        PrefetchAhead(src, i, tile.end - 1);
        for (std::size_t j = i; j < i + kStepKeys; j += kLaneKeys) {
            Keys keys;
            Keys before;
            std::memcpy(&keys, src + j, sizeof keys);
            std::memcpy(&before, src + j - 1, sizeof before);
            any |= keys;
            all &= keys;
            const Keys key = keys & masks;
            const Keys previous = before & masks;
            rises |= reinterpret_cast<Keys>(key > previous);
            falls |= reinterpret_cast<Keys>(previous > key);
        }
    }
    for (std::size_t lane = 0; lane < kLaneKeys; ++lane) {
        bits.any |= any[lane];
        bits.all &= all[lane];
        order.rises |= rises[lane] != 0;
        order.falls |= falls[lane] != 0;
    }
    for (; i < tile.end; ++i) {
        bits.Add(src[i]);
        order.Step(src[i - 1], src[i]);
    }
    return {bits, order, src[tile.begin]};
}

// ScanAnyTileInVectors for keys that look equal: up to the first key that differs from the first
// one, only that compare (all equal keys need nothing else), the rest from the key before it.
template <int VectorBytes>
[[gnu::always_inline]] inline FirstPassBits ScanTileInVectors(const std::uint32_t* src, Chunk tile, std::uint32_t mask) {
    const std::size_t other = FirstOtherKeyInVectors<VectorBytes>(src, tile);
    if (other == tile.end) return {{src[tile.begin], src[tile.begin]}, KeyOrder{mask}, src[tile.begin]};
    return ScanAnyTileInVectors<VectorBytes>(src, {other - 1, tile.end}, mask);
}

// ScanTileInVectors with 16-byte vectors (SSE2 on x86-64) and with 32-byte ones (AVX2), which
// read about twice as fast on one core (docs/measurements/sort.md).
FirstPassBits ScanTileInVectors16(const std::uint32_t* src, Chunk tile, std::uint32_t mask) {
    return ScanTileInVectors<16>(src, tile, mask);
}
#if defined(__x86_64__)
[[gnu::target("avx2")]] FirstPassBits ScanTileInVectors32(const std::uint32_t* src, Chunk tile, std::uint32_t mask) {
    return ScanTileInVectors<32>(src, tile, mask);
}
#endif

// FirstPassBits of src[tile] alone, without counters, in the widest vectors the processor has.
FirstPassBits ScanTile(const std::uint32_t* src, Chunk tile, std::uint32_t mask) {
#if defined(__x86_64__)
    if (HasAvx2()) return ScanTileInVectors32(src, tile, mask);
#endif
    return ScanTileInVectors16(src, tile, mask);
}

// Counts, for each of the Count digits from `digits`, the keys src[tile] per digit value into
// counts[0, Count), and adds them to `bits`; the digits are held in registers across the loop.
// Out of line and aligned to a cache line, as BufferKeys is, so that its loop does not move with
// the code around it: inlined into CountTile, the same loop took 0.64 ms a sort of 10M keys of 24
// bits on 15 CPUs, out of line 0.49 (profiles; 0.45 before CountTile chose among runs).
template <int Count, int Runs, typename Bits>
[[gnu::noinline, gnu::aligned(64)]] void CountDigits(const std::uint32_t* src, Chunk tile, const Digit* digits, std::uint32_t (*counts)[kMaxBuckets],
                 Bits& bits) {
    std::array<Digit, Count> local;
    for (int d = 0; d < Count; ++d) {
        local[d] = digits[d];
        std::fill_n(counts[d], local[d].Buckets(), 0u);
    }
    Bits added = bits;  // in registers: the counters' stores cannot alias it
    const auto count = [&](std::uint32_t key) {
        added.Add(key);
        for (int d = 0; d < Count; ++d) ++counts[d][local[d].template Of<Runs>(key)];
    };
    // Against the direction of the pass before, line by line (10M keys on two CPUs, by median of
    // 3, against the loop of a branch a key before digits had two runs: uniform 18.66 -> 18.34 ms,
    // of 24 bits 16.67 -> 16.02).
    const auto countAt = [&](std::size_t i) { count(src[i]); };
    ReadDownByLines<1>(src, tile.begin, tile.end, countAt, countAt);
    bits = added;
}

// CountDigits for one digit, every other key counted into `spare` (kMaxBuckets counters) and
// added in at the end: the increments of one set of counters each wait on the one before, which
// a single digit's loop does little else beside (10M uniform keys read from memory on one core:
// 32-34 ms with one set, 19-21 with two). With two or three digits a key's increments already
// overlap, and a second set measured slower.
// Out of line and aligned, as CountDigits is.
template <int Runs, typename Bits>
[[gnu::noinline, gnu::aligned(64)]] void CountOneDigit(const std::uint32_t* src, Chunk tile, Digit digit, std::uint32_t* counts, std::uint32_t* spare,
                   Bits& bits) {
    std::fill_n(counts, digit.Buckets(), 0u);
    std::fill_n(spare, digit.Buckets(), 0u);
    Bits added = bits;  // in registers: the counters' stores cannot alias it
    const auto one = [&](std::size_t i) {
        added.Add(src[i]);
        ++counts[digit.Of<Runs>(src[i])];
    };
    const auto pair = [&](std::size_t i) {
        const std::uint32_t key0 = src[i + 1];
        const std::uint32_t key1 = src[i];
        added.Add(key0);
        added.Add(key1);
        ++counts[digit.Of<Runs>(key0)];
        ++spare[digit.Of<Runs>(key1)];
    };
    ReadDownByLines<2>(src, tile.begin, tile.end, one, pair);  // against the direction of the pass before
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) counts[value] += spare[value];
    bits = added;
}

// CountDigits for `count` (0..kMaxPasses) digits; `spare` holds kMaxBuckets counters that the
// count of a single digit uses.
template <typename Bits = NoKeyBits>
void CountTile(const std::uint32_t* src, Chunk tile, const Digit* digits, int count,
               std::uint32_t (*counts)[kMaxBuckets], std::uint32_t* spare, Bits&& bits = Bits{}) {
    static_assert(kMaxPasses == 3);
    ForRuns(digits, count, [&](auto runs) {
        switch (count) {
            case 0: return CountDigits<0, runs>(src, tile, digits, counts, bits);
            case 1: return CountOneDigit<runs>(src, tile, digits[0], counts[0], spare, bits);
            case 2: return CountDigits<2, runs>(src, tile, digits, counts, bits);
            default: return CountDigits<3, runs>(src, tile, digits, counts, bits);
        }
    });
}

// ScanAndCountWindow with its counts in the Sets sets[0, Sets) (kMaxBuckets counters each), key i
// of the tile counted into set i % Sets; the sets after the first are added into it at the end.
template <int Sets, int Runs, typename Order>
void ScanAndCountWindowIn(const std::uint32_t* src, Chunk tile, Digit window, KeyBits& bits, Order& order,
                          std::uint32_t* const (&sets)[Sets]) {
    for (std::uint32_t* set : sets) std::fill_n(set, kMaxBuckets, 0u);
    KeyBits local = bits;  // in registers: the counters' stores cannot alias them
    Order localOrder = order;
    std::uint32_t previous = src[tile.begin];
    std::size_t i = tile.begin;
    for (; i + Sets <= tile.end; i += Sets) {
        for (int k = 0; k < Sets; ++k) {
            const std::uint32_t key = src[i + k];
            local.Add(key);
            localOrder.Step(previous, key);
            previous = key;
            ++sets[k][window.Of<Runs>(key)];
        }
    }
    for (; i < tile.end; ++i) {
        local.Add(src[i]);
        localOrder.Step(previous, src[i]);
        previous = src[i];
        ++sets[0][window.Of<Runs>(src[i])];
    }
    for (int k = 1; k < Sets; ++k) {
        for (std::uint32_t value = 0; value < kMaxBuckets; ++value) sets[0][value] += sets[k][value];
    }
    bits = local;
    order = localOrder;
}

// Adds the keys src[tile] (at least one) to `bits` and `order` and counts them per value of
// `window` (kMaxBuckets values) into the tile's counts[0]; `spare` (kMaxBuckets counters) takes
// every other key's count, so that runs of equal values update two counters in turn rather than
// one. Keys whose sample shows most of them, or runs of them, on one value of the window
// (`skewed`, see SampledTake) are counted into four sets in turn, the tile's counts[1] and
// counts[2] (not yet in use) the other two: the increments of that value's counter would otherwise
// each wait on the one before (keys nine in ten below 256, 10M on 15 CPUs: the first pass 577 ->
// 432 us in one run, the sort 3.22 -> 2.99 ms by median of 5; four sets for uniform keys took
// their first pass 313 -> 512 us, their 32 KiB of counters crowding the L1 beside the keys).
template <typename Order>
void ScanAndCountWindow(const std::uint32_t* src, Chunk tile, Digit window, bool skewed, KeyBits& bits, Order& order,
                        std::uint32_t (&counts)[kMaxPasses][kMaxBuckets], std::uint32_t* spare) {
    static_assert(kMaxPasses == 3);
    ForRuns(&window, 1, [&](auto runs) {
        if (skewed) {
            std::uint32_t* const sets[] = {counts[0], spare, counts[1], counts[2]};
            return ScanAndCountWindowIn<4, runs>(src, tile, window, bits, order, sets);
        }
        std::uint32_t* const sets[] = {counts[0], spare};
        ScanAndCountWindowIn<2, runs>(src, tile, window, bits, order, sets);
    });
}

// Adds the keys src[tile] (at least one) to `bits` and `order` and counts them per value of
// `span` into `table` (span.Buckets() counters), for CountNarrowKeys. Out of line and aligned, as
// BufferKeys is: inlined, the benchmark's keys took 1.36 -> 1.51 ms once the passes' loops chose
// among runs of bits; out of line 1.35 (10M on 15 CPUs, by median of 3).
template <typename Bits, typename Order>
[[gnu::noinline, gnu::aligned(64)]] void ScanAndCountValues(const std::uint32_t* src, Chunk tile, Digit span, Bits& bits, Order& order, std::uint32_t* table) {
    Bits local = bits;  // in registers: the counters' stores cannot alias them
    Order localOrder = order;
    std::uint32_t previous = src[tile.begin];
    const auto add = [&](std::size_t i) {
        const std::uint32_t key = src[i];
        local.Add(key);
        localOrder.Step(previous, key);
        previous = key;
        ++table[span.Of<1>(key)];
        return true;
    };
    ReadByLines<1>(src, tile.begin, tile.end, add, add);
    bits = local;
    order = localOrder;
}

// Turns counts per value of `window` into `digitCounts`, the counts per value of `digit`, which
// it contains; `digitCounts` may be `windowCounts`, and `spare` holds kMaxBuckets counters.
void FoldWindowCounts(const std::uint32_t* windowCounts, Digit window, Digit digit, std::uint32_t* digitCounts,
                      std::uint32_t* spare) {
    std::fill_n(spare, digit.Buckets(), 0u);
    for (std::uint32_t value = 0; value < window.Buckets(); ++value) {
        spare[digit.Of(window.KeyOf(value))] += windowCounts[value];
    }
    std::copy_n(spare, digit.Buckets(), digitCounts);
}

// Turns counts per value into each value's first position, in place, the first from `first`: four
// values a step, their sums within the step in a vector, as one value at a time each position
// waits on the one before (the sort of a bucket clears and sums 4,096 counters for about 10,000
// keys at 10M full keys).
void CountsToPositions(std::uint32_t* counts, std::uint32_t buckets, std::uint32_t first) {
    using Counts = KeyVectorOf<16>::type;
    constexpr std::uint32_t kLanes = sizeof(Counts) / sizeof(std::uint32_t);
    std::uint32_t position = first;
    std::uint32_t value = 0;
    for (; value + kLanes <= buckets; value += kLanes) {
        Counts step;
        std::memcpy(&step, counts + value, sizeof step);
        const Counts none{};
        Counts sums = step + __builtin_shufflevector(step, none, 4, 0, 1, 2);  // each with the one before
        sums += __builtin_shufflevector(sums, none, 4, 4, 0, 1);               // and with the two before those
        const Counts positions = sums - step + position;
        std::memcpy(counts + value, &positions, sizeof positions);
        position += sums[kLanes - 1];
    }
    for (; value < buckets; ++value) position += std::exchange(counts[value], position);
}

// Sums the tiles' counts of pass p of the values in `values` into totals[values].
void SumTileCounts(const TileCounts* tiles, std::size_t tileCount, int p, Chunk values, std::uint32_t* totals) {
    std::fill(totals + values.begin, totals + values.end, 0u);
    for (std::size_t t = 0; t < tileCount; ++t) {
        const std::uint32_t* counts = tiles[t].counts[p];
        for (std::size_t value = values.begin; value < values.end; ++value) totals[value] += counts[value];
    }
}

// Turns the tiles' counts of pass p of the values in `values` into their first write positions,
// each value's from its first position in totals[values], which then becomes its end.
void PlaceTiles(TileCounts* tiles, std::size_t tileCount, int p, Chunk values, std::uint32_t* totals) {
    for (std::size_t t = 0; t < tileCount; ++t) {
        std::uint32_t* counts = tiles[t].counts[p];
        for (std::size_t value = values.begin; value < values.end; ++value) {
            totals[value] += std::exchange(counts[value], totals[value]);
        }
    }
}

// Turns the tiles' counts of pass p into their first write positions per value, for the team,
// each worker summing and placing a share of the values: values in order, and within a value the
// tiles in order, which keeps the sort stable. `totals` holds kMaxBuckets counters, each value's
// end afterwards. Positions are biased by `bias` so that position % kLineKeys is the slot within a
// destination cache line. Shared by the team rather than on one worker, whom the others waited
// for: the tiles' counts are as many as 60 tiles of 2048 values on 15 workers.
void AssignPositions(TileCounts* tiles, std::size_t tileCount, int p, std::uint32_t buckets, std::uint32_t bias,
                     std::uint32_t* totals) {
    const Chunk share = ChunkOf(static_cast<std::size_t>(omp_get_thread_num()),
                                static_cast<std::size_t>(omp_get_num_threads()), buckets);
    SumTileCounts(tiles, tileCount, p, share, totals);
#pragma omp barrier
#pragma omp single
    CountsToPositions(totals, buckets, bias);
    PlaceTiles(tiles, tileCount, p, share, totals);
#pragma omp barrier
}

// Slot within its cache line of dst[0]: the bias that aligns positions with lines.
std::uint32_t LineBias(const std::uint32_t* dst) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(dst) / sizeof(std::uint32_t) % kLineKeys);
}

// Copies `count` keys: a part of a run (a value's first and last run in a tile), its whole lines
// around the caches, as no other tile writes them; out of line, so that the call does not crowd
// the scatter loop's registers. With many tiles, a value's keys in a tile span only a few runs,
// and these parts carry much of them. Not marked cold: GCC then compiles the copies for size, as
// `rep movsb` (StoreKeys 17% of a uniform sort on 15 cores, 9% with the plain copies).
[[gnu::noinline]] void StoreKeys(std::uint32_t* to, const std::uint32_t* from, std::uint32_t count) {
    StreamBytes(to, from, count * sizeof(std::uint32_t));
}

// Writes the buffered keys for biased positions [max(first, start of end's run), end) to dst;
// nothing when end is first.
template <std::uint32_t RunKeys>
[[gnu::noinline]] void FlushRun(std::uint32_t* dst, std::uint32_t bias, std::uint32_t first, std::uint32_t end,
              const std::uint32_t* run) {
    if (end == first) return;
    const std::uint32_t runStart = (end - 1) / RunKeys * RunKeys;
    const std::uint32_t from = std::max(first, runStart);
    if (end - from == RunKeys) {
        StreamLines(dst + (from - bias), run, RunKeys / kLineKeys);
    } else {
        StoreKeys(dst + (from - bias), run + from % RunKeys, end - from);
    }
}

// Puts `key` at biased `position` of its value's run, first sending on the run buffered before
// when `position` starts a new one: by then that run's stores have reached the cache, and
// reading it back does not wait on them. The value's first position in the tile is read only
// then, out of the loop's way (10M uniform keys on one core: 34.42 -> 33.96 ms by median).
template <std::uint32_t RunKeys>
void BufferKey(std::uint32_t key, std::uint32_t value, std::uint32_t position, std::uint32_t* dst, std::uint32_t bias,
               const std::uint32_t* first, LineBuffers& buffers) {
    std::uint32_t* run = buffers.keys + value * RunKeys;
    if (position % RunKeys == 0) FlushRun<RunKeys>(dst, bias, first[value], position, run);
    run[position % RunKeys] = key;
}

// The write positions of two keys of digit values value0 and value1 from `next`, which moves on
// past both: both are read before either is written back, the second one further when the keys
// share a value, so that the second read need not wait for the first key's update.
inline std::pair<std::uint32_t, std::uint32_t> TakePairPositions(std::uint32_t* next, std::uint32_t value0,
                                                                 std::uint32_t value1) {
    const std::uint32_t position0 = next[value0];
    const std::uint32_t position1 = next[value1] + (value0 == value1 ? 1 : 0);
    next[value0] = position0 + 1;
    next[value1] = position1 + 1;
    return {position0, position1};
}

// How a scatter out of the caches takes its keys: one by one; two at a time, both write positions
// read before either is written back (TakePairPositions); or in runs of neighbours that share
// their digit's value, the run's next position held in a register and written back when the run
// ends.
enum class Take { kOne, kPairs, kRuns };

// Moves src[part] to dst from the positions `next` holds per value of `digit`, which move on,
// through the calling thread's buffers, RunKeys keys per value (see ScatterTileInRuns). Aligned
// to a cache line, so that its loop's place in the fetch blocks no longer moves with unrelated
// code: placed 16 bytes into a line, where other changes had moved it from 48, the scatter took
// 17% more time and the sort of 10M uniform keys 6% more on two cores (19.1 -> 20.2 ms).
template <std::uint32_t RunKeys, Take Taken, int Runs>
[[gnu::noinline, gnu::aligned(64)]] void BufferKeys(const std::uint32_t* src, Chunk part, std::uint32_t* dst, std::uint32_t bias, Digit digit,
                const std::uint32_t* first, std::uint32_t* next, LineBuffers& buffers) {
    const auto one = [&](std::size_t i) {
        const std::uint32_t key = src[i];
        const std::uint32_t value = digit.Of<Runs>(key);
        BufferKey<RunKeys>(key, value, next[value]++, dst, bias, first, buffers);
        return true;
    };
    const auto pair = [&](std::size_t i) {
        const std::uint32_t key0 = src[i];
        const std::uint32_t key1 = src[i + 1];
        const std::uint32_t value0 = digit.Of<Runs>(key0);
        const std::uint32_t value1 = digit.Of<Runs>(key1);
        const auto [position0, position1] = TakePairPositions(next, value0, value1);
        BufferKey<RunKeys>(key0, value0, position0, dst, bias, first, buffers);
        BufferKey<RunKeys>(key1, value1, position1, dst, bias, first, buffers);
        return true;
    };
    if constexpr (Taken == Take::kPairs) {
        ReadByLines<2>(src, part.begin, part.end, one, pair);
    } else if constexpr (Taken == Take::kRuns) {
        if (part.begin == part.end) return;
        std::uint32_t runValue = digit.Of<Runs>(src[part.begin]);
        std::uint32_t runNext = next[runValue];
        const auto inRun = [&](std::size_t i) {
            const std::uint32_t key = src[i];
            const std::uint32_t value = digit.Of<Runs>(key);
            if (value != runValue) {
                next[runValue] = runNext;
                runValue = value;
                runNext = next[value];
            }
            BufferKey<RunKeys>(key, value, runNext++, dst, bias, first, buffers);
            return true;
        };
        ReadByLines<1>(src, part.begin, part.end, inRun, inRun);
        next[runValue] = runNext;
    } else {
        ReadByLines<1>(src, part.begin, part.end, one, one);
    }
}

// Asks for the lines of dst that hold the given biased positions, for each of `digit`'s values,
// to come into the caches, where they are not line-aligned: a value's first and last line in a
// tile are partly another tile's, and are written plainly, so that a line not yet in the caches
// would be read from memory while the store waits.
void PrefetchPartialLines(std::uint32_t* dst, std::uint32_t bias, Digit digit, const std::uint32_t* positions) {
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) {
        if (positions[value] % kLineKeys != 0) __builtin_prefetch(dst + (positions[value] - bias), 1);
    }
}

// Keys before the end of a tile at which its scatter asks for the lines its values' runs end in:
// about 8 keys a value with 11-bit digits, so that few of those lines are written before.
constexpr std::size_t kTailPrefetchKeys = 1 << 14;

// Moves src[tile] to dst from the tile's first positions per value of `digit`, through the
// calling thread's buffers, RunKeys keys per value; `ends`, when known, holds the tile's end
// positions per value, whose lines are asked for kTailPrefetchKeys keys before the tile's end.
// Keys taken in pairs or in runs (Take) make fewer of a common value's position updates wait on
// the one before. Out of the parallel region's body, whose other state would crowd the loop's
// registers.
template <std::uint32_t RunKeys, Take Taken, int Runs>
[[gnu::noinline]] void ScatterTileInRuns(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias,
                                         Digit digit, const std::uint32_t* first, const std::uint32_t* ends,
                                         LineBuffers& buffers) {
    std::uint32_t* next = buffers.next;
    std::copy_n(first, digit.Buckets(), next);
    PrefetchPartialLines(dst, bias, digit, first);
    const std::size_t tail = tile.end - std::min(tile.end - tile.begin, kTailPrefetchKeys);
    BufferKeys<RunKeys, Taken, Runs>(src, {tile.begin, tail}, dst, bias, digit, first, next, buffers);
    if (ends != nullptr) PrefetchPartialLines(dst, bias, digit, ends);
    BufferKeys<RunKeys, Taken, Runs>(src, {tail, tile.end}, dst, bias, digit, first, next, buffers);
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) {
        const std::uint32_t end = next[value];
        if (end != first[value]) FlushRun<RunKeys>(dst, bias, first[value], end, buffers.keys + value * RunKeys);
    }
}

// Keys of a thread's buffer (LineBuffers::keys), over which a scatter spreads its runs and through
// which a bucket is sorted (tuning::SortBufferKeys): half of the core's L2, so that the runs stay
// there beside the tile's counters and the keys read ahead. Sized at run time, as a buffer larger
// than that would be faulted in for every worker and never used.
std::size_t ThreadBufferKeys() {
    return tuning::SortBufferKeys(CoreCacheBytes());
}

// Most keys of a bucket sorted within the thread's caches (tuning::MaxCachedBucketKeys): half the
// thread's buffer, into whose other half it is copied.
std::size_t MaxCachedKeys() {
    return tuning::MaxCachedBucketKeys(CoreCacheBytes());
}

// Most keys of a bucket sorted as mostly in order: it and the keys it puts aside (an eighth of it
// at most, in the thread's buffer) fit the buffer.
std::size_t MaxInOrderBucketKeys() {
    return ThreadBufferKeys() * kMaxOutOfOrderShare / (kMaxOutOfOrderShare + 1);
}

// Keys keys spread evenly over src[chunk] (at least that many), each as `of` gives it, ascending.
template <std::size_t Keys = kMajoritySampleKeys, typename Of>
std::array<std::uint32_t, Keys> SortedSample(const std::uint32_t* src, Chunk chunk, Of of) {
    std::array<std::uint32_t, Keys> sample;
    const std::size_t keys = chunk.end - chunk.begin;
    for (std::size_t s = 0; s < sample.size(); ++s) sample[s] = of(src[chunk.begin + (2 * s + 1) * keys / (2 * sample.size())]);
    std::sort(sample.begin(), sample.end());
    return sample;
}

// The value that more than half of the ascending `sample` share, if any: its median.
std::optional<std::uint32_t> MajorityIn(const std::array<std::uint32_t, kMajoritySampleKeys>& sample) {
    const std::uint32_t median = sample[sample.size() / 2];
    const auto held = std::count(sample.begin(), sample.end(), median);
    return 2 * static_cast<std::size_t>(held) > sample.size() ? std::optional(median) : std::nullopt;
}

// Where the s-th of kOrderSamplePairs pairs of neighbouring keys spread over `chunk` starts.
std::size_t SampledPairAt(Chunk chunk, std::size_t s) {
    return chunk.begin + s * (chunk.end - chunk.begin) / kOrderSamplePairs;
}

// How many of kOrderSamplePairs pairs of neighbouring keys spread over src[chunk] (at least
// 2 * kOrderSamplePairs keys) `pair(key, next)` holds for.
template <typename Pair>
std::size_t PairsWhere(const std::uint32_t* src, Chunk chunk, Pair pair) {
    std::size_t count = 0;
    for (std::size_t s = 0; s < kOrderSamplePairs; ++s) {
        const std::size_t i = SampledPairAt(chunk, s);
        count += pair(src[i], src[i + 1]);
    }
    return count;
}

// How the scatter of src[tile] on `digit` takes its keys (Take), from a sample of them (at least
// 2 * kOrderSamplePairs keys): in pairs when most of the sample shares a value, as one position
// then takes most of the updates, each of which would otherwise wait on the one before; in runs
// when most of kOrderSamplePairs pairs of neighbouring keys spread over it share one, as the same
// position then takes runs of them. Keys nine in ten below 256 on two cores, 10M: 19.4 -> 15.2 ms
// by median paired, where pairing every 11-bit digit cost uniform keys 1% and keys of sparse bits,
// a quarter of them in one bucket, 2%; keys in ascending runs, whose neighbours share their higher
// digits, on 15 cores: sorted runs of 65,536 3.74 -> 3.52 ms paired, keys in order but for 1% 2.73
// -> 2.58; in runs rather than pairs, by median, 3.13 -> 3.02 and 2.37 -> 2.27, at 100M 25.27 ->
// 23.14 and 18.44 -> 16.01, on two CPUs at 10M 18.81 -> 16.88 and 6.54 -> 6.53.
Take SampledTake(const std::uint32_t* src, Chunk tile, Digit digit) {
    if (tile.end - tile.begin < 2 * kOrderSamplePairs) return Take::kOne;
    if (MajorityIn(SortedSample(src, tile, [digit](std::uint32_t key) { return digit.Of(key); }))) return Take::kPairs;
    const auto share = [digit](std::uint32_t key, std::uint32_t next) { return digit.Of(key) == digit.Of(next); };
    return 2 * PairsWhere(src, tile, share) > kOrderSamplePairs ? Take::kRuns : Take::kOne;
}

// ScatterTileInRuns with runs as long as ThreadBufferKeys allows for the digit's values, its keys
// paired up to kMaxPairedBuckets values and else taken as a sample of the tile suggests
// (SampledTake).
void ScatterTile(const std::uint32_t* src, Chunk tile, std::uint32_t* dst, std::uint32_t bias, Digit digit,
                 const std::uint32_t* first, const std::uint32_t* ends, LineBuffers& buffers) {
    static_assert(kLeastBufferKeys / kMaxBuckets == 2 * kLineKeys && kMaxRunKeys == 4 * kLineKeys);
    static_assert(kLeastBufferKeys / kMaxPairedBuckets >= kMaxRunKeys);
    ForRuns(&digit, 1, [&](auto runs) {
        if (digit.Buckets() <= kMaxPairedBuckets) {
            return ScatterTileInRuns<kMaxRunKeys, Take::kPairs, runs>(src, tile, dst, bias, digit, first, ends, buffers);
        }
        const auto scatter = [&](auto runKeys) {
            switch (SampledTake(src, tile, digit)) {
                case Take::kPairs:
                    return ScatterTileInRuns<runKeys, Take::kPairs, runs>(src, tile, dst, bias, digit, first, ends, buffers);
                case Take::kRuns:
                    return ScatterTileInRuns<runKeys, Take::kRuns, runs>(src, tile, dst, bias, digit, first, ends, buffers);
                default:
                    return ScatterTileInRuns<runKeys, Take::kOne, runs>(src, tile, dst, bias, digit, first, ends, buffers);
            }
        };
        if (std::min<std::size_t>(kMaxRunKeys, ThreadBufferKeys() / digit.Buckets()) == 2 * kLineKeys) {
            return scatter(std::integral_constant<std::uint32_t, 2 * kLineKeys>{});
        }
        scatter(std::integral_constant<std::uint32_t, kMaxRunKeys>{});
    });
}

// Moves the `count` keys from[0, count) to `to`, each to the position that `next` holds for its
// value of `digit`, which then moves on: both arrays lie within the thread's caches, where a
// key's store needs no write-combining. Paired takes the keys two at a time as ScatterTileInRuns
// does, so that a value common among the keys makes half as many position updates wait on the
// one before (10M Zipf keys on one core: 34.09 -> 32.72 ms by median, uniform keys within noise);
// only for a bucket copied into the buffer, as the passes between a larger bucket's own place and
// the buffer measured 2-3% slower paired (100M uniform keys on one core). Out of line and aligned
// to a cache line, as BufferKeys is: inlined, its loops moved with unrelated changes to the code
// around them, which took uniform keys of 24 bits 17.38 -> 17.94 ms on two CPUs, and back to 17.50
// so aligned (by median of 5).
template <bool Paired, int Runs>
[[gnu::noinline, gnu::aligned(64)]] void ScatterInCache(const std::uint32_t* from, std::size_t count, std::uint32_t* to, Digit digit, std::uint32_t* next) {
    std::size_t i = 0;
    for (; Paired && i + 2 <= count; i += 2) {
        const std::uint32_t key0 = from[i];
        const std::uint32_t key1 = from[i + 1];
        const std::uint32_t value0 = digit.Of<Runs>(key0);
        const std::uint32_t value1 = digit.Of<Runs>(key1);
        const auto [position0, position1] = TakePairPositions(next, value0, value1);
        to[position0] = key0;
        to[position1] = key1;
    }
    for (; i < count; ++i) {
        const std::uint32_t key = from[i];
        to[next[digit.Of<Runs>(key)]++] = key;
    }
}

// Bucket `value` of the keys that AssignPositions placed with `bias`, whose `totals` then hold
// each value's end, the keys placed from `begin` on.
Chunk BucketOf(const std::uint32_t* totals, std::uint32_t value, std::uint32_t bias, std::size_t begin = 0) {
    return {value == 0 ? begin : totals[value - 1] - std::size_t{bias}, totals[value] - std::size_t{bias}};
}

// The most keys of a bucket of the top digit that one worker of a team of `team` sorts alone: more
// than its share over kTeamSplitShare would keep the rest of the team waiting for it.
std::size_t MostKeysAlone(std::size_t n, int team) {
    return team > 1 ? std::max(MaxCachedKeys(), n / (kTeamSplitShare * static_cast<std::size_t>(team))) : n;
}

// Writes the `buckets` values of a digit to `order`: first those whose buckets (see BucketOf) hold
// more than `splitKeys` keys, which the team splits (SplitForTeam), then those too large for the
// caches, largest first, as they take longest and should not start last; the rest ascending, as
// the scatter before left them.
void OrderBuckets(const std::uint32_t* totals, std::uint32_t buckets, std::uint32_t bias, std::size_t splitKeys,
                  std::uint32_t* order) {
    const auto keysOf = [&](std::uint32_t value) {
        const Chunk bucket = BucketOf(totals, value, bias);
        return bucket.end - bucket.begin;
    };
    const auto rank = [&](std::uint32_t value) {
        const std::size_t keys = keysOf(value);
        return keys > splitKeys ? 0 : keys > MaxCachedKeys() ? 1 : 2;
    };
    for (const int wanted : {0, 1, 2}) {
        std::uint32_t* const first = order;
        for (std::uint32_t value = 0; value < buckets; ++value) {
            if (rank(value) == wanted) *order++ = value;
        }
        if (wanted == 1) {
            std::sort(first, order, [&](std::uint32_t a, std::uint32_t b) {
                return keysOf(a) != keysOf(b) ? keysOf(a) > keysOf(b) : a < b;
            });
        }
    }
}

// The two arrays a sort moves its keys between: the keys, where they end, and the scratch.
struct KeyArrays {
    std::uint32_t* keys;
    std::uint32_t* scratch;

    std::uint32_t* Other(const std::uint32_t* array) const { return array == keys ? scratch : keys; }
};

// Puts the `count` keys at `from` at `to`, around the caches; nothing when they are there.
void MoveKeys(std::uint32_t* to, const std::uint32_t* from, std::size_t count) {
    if (to != from) StreamBytes(to, from, count * sizeof(std::uint32_t));
}

// Puts `count` copies of `key` at `to` in place of the equal keys at `from`: around the caches
// and without reading them when they are elsewhere.
void PutEqualKeys(std::uint32_t* to, const std::uint32_t* from, std::size_t count, std::uint32_t key) {
    if (to != from) StreamFill(to, key, count);
}

// Whether keys that differ on the bits of `varying` differ on `digit`.
bool VaryOn(std::uint32_t varying, Digit digit) {
    return (varying & digit.KeyBitsHeld()) != 0;
}

// Sorts the keys src[bucket] (at most ThreadBufferKeys(); src is either of `arrays`), which share every
// bit above the `count` (1..kMaxPasses - 1) digits `lower`, on those digits into
// arrays.keys[bucket]: one count of every digit that also finds the bits on which the bucket's
// keys differ, then a pass on each digit on which they do, within the thread's caches. For two
// digits, a bucket that fits half the thread's buffer is first copied into its upper half, and
// the passes go between the two halves; otherwise they go between the bucket's own place and the
// buffer. Reason: passes that read and write the bucket's own place, just read from memory, ran
// about twice as slow as the same passes within the buffer (10M uniform keys on one core: 313 ms
// by median without the copy, 243 with the count still read from the bucket's place, 221 with the
// count read from the copy); for one digit the copy cost more than it saved (the benchmark's keys
// on 15 cores: 12.07 ms without it, 13.13 with it). The passes of a copied bucket take its keys in
// pairs (see ScatterInCache).
void SortCachedBucket(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, const Digit* lower, int count,
                      LineBuffers& buffers) {
    const std::size_t keys = bucket.end - bucket.begin;
    std::uint32_t* from = src + bucket.begin;
    const bool copied = count > 1 && keys <= MaxCachedKeys();
    if (copied) from = std::copy_n(from, keys, buffers.keys + MaxCachedKeys()) - keys;
    KeyBits bits;
    CountTile(from, {0, keys}, lower, count, buffers.counts, buffers.next, bits);
    if (bits.Varying() == 0) return PutEqualKeys(arrays.keys + bucket.begin, src + bucket.begin, keys, bits.any);
    std::uint32_t* to = buffers.keys;
    for (int d = 0; d < count; ++d) {
        if (!VaryOn(bits.Varying(), lower[d])) continue;  // one value: the pass would keep the order
        CountsToPositions(buffers.counts[d], lower[d].Buckets(), 0);
        ForRuns(lower + d, 1, [&](auto runs) {
            if (copied) return ScatterInCache<true, runs>(from, keys, to, lower[d], buffers.counts[d]);
            ScatterInCache<false, runs>(from, keys, to, lower[d], buffers.counts[d]);
        });
        std::swap(from, to);
    }
    MoveKeys(arrays.keys + bucket.begin, from, keys);
}

// What keys spread over a bucket show of its values.
struct BucketSample {
    // The value that most of kMajoritySampleKeys keys share: likely most of the bucket's.
    std::optional<std::uint32_t> majority;
    // Whether kMinSampleRepeats of kRepeatSampleKeys keys equal one before them: the bucket may hold few values.
    bool repeats;
};

// The value that most of kMajoritySampleKeys keys spread over src[bucket] share, if any.
std::optional<std::uint32_t> CommonValueIn(const std::uint32_t* src, Chunk bucket) {
    return MajorityIn(SortedSample(src, bucket, [](std::uint32_t key) { return key; }));
}

// The sample of src[bucket] (at least kRepeatSampleKeys keys).
BucketSample SampleBucket(const std::uint32_t* src, Chunk bucket) {
    const auto repeatSample = SortedSample<kRepeatSampleKeys>(src, bucket, [](std::uint32_t key) { return key; });
    return {CommonValueIn(src, bucket), RepeatsIn(repeatSample.data(), repeatSample.size()) >= kMinSampleRepeats};
}

// Sorts the full keys src[bucket] into arrays.keys[bucket] by counting them per value, when they
// hold at most BucketValueTable::kMaxValues values: one read of the keys and a streamed fill, where
// the digits take a copy, a count and a pass each. False, with nothing written, when they hold more.
bool SortByValueCounts(const KeyArrays& arrays, const std::uint32_t* src, Chunk bucket, LineBuffers& buffers) {
    static const std::atomic<bool> kNeverStopped{false};
    const std::size_t keys = bucket.end - bucket.begin;
    if (!CountValues(src + bucket.begin, {0, keys}, buffers.values, kNeverStopped)) return false;
    // The counters of the bucket's lowest digit, which is always one of its own: those above the
    // digits it is sorted on hold its callers' positions.
    std::uint32_t* const values = buffers.counts[0];
    std::uint32_t* const ends = values + BucketValueTable::kMaxValues;
    static_assert(2 * BucketValueTable::kMaxValues <= kMaxBuckets);
    const std::size_t size = SortedValues(buffers.values, values, ends);
    FillValues(arrays.keys + bucket.begin, {0, keys}, [values](std::size_t v) { return values[v]; }, ends, size);
    return true;
}

void SortBucket(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, const Digit* lower, int count,
                bool fullKeys, LineBuffers& buffers);

// Whether at most one of kOrderSamplePairs pairs of neighbouring keys spread over src[bucket]
// (at least 2 * kOrderSamplePairs keys) descends.
bool SampleLooksInOrder(const std::uint32_t* src, Chunk bucket) {
    return PairsWhere(src, bucket, [](std::uint32_t key, std::uint32_t next) { return next < key; }) <= 1;
}

// Whether SampleLooksInOrder holds for src[bucket] and at most one of the sampled pairs' first
// keys is below the one of the pair before: keys in order but for a few, rather than many
// ascending runs side by side, which a stable scatter makes of runs longer than a bucket's share
// of them (sorted runs of 65,536 keys put about 150 runs of 64 keys in each bucket of the top digit
// at 10M, and the merge of the keys out of order gave up on each after reading many of them: 10M
// on two CPUs 20.04 -> 18.99 ms by median of 5, 100M on 15 CPUs 27.46 -> 26.39 by median of 3;
// 10M on 15 CPUs within noise).
bool BucketLooksInOrder(const std::uint32_t* src, Chunk bucket) {
    if (!SampleLooksInOrder(src, bucket)) return false;
    std::size_t falls = 0;
    for (std::size_t s = 1; s < kOrderSamplePairs; ++s) {
        falls += src[SampledPairAt(bucket, s)] < src[SampledPairAt(bucket, s - 1)];
    }
    return falls <= 1;
}

// Sorts the full keys src[bucket] (at most MaxInOrderBucketKeys()) into arrays.keys[bucket] when
// at most 1 / kMaxOutOfOrderShare of them turn out of order (KeepInOrder): the keys put aside in
// the thread's buffer are sorted by comparisons and merged with the kept keys in their place,
// which is then streamed out when it is not arrays.keys. False when too many keys are out of
// order: the bucket then holds its keys in another order, and no others.
bool SortMostlyInOrder(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, LineBuffers& buffers) {
    const std::size_t keys = bucket.end - bucket.begin;
    std::uint32_t* const in = src + bucket.begin;
    std::uint32_t* const aside = buffers.keys;
    const std::optional<std::size_t> putAside = KeepInOrder(in, keys, aside, keys / kMaxOutOfOrderShare);
    if (!putAside) return false;
    std::sort(aside, aside + *putAside);
    MergeDown(in, keys - *putAside, aside, *putAside);
    MoveKeys(arrays.keys + bucket.begin, in, keys);
    return true;
}

// Sorts the full keys src[part] (src is either of `arrays`) by comparisons into arrays.keys[part].
void SortByComparisonsInto(const KeyArrays& arrays, std::uint32_t* src, Chunk part) {
    const std::size_t keys = part.end - part.begin;
    if (keys > 1) SortByComparisons(src + part.begin, keys);
    MoveKeys(arrays.keys + part.begin, src + part.begin, keys);
}

// Sorts the keys src[bucket] as SortCachedBucket does, for any size: a bucket of fewer than
// kMinRadixBucketKeys full keys by comparisons (equal full keys are the same: no order to keep);
// one too large for the caches first split on its highest lower digit (into the other array, on
// the thread's own) unless its keys share that digit, and each part sorted by SortBucket, but
// consecutive parts of that few full keys together by comparisons, as their keys' order is the
// parts' (each call of vqsort costs a system call, see SortByComparisons), and none after a split
// on the lowest digit, which leaves every part in order; but one that fits the thread's buffer
// within the caches all the same (see tuning::MaxCachedBucketKeys).
void SortOnLowerDigits(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, const Digit* lower, int count,
                       bool fullKeys, LineBuffers& buffers) {
    const std::size_t keys = bucket.end - bucket.begin;
    if (keys < 2 || count == 0) return MoveKeys(arrays.keys + bucket.begin, src + bucket.begin, keys);
    if (fullKeys && keys < kMinRadixBucketKeys) return SortByComparisonsInto(arrays, src, bucket);
    const int top = count - 1;
    const Digit digit = lower[top];
    if (keys <= ThreadBufferKeys()) {
        return SortCachedBucket(arrays, src, bucket, lower, count, buffers);
    }
    std::uint32_t* first = buffers.counts[top];  // the lower digits' parts use the counters below
    KeyBits bits;
    CountTile(src, bucket, &digit, 1, &buffers.counts[top], buffers.next, bits);
    if (bits.Varying() == 0) return PutEqualKeys(arrays.keys + bucket.begin, src + bucket.begin, keys, bits.any);
    if (!VaryOn(bits.Varying(), digit)) return SortBucket(arrays, src, bucket, lower, top, fullKeys, buffers);
    std::uint32_t* dst = arrays.Other(src);
    const std::uint32_t bias = LineBias(dst);
    CountsToPositions(first, digit.Buckets(), static_cast<std::uint32_t>(bucket.begin) + bias);
    ScatterTile(src, bucket, dst, bias, digit, first, nullptr, buffers);
    if (top == 0) return MoveKeys(arrays.keys + bucket.begin, dst + bucket.begin, keys);
    Chunk run{bucket.begin, bucket.begin};  // parts of few full keys since the last part sorted
    for (std::uint32_t value = 0; value < digit.Buckets(); ++value) {
        const std::size_t end = value + 1 < digit.Buckets() ? first[value + 1] - std::size_t{bias} : bucket.end;
        const Chunk part{first[value] - std::size_t{bias}, end};
        const bool few = fullKeys && end - part.begin < kMinRadixBucketKeys;
        run.end = part.end;
        if (few && run.end - run.begin < kMinRadixBucketKeys) continue;
        if (few) {
            SortByComparisonsInto(arrays, dst, run);
        } else {
            SortByComparisonsInto(arrays, dst, {run.begin, part.begin});
            SortBucket(arrays, dst, part, lower, top, fullKeys, buffers);
        }
        run = {part.end, part.end};
    }
    SortByComparisonsInto(arrays, dst, run);
}

// Sorts the full keys src[bucket] around `value`: one read puts the smaller keys at the start of
// the bucket in the other array and the larger ones at its end, each part is sorted on its own,
// and the keys equal to `value` are filled in between without being moved. When they turn out
// fewer than a quarter of the keys, the sample misled: the parts go to the digits directly. A sort
// around a value thus holds at most three quarters of the keys of the one around it, or one digit
// fewer, so that no input nests them more than about 75 deep (2^31 keys) per digit.
void SortAroundValue(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, std::uint32_t value,
                     const Digit* lower, int count, LineBuffers& buffers) {
    std::uint32_t* const dst = arrays.Other(src);
    const std::size_t keys = bucket.end - bucket.begin;
    const auto [smaller, larger] = SplitAroundValue(src + bucket.begin, keys, value, dst + bucket.begin, dst + bucket.end);
    const std::size_t equal = keys - smaller - larger;
    const auto sortPart = 4 * equal >= keys ? SortBucket : SortOnLowerDigits;
    sortPart(arrays, dst, {bucket.begin, bucket.begin + smaller}, lower, count, true, buffers);
    sortPart(arrays, dst, {bucket.end - larger, bucket.end}, lower, count, true, buffers);
    StreamFill(arrays.keys + bucket.begin + smaller, value, equal);
}

// Sorts the keys src[bucket] (src is either of `arrays`), which share every bit above the `count`
// (0..kMaxPasses - 1) digits `lower`, into arrays.keys[bucket]: full keys most of which seem to
// share a value around that value, full keys whose sample repeats values by a count per value
// when they hold few, full keys that seem mostly in order by a merge of the few out of order, any
// others on their digits.
void SortBucket(const KeyArrays& arrays, std::uint32_t* src, Chunk bucket, const Digit* lower, int count,
                bool fullKeys, LineBuffers& buffers) {
    const std::size_t keys = bucket.end - bucket.begin;
    if (fullKeys && count > 0 && keys >= kMinRadixBucketKeys) {
        const BucketSample sample = SampleBucket(src, bucket);
        if (sample.majority) return SortAroundValue(arrays, src, bucket, *sample.majority, lower, count, buffers);
        if (sample.repeats && SortByValueCounts(arrays, src, bucket, buffers)) return;
        if (keys <= MaxInOrderBucketKeys() && BucketLooksInOrder(src, bucket) &&
            SortMostlyInOrder(arrays, src, bucket, buffers)) {
            return;
        }
    }
    SortOnLowerDigits(arrays, src, bucket, lower, count, fullKeys, buffers);
}

// Where a sort's scratch memory goes.
struct Scratch {
    LineBuffers* buffers;  // one per thread, then their keys
    TileCounts* tiles;     // one per tile
    std::uint32_t* totals; // kMaxBuckets counters for AssignPositions
    std::uint32_t* order;  // kMaxBuckets values of the top digit, in the order their buckets are sorted
    std::uint32_t* splitEnds;  // kMaxBuckets counters for each bucket or part that the team splits
    Chunk* splitParts;         // the parts that the team splits again (MaxTeamSplits), after the values
    std::uint32_t* keys;   // as many keys as the sort's
    ValueTable* values;    // one per tile, and one for the whole sort (see CountFewValues), after the keys
};

// The most buckets of the top digit that a team of `workers` at most splits (MostKeysAlone), and
// the most of their parts that it splits again.
std::size_t MaxTeamSplits(int workers) {
    return workers > 1 ? kTeamSplitShare * static_cast<std::size_t>(workers) : 0;
}

std::size_t FixedScratchBytes(int workers) {
    return (sizeof(LineBuffers) + sizeof(std::uint32_t) * ThreadBufferKeys()) * workers + sizeof(TileCounts) * MaxTiles(workers) +
           sizeof(ValueTable) * (MaxTiles(workers) + 1) + sizeof(std::uint32_t) * kMaxBuckets * (2 + 2 * MaxTeamSplits(workers)) +
           sizeof(Chunk) * MaxTeamSplits(workers);
}

Scratch LayOut(void* scratch, int workers, std::size_t n) {
    auto* buffers = static_cast<LineBuffers*>(scratch);
    auto* bufferKeys = reinterpret_cast<std::uint32_t*>(buffers + workers);
    const std::size_t keysEach = ThreadBufferKeys();
    for (int w = 0; w < workers; ++w) buffers[w].keys = bufferKeys + w * keysEach;
    auto* tiles = reinterpret_cast<TileCounts*>(bufferKeys + workers * keysEach);
    auto* totals = reinterpret_cast<std::uint32_t*>(tiles + MaxTiles(workers));
    std::uint32_t* splitEnds = totals + 2 * kMaxBuckets;
    std::uint32_t* keys = splitEnds + 2 * kMaxBuckets * MaxTeamSplits(workers);
    auto* values = reinterpret_cast<ValueTable*>(keys + (n + kLineKeys - 1) / kLineKeys * kLineKeys);
    auto* splitParts = reinterpret_cast<Chunk*>(values + MaxTiles(workers) + 1);
    return {buffers, tiles, totals, totals + kMaxBuckets, splitEnds, splitParts, keys, values};
}

// Whether TopDigitFirst may sort n keys in `tileCount` tiles by `plan`: several digits, three on a
// single tile (with two, a single worker sorts lowest digit first, which measured about 10% faster
// on one core: its one counting pass takes both digits; with three, top digit first spares two
// passes out of the caches), and buckets of the top digit that fit a thread's buffer on average and
// hold at least as many keys as their lower digits have counters (smaller buckets would spend more
// on their counters than on their keys). With two digits, the average must fit the least buffer
// (kLeastBufferKeys): a bucket larger than the thread's buffer costs its one worker a count and a
// scatter out of the caches, the lowest digit's pass that the team would share, and keys may take
// fewer values of the top digit than it has (keys of four letters 676 of 1024: at 100M, buckets of
// 148,000 keys where the average over 1024 values fits a buffer of 131,072; on 15 CPUs 27.37 ms
// lowest digit first, 28.69 top digit first).
bool MaySortTopDigitFirst(const DigitPlan& plan, std::size_t n, std::size_t tileCount) {
    if (plan.passes < (tileCount == 1 ? 3 : 2)) return false;
    std::size_t lowerCounters = 0;
    for (int p = 0; p + 1 < plan.passes; ++p) lowerCounters += plan.digits[p].Buckets();
    const std::size_t perBucket = n / plan.digits[plan.passes - 1].Buckets();
    const std::size_t mostPerBucket = plan.passes == 2 ? std::size_t{kLeastBufferKeys} : ThreadBufferKeys();
    return perBucket >= lowerCounters && perBucket <= mostPerBucket;
}

// The keys of sampled line `line` (of kSampleLines spread over n keys): the line's first
// kLineKeys keys of the line's part of the keys, fewer where that part is shorter.
Chunk SampledLine(std::size_t line, std::size_t n) {
    const Chunk part = ChunkOf(line, kSampleLines, n);
    return {part.begin, std::min(part.end, part.begin + kLineKeys)};
}

// The bits on which the keys of kSampleLines lines spread over keys[0, n) differ, within the
// lowest keyBits bits.
std::uint32_t SampledVaryingBits(const std::uint32_t* keys, std::size_t n, int keyBits) {
    KeyBits bits;
    for (std::size_t line = 0; line < kSampleLines; ++line) {
        const Chunk keysOf = SampledLine(line, n);
        for (std::size_t i = keysOf.begin; i < keysOf.end; ++i) bits.Add(keys[i]);
    }
    return bits.Varying() & KeyMask(keyBits);
}

// Whether a sample of the n keys, compared on their lowest keyBits bits, rises or falls from one
// key to the next within a sampled line: keys whose sample does both are neither in order nor in
// reverse order, so that the first pass need not track their order.
KeyOrder SampledOrder(const std::uint32_t* keys, std::size_t n, int keyBits) {
    KeyOrder order{KeyMask(keyBits)};
    for (std::size_t line = 0; line < kSampleLines; ++line) {
        const Chunk keysOf = SampledLine(line, n);
        for (std::size_t i = keysOf.begin; i + 1 < keysOf.end; ++i) order.Step(keys[i], keys[i + 1]);
    }
    return order;
}

// How often the first key of one of the kSampleLines lines spread over the keys rises to the next
// line's, and how often it falls.
struct LineStartSteps {
    std::size_t rises = 0;
    std::size_t falls = 0;
};

// LineStartSteps of keys[0, n), compared on their lowest keyBits bits: keys sorted in runs longer
// than a line rise and fall there, but within no line.
LineStartSteps SampledLineStarts(const std::uint32_t* keys, std::size_t n, int keyBits) {
    const std::uint32_t mask = KeyMask(keyBits);
    LineStartSteps steps;
    for (std::size_t line = 1; line < kSampleLines; ++line) {
        const Chunk before = SampledLine(line - 1, n);
        const Chunk after = SampledLine(line, n);
        if (before.begin == before.end || after.begin == after.end) continue;
        const std::uint32_t from = keys[before.begin] & mask;
        const std::uint32_t to = keys[after.begin] & mask;
        steps.rises += from < to;
        steps.falls += to < from;
    }
    return steps;
}

// The kMaxDigitBits bits that the first pass over several tiles counts beside their OR and AND,
// chosen from the bits on which a sample of the n keys varies (`sampled`) so as to hold the digit
// of the sort's first counting pass, which the counts then spare: the top digit's, up to the
// sample's highest varying bit, when the keys may be sorted top digit first; otherwise the lowest
// digit's, from the sample's lowest varying bit. A digit of two runs is counted as it is.
Digit CountedWindow(std::uint32_t sampled, std::size_t n, std::size_t tileCount) {
    constexpr std::uint32_t kWindowMask = kMaxBuckets - 1;
    constexpr int kHighestShift = 32 - kMaxDigitBits;
    const DigitPlan plan = PlanDigits(sampled, n, tileCount);
    if (MaySortTopDigitFirst(plan, n, tileCount)) {
        if (plan.digits[plan.passes - 1].Runs() == 2) return plan.digits[plan.passes - 1];
        const int highest = 31 - std::countl_zero(sampled);
        return Digit{std::max(0, highest + 1 - kMaxDigitBits), kWindowMask};
    }
    if (plan.digits[0].Runs() == 2) return plan.digits[0];
    return Digit{std::min(std::countr_zero(sampled), kHighestShift), kWindowMask};
}

// Whether the keys of kSampleLines lines spread over keys[0, n) show more than one value and at
// most kMaxSampledFewValues; `table` is scratch.
bool SampleShowsFewValues(const std::uint32_t* keys, std::size_t n, ValueTable& table) {
    table.Clear();
    for (std::size_t line = 0; line < kSampleLines; ++line) {
        const Chunk keysOf = SampledLine(line, n);
        for (std::size_t i = keysOf.begin; i < keysOf.end; ++i) {
            if (!table.Add(keys[i], 1, tuning::kMaxSampledFewValues)) return false;
        }
    }
    return table.size > 1;
}

// Whether a single worker sorts n full keys by comparisons (SortByComparisons) rather than by
// digits: keys that a sample shows to vary on more bits than two digits cover, neither in order
// nor reversed, nor of few values, nor narrow enough to count per value. On one core, 10M keys,
// vqsort took 21.4 ms on Zipf keys (the digits 34.3), 19.7 on 16,384 values spread over 32 bits
// (39.3) and 29.3 on uniform keys of 24 bits (32.0); the digits were faster on keys of 20 bits
// (26.8 against 31.1). The bits are counted over their span, whatever gaps it has: keys of four
// letters took 28.6 ms by comparisons, 34.6 on two digits of two runs of bits each (by median).
bool SortsByComparisons(std::uint32_t sampled, std::size_t n, bool looksMonotone, bool fewValues) {
    return !looksMonotone && !fewValues && SpanDigits(sampled, false).passes > 2 && !MayCountNarrowKeys(sampled, n, 1);
}

// The most keys of the ascending keys[0, count) that share a value.
std::size_t LongestRunIn(const std::uint32_t* keys, std::size_t count) {
    std::size_t longest = count > 0 ? 1 : 0;
    for (std::size_t k = 1, run = 1; k < count; ++k) {
        run = keys[k] == keys[k - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    return longest;
}

// Whether the keys of kSampleLines lines spread over keys[region] repeat their values as keys of a
// few thousand values do: at least kMinSampledRepeats of them equal one before them, and no value
// holds more than 1 / kMaxSampledValueShare of them (a value that common, as in Zipf's law, comes
// with a tail of rare values too many to count). `scratch` holds the sampled keys.
bool SampleRepeatsValues(const std::uint32_t* keys, Chunk region, std::uint32_t* scratch) {
    std::size_t sampled = 0;
    for (std::size_t line = 0; line < kSampleLines; ++line) {
        const Chunk keysOf = SampledLine(line, region.end - region.begin);
        for (std::size_t i = keysOf.begin; i < keysOf.end; ++i) scratch[sampled++] = keys[region.begin + i];
    }
    SortByComparisons(scratch, sampled);
    return RepeatsIn(scratch, sampled) >= tuning::kMinSampledRepeats &&
           LongestRunIn(scratch, sampled) * tuning::kMaxSampledValueShare <= sampled;
}

// What the first pass over the keys counts beside their OR and AND, guessed from a sample of them,
// so that a counting pass can go: over several tiles, a window of bits (CountedWindow); over a
// single tile, the digits from `firstCounted` on of the plan that the sample gives (the top one
// when that plan sorts top digit first, else every one), which are the keys' own digits whenever
// their plan turns out the same.
struct FirstCounts {
    std::optional<Digit> window;
    DigitPlan sampled;
    int firstCounted = 0;
    std::optional<Digit> values{};  // the span of full keys that look narrow: counted per value (CountNarrowKeys)
};

// FirstCounts for n keys of keyBits bits, of which a sample varies on the bits of `sampled`
// (SampledVaryingBits), in `tileCount` tiles, sorted by a team of `team`; none for keys whose
// sampled lines go one way only (`looksMonotone`), likely in order or reversed, nor for a single
// tile of full keys whose sample looks in order but for some (`sampleInOrder`), likely sorted by
// a merge (SortMostlyInOrderAlone): none of these needs counts (10M sorted keys on one core: 8.7
// ms with the counts, 1.2 without).
FirstCounts GuessFirstCounts(std::uint32_t sampled, std::size_t n, int keyBits, std::size_t tileCount, int team,
                             bool sampleInOrder, bool looksMonotone) {
    if (sampled == 0) return {};  // keys that look equal are likely in order: nothing to count
    if (looksMonotone || (tileCount == 1 && sampleInOrder)) return {};
    if (keyBits == 32 && MayCountNarrowKeys(sampled, n, team)) {
        // Counted in this pass when every worker has a table; otherwise by those that do, after it.
        if (CountingTables(SpanOf(sampled), n, team) < team) return {};
        return {std::nullopt, {}, 0, SpanOf(sampled)};
    }
    if (tileCount > 1) return {CountedWindow(sampled, n, tileCount), {}};
    const DigitPlan plan = PlanDigits(sampled, n, tileCount);
    return {std::nullopt, plan, MaySortTopDigitFirst(plan, n, tileCount) ? plan.passes - 1 : 0};
}

// One sort as each worker of its parallel region sees it: the keys, the scratch and the tiles.
struct SortJob {
    std::uint32_t* keys;
    std::size_t n;
    Scratch parts;
    std::size_t tileCount;

    long long Tiles() const { return static_cast<long long>(tileCount); }
    Chunk Tile(std::size_t t) const { return ChunkOf(t, tileCount, n); }
    // Tile k of a loop in ascending order, and of one in descending order: the scatters ascend,
    // the first pass and the counts descend, so that a scatter after the first pass, and a count
    // after a scatter, start on the tiles the pass before touched last, which may still be in the
    // caches.
    static std::size_t Up(long long k) { return static_cast<std::size_t>(k); }
    std::size_t Down(long long k) const { return tileCount - 1 - static_cast<std::size_t>(k); }
};

// Keys src[region] cut into `tiles` tiles, as a team's loops over them take them.
struct TiledRegion {
    Chunk region;
    long long tiles;

    // Tile k, in positions of the whole array.
    Chunk Tile(long long k) const {
        const Chunk part = ChunkOf(static_cast<std::size_t>(k), static_cast<std::size_t>(tiles), region.end - region.begin);
        return {region.begin + part.begin, region.begin + part.end};
    }
};

// All of the job's keys in its tiles: Tile(k) is job.Tile(k).
TiledRegion AllTiles(const SortJob& job) {
    return {{0, job.n}, job.Tiles()};
}

// The keys of `bucket` in tiles of at least kMinTileKeys keys, at most one per worker of the team
// (not kTilesPerWorker): a split bucket's tiles are smaller than the sort's, and its digit's rare
// values hold a few keys of each tile, every one of them in a line that the tiles beside it write
// too, from other workers at the same time (keys of sparse bits, 10M on 15 CPUs: the split of their
// largest bucket, 2.3M keys, took 399 -> 291 us for its scatter and 62 -> 20 for its positions).
TiledRegion BucketTiles(const SortJob& job, Chunk bucket) {
    const std::size_t most = std::min(job.tileCount, static_cast<std::size_t>(omp_get_num_threads()));
    return {bucket, static_cast<long long>(std::clamp<std::size_t>((bucket.end - bucket.begin) / kMinTileKeys, 1, most))};
}

// Values ahead of the one it adds at which MergeValues asks for a table's slot: the tables were
// filled by other workers, whose caches hold them.
constexpr std::uint32_t kMergeAheadValues = 16;

// Asks for the value and counts of `slot` of `table` to come into the caches.
template <typename Table>
void PrefetchSlot(const Table& table, std::uint32_t slot) {
    __builtin_prefetch(table.values + slot);
    __builtin_prefetch(table.counts + slot);
    __builtin_prefetch(table.spare + slot);
}

// Puts the values of `count` tables into `merged`, empty, and their values ascending into `values`
// with each one's end in the sorted keys into `ends`; returns how many, 0 when they are more than
// Merged::kMaxValues.
template <typename Table, typename Merged>
std::size_t MergeValues(const Table* tables, std::size_t count, Merged& merged, std::uint32_t* values,
                        std::uint32_t* ends) {
    for (std::size_t t = 0; t < count; ++t) {
        for (std::uint32_t h = 0; h < tables[t].size; ++h) {
            if (h + kMergeAheadValues < tables[t].size) PrefetchSlot(tables[t], tables[t].held[h + kMergeAheadValues]);
            const std::uint32_t slot = tables[t].held[h];
            if (!merged.Add(tables[t].values[slot], tables[t].Count(slot))) return 0;
        }
    }
    return SortedValues(merged, values, ends);
}

// Where a team counts keys per value: a table for each tile, or for each worker (`perWorker`),
// the merged table, and room for the values ascending and their ends.
template <typename Table, typename Merged = Table>
struct ValueCounting {
    Table* tables;
    bool perWorker;
    Merged* merged;
    std::uint32_t* values;
    std::uint32_t* ends;
};

// The few values' counting: a table per tile in the fixed scratch, the values in the top digit's
// order and totals.
ValueCounting<ValueTable> FewValueCounting(const SortJob& job) {
    return {job.parts.values, false, job.parts.values + job.tileCount, job.parts.order, job.parts.totals};
}

// The repeated values' counting for a team of `team`: a table per worker in the sort's scratch
// keys, which are free until the radix sort takes them; none when they do not fit.
std::optional<ValueCounting<RepeatedValueTable>> RepeatedValueCounting(const SortJob& job, int team) {
    const std::size_t bytes = (static_cast<std::size_t>(team) + 1) * sizeof(RepeatedValueTable) +
                              2 * sizeof(std::uint32_t) * RepeatedValueTable::kMaxValues;
    if (bytes > job.n * sizeof(std::uint32_t)) return std::nullopt;
    auto* tables = reinterpret_cast<RepeatedValueTable*>(job.parts.keys);  // 64-byte aligned
    auto* values = reinterpret_cast<std::uint32_t*>(tables + team + 1);
    return ValueCounting<RepeatedValueTable>{tables, true, tables + team, values, values + RepeatedValueTable::kMaxValues};
}

// Whether the team sorted the keys src[tiles.region] into job.keys[tiles.region] by counting them
// per value, which it tries when a sample suggests few or repeated values: each tile is counted
// into its table (its own, or its worker's), the tables merged, and the sorted keys written as
// runs of their values. `tooMany` (clear, shared by the team) is set when a table meets too many
// values; the radix sort (or, for a single worker outside a parallel region, vqsort) then takes
// the keys, the counting having cost at most one read of them.
template <typename Table, typename Merged>
[[gnu::noinline]] bool CountPerValue(const SortJob& job, const std::uint32_t* src, const TiledRegion& tiles,
                                     const ValueCounting<Table, Merged>& counting, std::atomic<bool>& tooMany,
                                     std::size_t& valueCount) {
    Table* const own = counting.tables + omp_get_thread_num();
    if (counting.perWorker) own->Clear();
    // The merged table, cleared in shares before the count's loop ends with a barrier: one worker
    // clearing the 384 KiB of a bucket's merged table kept the team waiting 21 us (keys nine in ten
    // below 256, 10M on 15 CPUs, by median of 7 with the sort above: 2.64 -> 2.58 ms; 1,024 values
    // 1.03 -> 0.99).
    const auto thread = static_cast<std::size_t>(omp_get_thread_num());
    counting.merged->ClearSlots(ChunkOf(thread, static_cast<std::size_t>(omp_get_num_threads()), Merged::kSlots));
    if (thread == 0) counting.merged->size = 0;
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < tiles.tiles; ++k) {
        Table& table = counting.perWorker ? *own : counting.tables[k];
        if (!counting.perWorker) table.Clear();
        if (!tooMany.load(std::memory_order_relaxed) && !AddValues(src, tiles.Tile(k), table, tooMany)) {
            tooMany.store(true, std::memory_order_relaxed);
        }
    }
    const std::size_t tables = counting.perWorker ? static_cast<std::size_t>(omp_get_num_threads())
                                                  : static_cast<std::size_t>(tiles.tiles);
#pragma omp single
    valueCount = tooMany.load(std::memory_order_relaxed)
                     ? 0
                     : MergeValues(counting.tables, tables, *counting.merged, counting.values, counting.ends);
    if (valueCount == 0) return false;
    std::uint32_t* const out = job.keys + tiles.region.begin;
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < tiles.tiles; ++k) {
        const Chunk tile = tiles.Tile(k);
        const std::uint32_t* values = counting.values;
        FillValues(out, {tile.begin - tiles.region.begin, tile.end - tiles.region.begin},
                   [values](std::size_t v) { return values[v]; }, counting.ends, valueCount);
        FenceStreamedStores();  // the streamed keys are visible before the barrier that ends the count
    }
    return true;
}

// Counts the tiles of `src` on the `count` digits from `digits` into their counts from `slot`
// on, for the team.
void CountPass(const SortJob& job, const std::uint32_t* src, const Digit* digits, int count, int slot,
               LineBuffers& buffers) {
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < job.Tiles(); ++k) {
        const std::size_t t = job.Down(k);
        CountTile(src, job.Tile(t), digits, count, job.parts.tiles[t].counts + slot, buffers.next);
    }
}

// Turns the tiles' counts of `window` (in their first slot) into their counts of `digit`, which it
// contains, in `slot`, for the team.
void FoldPass(const SortJob& job, Digit window, Digit digit, int slot, LineBuffers& buffers) {
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < job.Tiles(); ++k) {
        std::uint32_t(&counts)[kMaxPasses][kMaxBuckets] = job.parts.tiles[SortJob::Up(k)].counts;
        FoldWindowCounts(counts[0], window, digit, counts[slot], buffers.next);
    }
}

// Moves the tiles of src to dst on `digit`, from their positions of pass p, for the team.
void ScatterPass(const SortJob& job, const std::uint32_t* src, std::uint32_t* dst, Digit digit, int p,
                 LineBuffers& buffers) {
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < job.Tiles(); ++k) {
        const std::size_t t = SortJob::Up(k);
        const std::uint32_t* ends = t + 1 < job.tileCount ? job.parts.tiles[t + 1].counts[p] : nullptr;
        ScatterTile(src, job.Tile(t), dst, LineBias(dst), digit, job.parts.tiles[t].counts[p], ends, buffers);
        FenceStreamedStores();  // the streamed lines are visible before the barrier that ends the pass
    }
}

// Whether the keys are sorted top digit first (MaySortTopDigitFirst). Counts the top digit, unless
// the first pass did (`window`, or a single tile's counts of the sampled plan), and assigns its
// positions on the way, for the team.
bool TopDigitFirst(const SortJob& job, const DigitPlan& plan, const FirstCounts& first, LineBuffers& buffers) {
    if (!MaySortTopDigitFirst(plan, job.n, job.tileCount)) return false;
    const int top = plan.passes - 1;
    if (first.window && first.window->Contains(plan.digits[top])) {
        FoldPass(job, *first.window, plan.digits[top], top, buffers);
    } else if (job.tileCount > 1 || plan != first.sampled) {
        CountPass(job, job.keys, plan.digits + top, 1, top, buffers);
    }
    const std::uint32_t buckets = plan.digits[top].Buckets();
    const std::uint32_t bias = LineBias(job.parts.keys);
    AssignPositions(job.parts.tiles, job.tileCount, top, buckets, bias, job.parts.totals);
#pragma omp single
    OrderBuckets(job.parts.totals, buckets, bias, MostKeysAlone(job.n, omp_get_num_threads()), job.parts.order);
    return true;
}

// Moves the keys src[bucket] to dst[bucket] in the order of their `digit`, for the team: tiles of
// the bucket counted and scattered as the passes over all the keys do; `ends` (kMaxBuckets
// counters) then holds each part's end, biased by dst's line bias. Full keys split on their
// lowest digit (`last`) are equal within each part: those are written as runs of their values
// into job.keys[bucket] instead, streamed, and `ends` is not biased.
void SplitForTeam(const SortJob& job, const std::uint32_t* src, std::uint32_t* dst, Chunk bucket, Digit digit, bool last,
                  std::uint32_t* ends, LineBuffers& buffers) {
    const std::uint32_t anyKey = src[bucket.begin];  // read before any worker may fill over it
    const TiledRegion tiled = BucketTiles(job, bucket);
    const long long tiles = tiled.tiles;
    TileCounts* const counts = job.parts.tiles;
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < tiles; ++k) CountTile(src, tiled.Tile(k), &digit, 1, counts[k].counts, buffers.next);
    const std::uint32_t bias = last ? 0 : LineBias(dst);
    AssignPositions(counts, static_cast<std::size_t>(tiles), 0, digit.Buckets(),
                    bias + static_cast<std::uint32_t>(bucket.begin), ends);
    if (last) {
        const std::uint32_t others = anyKey & ~digit.KeyBitsHeld();  // the bits the keys share
        const auto valueOf = [others, digit](std::size_t v) { return others | digit.KeyOf(static_cast<std::uint32_t>(v)); };
#pragma omp for schedule(dynamic, 1)
        for (long long k = 0; k < tiles; ++k) {
            FillValues(job.keys, tiled.Tile(k), valueOf, ends, digit.Buckets());
            FenceStreamedStores();  // the streamed keys are visible before the barrier that ends the fill
        }
        return;
    }
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < tiles; ++k) {
        const std::uint32_t* next = k + 1 < tiles ? counts[k + 1].counts[0] : nullptr;
        ScatterTile(src, tiled.Tile(k), dst, bias, digit, counts[k].counts[0], next, buffers);
        FenceStreamedStores();  // the streamed lines are visible before the barrier that ends the pass
    }
}

// Whether the team splits the keys src[part] (SplitForTeam) rather than one worker sorting them:
// more than `alone` of them, and not full keys most of which seem to share a value, which one
// worker sorts around it faster than the team splits them.
bool SplitByTeam(const std::uint32_t* src, Chunk part, std::size_t alone, bool fullKeys) {
    return part.end - part.begin > alone && !(fullKeys && CommonValueIn(src, part));
}

// How many buckets the team splits (SplitByTeam): of those at the start of `order` that hold more
// than `alone` keys of src, which OrderBuckets put there, the ones it splits go first, the others
// after them. Reorders that start of `order` in place, without allocating.
long long TeamSplits(const std::uint32_t* src, const std::uint32_t* totals, std::uint32_t* order, std::uint32_t buckets,
                     std::uint32_t bias, std::size_t alone, bool fullKeys) {
    const auto bucketOf = [&](std::uint32_t value) { return BucketOf(totals, value, bias); };
    std::uint32_t large = 0;
    while (large < buckets && bucketOf(order[large]).end - bucketOf(order[large]).begin > alone) ++large;
    const auto split = std::partition(order, order + large, [&](std::uint32_t value) {
        return SplitByTeam(src, bucketOf(value), alone, fullKeys);
    });
    return split - order;
}

// What the team splits of the buckets of the top digit (SortTopDigitFirst), shared by the team:
// how many buckets, and how many of their parts it splits again; and the count per value of the
// bucket it is on instead.
struct TeamSplitCounts {
    long long buckets = 0;
    long long parts = 0;
    // The count per value of that bucket (CountSplitBucket): whether it is tried, decided by one
    // worker, and how it goes.
    bool countValues = false;
    std::atomic<bool> tooManyValues{false};
    std::size_t valueCount = 0;
};

// The table into which a team merges its workers' tables of a bucket's values (CountSplitBucket).
using SplitBucketTable = ValueTableOf<tuning::kMaxSplitBucketValues>;

// The count per value of the keys of `bucket`, a bucket of the top digit in the scratch keys, for
// a team of `team`: a table per worker and the merged table at the bucket's place in job.keys,
// which the count's fill writes only after the merge; the values ascending and their ends at its
// place in the scratch keys, whose keys are all counted by then. None when these do not fit.
std::optional<ValueCounting<RepeatedValueTable, SplitBucketTable>> SplitBucketCounting(const SortJob& job, Chunk bucket,
                                                                                       int team) {
    const std::size_t bytes = (bucket.end - bucket.begin) * sizeof(std::uint32_t);
    const std::size_t tablesAt = BytesToAlignment(job.keys + bucket.begin, alignof(RepeatedValueTable));
    const std::size_t tablesBytes = tablesAt + static_cast<std::size_t>(team) * sizeof(RepeatedValueTable) + sizeof(SplitBucketTable);
    if (tablesBytes > bytes || 2 * sizeof(std::uint32_t) * SplitBucketTable::kMaxValues > bytes) return std::nullopt;
    auto* tables = reinterpret_cast<RepeatedValueTable*>(reinterpret_cast<unsigned char*>(job.keys + bucket.begin) + tablesAt);
    auto* merged = reinterpret_cast<SplitBucketTable*>(tables + team);
    std::uint32_t* const values = job.parts.keys + bucket.begin;
    return ValueCounting<RepeatedValueTable, SplitBucketTable>{tables, true, merged, values,
                                                               values + SplitBucketTable::kMaxValues};
}

// Whether the team sorted the full keys of `bucket`, a bucket of the top digit in the scratch keys
// that it would split, into job.keys by counting them per value (CountPerValue): one read and a
// streamed fill, where a split takes a count and a scatter of the keys, and a split of its largest
// part another count and fill (keys nine in ten below 256). For keys whose sample repeats values
// (SampleRepeatsValues) when the count's tables fit; a count that meets too many values has cost at
// most a read of the keys. The bucket's parts, which the sort after the splits goes through, are
// then all empty: each of its `parts` ends (kMaxBuckets counters, biased by `keysBias`) is its
// start. `splits` is shared by the team.
bool CountSplitBucket(const SortJob& job, Chunk bucket, std::uint32_t* ends, std::uint32_t parts, std::uint32_t keysBias,
                      TeamSplitCounts& splits, LineBuffers& buffers) {
    const auto counting = SplitBucketCounting(job, bucket, omp_get_num_threads());
    if (!counting) return false;
#pragma omp single
    {
        splits.countValues = SampleRepeatsValues(job.parts.keys, bucket, buffers.keys);
        splits.tooManyValues.store(false, std::memory_order_relaxed);
    }
    if (!splits.countValues) return false;
    if (!CountPerValue(job, job.parts.keys, BucketTiles(job, bucket), *counting, splits.tooManyValues, splits.valueCount)) {
        return false;
    }
#pragma omp single
    std::fill_n(ends, parts, static_cast<std::uint32_t>(bucket.begin) + keysBias);
    return true;
}

// The sort after TopDigitFirst: the keys go to the scratch by their top digit, and each bucket
// comes back sorted on the lower digits, for the team. The buckets too large for one worker
// (TeamSplits) are counted per value by the team first when they repeat values (CountSplitBucket),
// or else split on their next digit by it, back into the keys, and those of their parts still too
// large on the digit below, into the scratch (keys mostly of one bucket and one part: a split on
// one digit leaves them together); full keys split on their lowest digit come out sorted instead
// (SplitForTeam). Every other part is then sorted by one worker, those split twice first, the
// other buckets last. `splits` is shared by the team.
void SortTopDigitFirst(const SortJob& job, const DigitPlan& plan, bool fullKeys, TeamSplitCounts& splits,
                       LineBuffers& buffers) {
    const int top = plan.passes - 1;
    const Digit digit = plan.digits[top];
    ScatterPass(job, job.keys, job.parts.keys, digit, top, buffers);
    const std::uint32_t bias = LineBias(job.parts.keys);
    const std::uint32_t keysBias = LineBias(job.keys);
    const KeyArrays arrays{job.keys, job.parts.keys};
    const std::size_t alone = MostKeysAlone(job.n, omp_get_num_threads());
    const auto bucketAt = [&](long long k) { return BucketOf(job.parts.totals, job.parts.order[k], bias); };
    const auto endsOf = [&](long long split) { return job.parts.splitEnds + split * kMaxBuckets; };
    const Digit next = plan.digits[top - 1];
    const auto partOf = [&](long long k) {  // part k % next.Buckets() of split bucket k / next.Buckets()
        const long long split = k / next.Buckets();
        return BucketOf(endsOf(split), static_cast<std::uint32_t>(k % next.Buckets()), keysBias, bucketAt(split).begin);
    };
    // Whether a split on digit d leaves its parts sorted (SplitForTeam): full keys on their lowest digit.
    const auto sortedBySplit = [fullKeys](int d) { return fullKeys && d == 0; };
#pragma omp single
    splits.buckets = TeamSplits(job.parts.keys, job.parts.totals, job.parts.order, digit.Buckets(), bias, alone, fullKeys);
    const bool partsSorted = sortedBySplit(top - 1);
    long long countedBuckets = 0;  // the same on every worker, as each bucket's count is the team's
    for (long long k = 0; k < splits.buckets; ++k) {
        const bool counted = fullKeys && !partsSorted &&
                             CountSplitBucket(job, bucketAt(k), endsOf(k), next.Buckets(), keysBias, splits, buffers);
        if (!counted) SplitForTeam(job, job.parts.keys, job.keys, bucketAt(k), next, partsSorted, endsOf(k), buffers);
        countedBuckets += counted ? 1 : 0;
    }
    // The split buckets' parts, none when every one was counted: a counted bucket's parts are all
    // empty, and handing out its 2048 parts one by one kept the team on the loop's shared counter
    // (keys nine in ten below 256, 10M on 15 CPUs: the sort after the splits 447 -> 286 us on the
    // first worker, the whole sort 2.56 -> 2.48 ms by median of 9).
    const long long parts = countedBuckets == splits.buckets ? 0 : splits.buckets * next.Buckets();
    Chunk* const twice = job.parts.splitParts;  // the parts split again
    if (top >= 2) {  // a digit below the parts' next one
#pragma omp single
        for (long long k = 0; k < parts; ++k) {
            const Chunk part = partOf(k);
            if (SplitByTeam(job.keys, part, alone, fullKeys)) twice[splits.parts++] = part;
        }
        for (long long j = 0; j < splits.parts; ++j) {
            SplitForTeam(job, job.keys, job.parts.keys, twice[j], plan.digits[top - 2], sortedBySplit(top - 2),
                         endsOf(splits.buckets + j), buffers);
        }
    }
    const Digit below = plan.digits[top >= 2 ? top - 2 : 0];
    const long long twiceParts = top >= 2 && !sortedBySplit(top - 2) ? splits.parts * below.Buckets() : 0;
#pragma omp for schedule(dynamic, 1) nowait
    for (long long k = 0; k < twiceParts; ++k) {
        const long long j = k / below.Buckets();
        const Chunk part = BucketOf(endsOf(splits.buckets + j), static_cast<std::uint32_t>(k % below.Buckets()), bias,
                                    twice[j].begin);
        SortBucket(arrays, job.parts.keys, part, plan.digits, top - 2, fullKeys, buffers);
    }
    // A part split again is one of those listed, all of which hold more than `alone` keys.
    const auto splitTwice = [&](Chunk part) {
        return part.end - part.begin > alone &&
               std::any_of(twice, twice + splits.parts, [&](Chunk split) { return split.begin == part.begin; });
    };
#pragma omp for schedule(dynamic, 1) nowait
    for (long long k = 0; k < (partsSorted ? 0 : parts); ++k) {
        const Chunk part = partOf(k);
        if (!splitTwice(part)) SortBucket(arrays, job.keys, part, plan.digits, top - 1, fullKeys, buffers);
    }
#pragma omp for schedule(dynamic, 1)
    for (long long k = splits.buckets; k < static_cast<long long>(digit.Buckets()); ++k) {
        SortBucket(arrays, job.parts.keys, bucketAt(k), plan.digits, top, fullKeys, buffers);
    }
    FenceStreamedStores();  // the streamed keys are visible before the barrier that ends the sort
}

// The sort lowest digit first, each pass from one array to the other, for the team; the first
// digit's counts come from those of the first pass's window when it contains that digit, and a
// single tile's counts of every digit from the first pass when the sample gave the keys' plan.
void SortLowDigitFirst(const SortJob& job, const DigitPlan& plan, const FirstCounts& first, LineBuffers& buffers) {
    const bool firstCounted = first.window && plan.passes > 0 && first.window->Contains(plan.digits[0]);
    if (firstCounted) FoldPass(job, *first.window, plan.digits[0], 0, buffers);
    const bool single = job.tileCount == 1;
    const bool allCounted = single && plan == first.sampled;
    std::uint32_t* src = job.keys;
    std::uint32_t* dst = job.parts.keys;
    for (int p = 0; p < plan.passes; ++p) {
        // Several tiles are counted pass by pass, in the order the pass before left them; a single
        // tile on every digit at once, at its first pass unless the first pass over the keys did.
        const bool counted = (p == 0 && firstCounted) || (single && (p > 0 || allCounted));
        if (!counted) CountPass(job, src, plan.digits + p, single ? plan.passes : 1, p, buffers);
        AssignPositions(job.parts.tiles, job.tileCount, p, plan.digits[p].Buckets(), LineBias(dst), job.parts.totals);
        ScatterPass(job, src, dst, plan.digits[p], p, buffers);
        std::swap(src, dst);
    }
    if (src != job.keys) {
#pragma omp for schedule(dynamic, 1)
        for (long long k = 0; k < job.Tiles(); ++k) {
            const Chunk tile = job.Tile(SortJob::Up(k));
            std::memcpy(job.keys + tile.begin, src + tile.begin, (tile.end - tile.begin) * sizeof(std::uint32_t));
        }
    }
}

// Whether the worker of a single tile sorted full keys whose sample looks in order
// (SampleLooksInOrder) as mostly in order: at most 1 / kMaxOutOfOrderShare of them put aside into
// the scratch (KeepInOrder), sorted there by this sort on the scratch behind them, and merged with
// the kept ones in place: two reads and two writes of the keys after the first pass, where the
// digits take a count, a scatter and the buckets' passes (10M keys of which 1% changed places, on
// one core: 35.5 ms against 15.8, by median). False, its keys in another order, when too many are
// out of order or the scratch is too small for the nested sort. Only for a single tile: several
// tiles' counts from the first pass no longer hold once keys have moved between them, while a
// single tile's counts are the whole array's, whatever its order.
bool SortMostlyInOrderAlone(const SortJob& job) {
    const std::size_t maxAside = job.n / kMaxOutOfOrderShare;
    const std::size_t asideKeys = (maxAside + kLineKeys - 1) / kLineKeys * kLineKeys;  // the nested scratch 64-byte aligned
    const std::size_t scratchKeys = (job.n + kLineKeys - 1) / kLineKeys * kLineKeys;
    if ((asideKeys + maxAside) * sizeof(std::uint32_t) + FixedScratchBytes(1) > scratchKeys * sizeof(std::uint32_t)) {
        return false;
    }
    std::uint32_t* const aside = job.parts.keys;
    const std::optional<std::size_t> putAside = KeepInOrder(job.keys, job.n, aside, maxAside);
    if (!putAside) return false;
    RadixSortKeys(aside, *putAside, 32, aside + asideKeys, 1);
    MergeDown(job.keys, job.n - *putAside, aside, *putAside);
    return true;
}

// Reverses the keys in place, for the team: a pair of tiles, one from each end, at a time.
void Reverse(const SortJob& job) {
    const std::size_t half = job.n / 2;
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < job.Tiles(); ++k) {
        const Chunk part = ChunkOf(SortJob::Up(k), job.tileCount, half);
        std::swap_ranges(job.keys + part.begin, job.keys + part.end,
                         std::reverse_iterator(job.keys + job.n - part.begin));
    }
}

// The calling worker's table of counters per value of `span` for CountNarrowKeys, in the sort's
// scratch keys.
std::uint32_t* ValueCountsOf(const SortJob& job, Digit span) {
    return job.parts.keys + static_cast<std::size_t>(omp_get_thread_num()) * span.Buckets();
}

// Sorts full keys of few bits (MayCountNarrowKeys) for the team by counting them: each worker that
// has a table (CountingTables) counts the tiles it takes into it (ValueCountsOf), unless the first
// pass did (`counted`, every worker), the tables are summed and turned into each value's end, and
// the sorted keys are written as runs of their values, streamed, each worker a share of the
// output. `nextTile` (0, shared by the team) hands out the tiles. Reason: one read and one write of
// the keys, where their digits take a count and two scatters of them (17 bits: two digits).
void CountNarrowKeys(const SortJob& job, KeyBits bits, bool counted, std::atomic<long long>& nextTile) {
    const Digit span = SpanOf(bits.Varying());
    const std::uint32_t values = span.Buckets();
    const int team = omp_get_num_threads();
    const int tableCount = counted ? team : CountingTables(span, job.n, team);
    std::uint32_t* const tables = job.parts.keys;
    if (!counted) {
        if (omp_get_thread_num() < tableCount) {
            std::uint32_t* const mine = ValueCountsOf(job, span);
            std::fill_n(mine, values, 0u);
            NoKeyBits knownBits;
            NoKeyOrder knownOrder;
            for (long long k = nextTile++; k < job.Tiles(); k = nextTile++) {
                ScanAndCountValues(job.keys, job.Tile(SortJob::Up(k)), span, knownBits, knownOrder, mine);
            }
        }
#pragma omp barrier
    }
    // Each worker sums a share of the values over the tables into the first and turns those counts
    // into ends within its share; one adds up the shares' keys (job.parts.totals, free here), and
    // each worker moves its share's ends past the shares before it. Reason: one worker scanning
    // all 131,072 counters of the benchmark's keys kept the others waiting.
    std::uint32_t* const ends = tables;
    std::uint32_t* const shareEnds = job.parts.totals;  // team <= kMaxBuckets
    const auto shareOf = [&](long long block) {
        return ChunkOf(static_cast<std::size_t>(block), static_cast<std::size_t>(team), values);
    };
#pragma omp for schedule(static)
    for (long long block = 0; block < team; ++block) {
        const Chunk share = shareOf(block);
        for (int w = 1; w < tableCount; ++w) {
            const std::uint32_t* table = tables + static_cast<std::size_t>(w) * values;
            for (std::size_t v = share.begin; v < share.end; ++v) ends[v] += table[v];
        }
        std::inclusive_scan(ends + share.begin, ends + share.end, ends + share.begin);
        shareEnds[block] = share.end > share.begin ? ends[share.end - 1] : 0;
    }
#pragma omp single
    std::inclusive_scan(shareEnds, shareEnds + team, shareEnds);
#pragma omp for schedule(static)
    for (long long block = 1; block < team; ++block) {
        const Chunk share = shareOf(block);
        for (std::size_t v = share.begin; v < share.end; ++v) ends[v] += shareEnds[block - 1];
    }
    const std::uint32_t outside = bits.all & ~span.KeyBitsHeld();  // the bits every key shares
    const auto valueOf = [outside, span](std::size_t v) { return outside | span.KeyOf(static_cast<std::uint32_t>(v)); };
#pragma omp for schedule(dynamic, 1)
    for (long long k = 0; k < job.Tiles(); ++k) {
        FillValues(job.keys, job.Tile(SortJob::Up(k)), valueOf, ends, values);
        FenceStreamedStores();  // the streamed keys are visible before the barrier that ends the sort
    }
}

}  // namespace

std::size_t RadixSortScratchBytes(std::size_t n, int workers) {
    return FixedScratchBytes(workers) + (n + kLineKeys - 1) / kLineKeys * kCacheLineBytes;
}

void RadixSortKeys(std::uint32_t* keys, std::size_t n, int keyBits, void* scratch, int workers) {
    if (n < 2) return;
    const std::uint32_t keyMask = KeyMask(keyBits);
    // Equal full keys are the same: their order needs no keeping (a reversal, a comparison sort, a
    // count per value).
    const bool fullKeys = keyMask == ~0u;
    // Whether some key is larger, and whether some key is smaller, than the key before it: known
    // before the first pass when its sample already shows both.
    const KeyOrder linesOrder = SampledOrder(keys, n, keyBits);
    const LineStartSteps starts = SampledLineStarts(keys, n, keyBits);
    const KeyOrder sampledOrder{linesOrder.mask, linesOrder.rises | (starts.rises > 0), linesOrder.falls | (starts.falls > 0)};
    const bool sampleInOrder = fullKeys && n >= 2 * kOrderSamplePairs && SampleLooksInOrder(keys, {0, n});
    const std::uint32_t sampled = SampledVaryingBits(keys, n, keyBits);
    // Keys whose sample never falls are likely in order, full keys whose sample never rises
    // likely reversed: neither needs counts, on any team.
    const bool looksMonotone = !sampledOrder.falls || (fullKeys && !sampledOrder.rises);
    const int fullTeam = TeamSize(n, workers, kMinKeysPerThread);
    // Keys that look in order but for some, whose sampled lines rise and fall, on a small team: one
    // worker merges them on a single tile (tuning::kMaxTeamForOrderedKeys). Not keys sorted in runs,
    // whose lines go one way and only their starts both: too many are out of order for the merge.
    const bool linesMonotone = !linesOrder.falls || (fullKeys && !linesOrder.rises);
    const bool alone = sampleInOrder && !linesMonotone && fullTeam <= tuning::kMaxTeamForOrderedKeys;
    // Ascending lines whose starts fall more often than one key out of place would make them:
    // keys sorted in runs.
    const bool inRuns = !linesOrder.falls && starts.falls >= tuning::kMinFallsOfRuns;
    const int team = alone ? 1 : fullTeam;
    const SortJob job{keys, n, LayOut(scratch, workers, n), alone ? 1 : TileCount(n, workers)};
    const bool fewValues = fullKeys && SampleShowsFewValues(keys, n, job.parts.values[job.tileCount]);
    // Full keys whose sample repeats values, more than few: counted per value in a table per
    // worker, when those fit.
    auto repeated = fullKeys && !fewValues && !looksMonotone ? RepeatedValueCounting(job, team) : std::nullopt;
    if (repeated && !SampleRepeatsValues(keys, {0, n}, job.parts.keys)) repeated.reset();
    std::atomic<bool> manyValues{false};
    std::size_t valueCount = 0;
    // A single worker sorts most full keys faster by comparisons; those that look in order but for
    // some first try the merge of the few out of order (not keys in runs: too many are out of
    // order, which the merge finds out late), those that repeat values the count.
    if (team == 1 && fullKeys && SortsByComparisons(sampled, n, looksMonotone, fewValues)) {
        if (sampleInOrder && !inRuns && SortMostlyInOrderAlone(job)) return;
        if (repeated && CountPerValue(job, keys, AllTiles(job), *repeated, manyValues, valueCount)) return;
        return SortByComparisons(keys, n);
    }
    const FirstCounts first = GuessFirstCounts(sampled, n, keyBits, job.tileCount, team, sampleInOrder, looksMonotone);
    // Whether most keys seem to share one value of the counted window (see ScanAndCountWindow).
    const bool skewedWindow = first.window && SampledTake(keys, {0, n}, *first.window) != Take::kOne;
    std::uint32_t anyBits = 0;    // OR of the keys
    std::uint32_t allBits = ~0u;  // AND of the keys
    const bool orderKnown = sampledOrder.rises && sampledOrder.falls;
    unsigned rises = orderKnown ? 1 : 0;
    unsigned falls = orderKnown ? 1 : 0;
    std::atomic<long long> countedTiles{0};  // tiles handed out by CountNarrowKeys
    TeamSplitCounts teamSplits;              // shared by SortTopDigitFirst

    const TeamWake wake(team);
#pragma omp parallel num_threads(team)
    {
        wake.Join();
        LineBuffers& buffers = job.parts.buffers[omp_get_thread_num()];
        const bool counted = (fewValues && CountPerValue(job, keys, AllTiles(job), FewValueCounting(job), manyValues, valueCount)) ||
                             (repeated && CountPerValue(job, keys, AllTiles(job), *repeated, manyValues, valueCount));
        if (!counted) {
            std::uint32_t* const valueCounts = first.values ? ValueCountsOf(job, *first.values) : nullptr;
            if (first.values) std::fill_n(valueCounts, first.values->Buckets(), 0u);
#pragma omp for schedule(dynamic, 1) reduction(| : anyBits, rises, falls) reduction(& : allBits)
            for (long long k = 0; k < job.Tiles(); ++k) {
                const std::size_t t = job.Down(k);
                const Chunk tile = job.Tile(t);
                std::uint32_t(&counts)[kMaxPasses][kMaxBuckets] = job.parts.tiles[t].counts;
                FirstPassBits seen{{}, {keyMask}, keys[tile.end - 1]};
                if (first.values && orderKnown) {
                    NoKeyOrder known;
                    ScanAndCountValues(keys, tile, *first.values, seen.bits, known, valueCounts);
                } else if (first.values) {
                    ScanAndCountValues(keys, tile, *first.values, seen.bits, seen.order, valueCounts);
                } else if (first.window && orderKnown) {
                    NoKeyOrder known;
                    ScanAndCountWindow(keys, tile, *first.window, skewedWindow, seen.bits, known, counts, buffers.next);
                } else if (first.window) {
                    ScanAndCountWindow(keys, tile, *first.window, skewedWindow, seen.bits, seen.order, counts, buffers.next);
                } else if (first.sampled.passes == 0) {
                    seen = ScanTile(keys, tile, keyMask);
                } else if (orderKnown) {
                    CountTile(keys, tile, first.sampled.digits + first.firstCounted,
                              first.sampled.passes - first.firstCounted, counts + first.firstCounted, buffers.next, seen.bits);
                } else {
                    CountTile(keys, tile, first.sampled.digits + first.firstCounted,
                              first.sampled.passes - first.firstCounted, counts + first.firstCounted, buffers.next, seen);
                }
                if (tile.begin > 0) seen.order.Step(keys[tile.begin - 1], keys[tile.begin]);
                anyBits |= seen.bits.any;
                allBits &= seen.bits.all;
                rises |= seen.order.rises;
                falls |= seen.order.falls;
            }
            const std::uint32_t varying = KeyBits{anyBits, allBits}.Varying();
            const DigitPlan plan = PlanDigits(varying & keyMask, n, job.tileCount);
            const bool inOrder = plan.passes == 0 || !falls;
            if (!inOrder && !rises && fullKeys) {  // descending
                Reverse(job);
            } else if (!inOrder && fullKeys && MayCountNarrowKeys(varying, n, omp_get_num_threads())) {
                CountNarrowKeys(job, KeyBits{anyBits, allBits}, first.values == SpanOf(varying), countedTiles);
            } else if (!inOrder && sampleInOrder && job.tileCount == 1 && SortMostlyInOrderAlone(job)) {
                // sorted by the merge
            } else if (!inOrder && TopDigitFirst(job, plan, first, buffers)) {
                SortTopDigitFirst(job, plan, fullKeys, teamSplits, buffers);
            } else if (!inOrder) {
                SortLowDigitFirst(job, plan, first, buffers);
            }
        }
    }
}

}  // namespace emu
