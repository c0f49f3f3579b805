// The sort's and the scan's tuning constants that decide which path an input takes, each with its
// reason; the tests derive their edge cases from them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace emu::tuning {

// The sort's widest digit: 2048 buckets keep a tile's counters in L1 and a thread's write-combining
// buffers in L2.
inline constexpr int kMaxDigitBits = 11;
// The sort's smallest tile: smaller ones would spend more on their counters and the flush of their
// partial lines than on their keys.
inline constexpr std::size_t kMinSortTileKeys = 1 << 14;
// Lines of keys, spread over the array, from which the sort guesses its digits before its first
// pass over the keys: a few microseconds of reading at most.
inline constexpr std::size_t kSampleLines = 64;
// Keys of a thread's buffer through which the sort scatters its tiles and sorts its buckets, on a
// core whose L2 holds `coreCacheBytes`: half of it, rounded down to a power of two, from
// kLeastSortBufferKeys (256 KiB, a 512 KiB L2) to kSortBufferKeys (512 KiB), where an 11-bit
// digit's runs are 4 lines long (1 MiB L2, one core: 10M uniform keys sort 3% faster than with
// the least buffer).
inline constexpr std::size_t kLeastSortBufferKeys = 1 << 16;
inline constexpr std::size_t kSortBufferKeys = 1 << 17;
constexpr std::size_t SortBufferKeys(std::size_t coreCacheBytes) {
    return std::bit_floor(std::clamp<std::size_t>(coreCacheBytes / 2 / sizeof(std::uint32_t), kLeastSortBufferKeys,
                                                  kSortBufferKeys));
}
// Most keys of a bucket that the sort orders within one thread's caches: half the thread's buffer
// (128 KiB of a 512 KiB L2, 256 KiB of 1 MiB), so that the bucket and the buffer it is sorted
// through stay in L2 with room to spare (on a 512 KiB L2, the whole buffer made the benchmark's
// keys sort about 10% slower on 15 cores). A larger bucket, up to the whole buffer, is sorted
// through it from its own place, and only larger ones still are split on their next digit first:
// buckets of about 49,000 uniform keys (100M, a 512 KiB L2) sorted 37% faster so on 15 cores than
// split into parts of 24 keys, and buckets of 98,000 uniform keys of 24 bits, whose parts on their
// next 7 bits would hold 770, too (see PlanDigits). The sort goes top digit first while its average
// bucket fits the buffer. Sized with the L2 rather than for the
// least one: on a 1 MiB L2 (15 CPUs, 100M keys, by median) uniform keys 24.55 -> 23.66 ms, keys of
// sparse bits 38.91 -> 33.82, sorted runs 29.11 -> 26.43, 16,384 values 19.57 -> 21.25.
constexpr std::size_t MaxCachedBucketKeys(std::size_t coreCacheBytes) {
    return SortBufferKeys(coreCacheBytes) / 2;
}
// A bucket of the top digit that holds more than a worker's share of the keys over kTeamSplitShare
// is split on its next digit by the whole team before the buckets are sorted, and so is a part of
// it that still does, as one worker sorting it alone would keep the others waiting: keys whose
// bits are each set with probability 1/8 put 23% of them in the top digit's first bucket. Each
// split costs a pass out of the caches and three barriers; from half a share, the second split
// made those keys 2% slower, from a quarter the first made them 38% slower.
inline constexpr std::size_t kTeamSplitShare = 1;
// Below this many keys a bucket is sorted by comparisons: clearing and summing the counters of two
// digits costs more than an introsort of it.
inline constexpr std::size_t kMinRadixBucketKeys = 256;
// Keys sampled from a bucket for a value that most of its keys share: such a bucket is sorted
// around that value (a read and a write of its keys, then a sort of the others), where its radix
// passes would move the equal keys on every digit. Nine keys cost next to nothing beside a
// bucket's counters, and five of them agree by chance only when the value is common.
inline constexpr std::size_t kMajoritySampleKeys = 9;
// Pairs of neighbouring keys sampled from a bucket for their order: a bucket of full keys whose
// pairs show at most one descent, and whose pairs' first keys fall at most once, is sorted as
// mostly in order (random keys pass the pairs with a chance of 17 in 65,536; keys of which 1% are
// out of place, about 96 in 100).
inline constexpr std::size_t kOrderSamplePairs = 16;
// Most keys out of order, as a share (1 / kMaxOutOfOrderShare) of a bucket sorted as mostly in
// order: more go to the bucket's digits after all, the try having cost at most one read of them.
inline constexpr std::size_t kMaxOutOfOrderShare = 8;
// Most workers of a team on which full keys whose sample looks in order but for some (its pairs
// show at most one descent, its lines both rise and fall) are sorted by one of them alone, on a
// single tile: a merge of the few out of order, where a team's first pass counts its tiles and
// its digit passes follow. 10M keys of which 1% changed places, by median: 11.5 ms alone on two
// CPUs against 16.9 for the pair, 11.5 alone on three against 11.1 for the three.
inline constexpr int kMaxTeamForOrderedKeys = 2;
// Keys whose sampled lines ascend but whose lines' first keys fall from one line to the next at
// least this often are sorted in runs longer than a line, rather than in order but for a few: a key
// out of place at a line's start makes one fall. A single worker does not try the merge of the
// keys out of order on them, which gives up only after reading many (10M keys in sorted runs of
// 65,536, one core: 39.5 ms with the merge tried, vqsort alone 30.3).
inline constexpr std::size_t kMinFallsOfRuns = 2;
// Most kept keys that a bucket sorted as mostly in order puts aside again for a lower key that
// the next key follows: out-of-place keys that a stable scatter placed before the keys in order
// (those that came from earlier tiles) are taken back, while a run of out-of-place keys after
// them puts only themselves aside.
inline constexpr std::size_t kMaxTakenBack = 64;
// A sample of the keys (kSampleLines lines) that shows at most this many values sends the sort
// to count its keys per value: a read of the keys and a write of the result, where a radix sort
// of 32-bit keys reads them five times and writes them three.
inline constexpr std::size_t kMaxSampledFewValues = 64;
// The widest span of bits on which full keys may differ for the sort to count them per value in a
// table of counters per worker (2^17 counters, 512 KiB: a core's L2 here) rather than to sort them
// on their digits; and the fewest keys per counter of all the workers' tables, below which clearing
// and summing the tables costs more than the digit passes it spares (one core, 2^17 values: 2 keys a
// counter 4.16 ms against 3.64 for the digits, 4 keys 5.98 against 7.12, by median).
inline constexpr int kMaxCountedSpanBits = 17;
inline constexpr std::size_t kMinKeysPerCounter = 4;
// The smallest share of a team whose workers get a table of counters when narrow keys are counted:
// the others wait while those count (9 tables of 15 workers, 5M keys: the sort 5.9 -> 5.7 ms by
// median; 5 of 15 were not tried against the digits).
inline constexpr int kMinCountingShare = 2;
// Most values that the count per value holds before it gives way to the radix sort: a table of
// twice as many slots (12 KiB of values and two sets of counts) stays in L1.
inline constexpr std::size_t kMaxFewValues = 512;
// A bucket whose sample of kRepeatSampleKeys keys holds at least kMinSampleRepeats keys equal to
// one before them is counted per value when it holds at most kMaxBucketValues values, and goes to
// its digits otherwise: a bucket of 16 values equally common shows about 18 repeats, of 32 about
// 12, of uniform keys none. A small table, so that a bucket of many values gives up after a few
// keys: Zipf keys' buckets repeat their common values in the sample, and hold hundreds (with 3
// repeats of 9 keys, 10M keys on 15 cores by median: 16,384 values spread over 32 bits 3.72 ->
// 3.32 ms, Zipf 3.40 -> 3.47; with two repeats Zipf took 3.57, with a table of 512 values 5.32).
// With a top digit of 1024 values (see PlanDigits), 9 keys showed too few repeats of those keys'
// buckets of 16 values: on two CPUs they took 17.01 -> 18.78 ms, which 32 keys and 16 repeats
// brought to 16.65 (Zipf 18.13 -> 18.64); 12 repeats took Zipf 3.18 -> 3.26 ms on 15 CPUs.
inline constexpr std::size_t kRepeatSampleKeys = 32;
inline constexpr std::size_t kMinSampleRepeats = 16;
// A sample of the keys (kSampleLines lines of 16 keys) of which at least kMinSampledRepeats keys
// equal another one, and no value holds more than 1 / kMaxSampledValueShare, sends the sort to count
// its keys per value, more than kMaxFewValues, in a table per worker of at most kMaxRepeatedValues
// values (four slots a value: 192 KiB, in L2), when the tables fit the sort's scratch keys. Keys
// of 4096 values uniform over them show about 115 repeats, of 8192 about 60, of 2^32 none. A value
// that common comes with a tail of rare ones, too many to count: Zipf keys over 1M values show one
// in 14 of their sample on their commonest value, and without the share's bound tried the count
// in vain (10M keys on 15 cores, by median: 3.32 ms before the count, 3.49 with it, 3.37 so).
inline constexpr std::size_t kMinSampledRepeats = 64;
inline constexpr std::size_t kMaxSampledValueShare = 32;
inline constexpr std::uint32_t kMaxRepeatedValues = 4096;
inline constexpr std::uint32_t kRepeatedValueSlots = 4;
inline constexpr std::uint32_t kMaxBucketValues = 64;
// Slots of a bucket's table per value it may hold: with two, more of a bucket's values find their
// slot taken and their keys take the table's slower path (16,384 values spread over 32 bits, 10M
// keys, by median: on 15 CPUs 2.55 -> 2.45 ms with four, 2.44 with eight, 2.47 with sixteen; on two
// CPUs 14.24 -> 12.82 with four).
inline constexpr std::uint32_t kBucketValueSlots = 4;
// A bucket of the top digit too large for one worker whose sample repeats values as above is
// counted per value by the team, in a table per worker as above, when their values together are
// at most kMaxSplitBucketValues: keys nine in ten below 256 among uniform ones put about 5,100
// values in their first bucket at 100M keys.
inline constexpr std::uint32_t kMaxSplitBucketValues = 16384;

// The scan's tile: 256 KiB stays in the L2 of the thread that sums it, beside the output it scans
// into.
inline constexpr std::size_t kScanTileElements = 1 << 16;

}  // namespace emu::tuning
