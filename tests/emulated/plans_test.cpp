// The emulation device's plans: radix sort and scan results against the standard library, and
// the plan layer's validation.
#include "cudpp.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "emulated/device.h"
#include "emulated/host.h"
#include "emulated/primitives_tuning.h"
#include "emulated/radix_sort.h"
#include "emulated/runtime.h"
#include "emulated/scan.h"
#include "fault_injection.h"
#include "test_support.h"

namespace {

using Keys = std::vector<std::uint32_t>;

constexpr CUDPPConfiguration kSortConfig{CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY};
constexpr CUDPPConfiguration kScanConfig{CUDPP_SCAN, CUDPP_ADD, CUDPP_INT,
                                         CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE};
// Large enough that the sort and scan split the work among many threads, and a prime, so no
// thread's share or scan tile divides it.
constexpr std::size_t kLargeCount = 1'000'003;

// Device memory for `count` 32-bit elements, released at the end of the scope.
class DeviceArray {
public:
    explicit DeviceArray(std::size_t count) : bytes_(count * sizeof(std::uint32_t)) {
        EXPECT_EQ(cudaMalloc(&data_, bytes_), cudaSuccess);
    }
    ~DeviceArray() { cudaFree(data_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    std::uint32_t* get() const { return static_cast<std::uint32_t*>(data_); }

private:
    std::size_t bytes_;
    void* data_ = nullptr;
};

void Upload(std::uint32_t* d_dst, const Keys& src) {
    ASSERT_EQ(cudaMemcpy(d_dst, src.data(), src.size() * sizeof(src[0]), cudaMemcpyHostToDevice), cudaSuccess);
}

Keys Download(const std::uint32_t* d_src, std::size_t count) {
    Keys out(count);
    EXPECT_EQ(cudaMemcpy(out.data(), d_src, count * sizeof(out[0]), cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

Keys RandomKeys(std::size_t count, std::uint32_t mask, std::uint32_t fixedBits = 0) {
    std::mt19937 random(static_cast<std::uint32_t>(count));
    Keys keys(count);
    for (auto& key : keys) key = (random() & mask) | fixedBits;
    return keys;
}

class PlanTest : public test::FaultFreeTest {
protected:

    // A plan of `config` for `count` elements; fails the test if it cannot be made.
    static CUDPPHandle MakePlan(CUDPPConfiguration config, std::size_t count) {
        CUDPPHandle plan = 0;
        EXPECT_EQ(cudppPlan(&plan, config, count, 1, 0), CUDPP_SUCCESS);
        return plan;
    }
};

struct SortCase {
    std::string name;
    Keys keys;
    int keyBits = 32;
    std::size_t offset = 0;  // elements between the allocation's start and the keys
};

std::vector<SortCase> SortCases() {
    Keys ascending(500'000);
    std::iota(ascending.begin(), ascending.end(), 0u);
    Keys descending(ascending.rbegin(), ascending.rend());
    std::vector<SortCase> cases = {
        {"full-range keys, many with the top bit set", RandomKeys(kLargeCount, UINT32_MAX)},
        {"benchmark-like 17-bit values", RandomKeys(777'777, 0x1FFFF, 1)},
        {"all equal", Keys(300'001, 0xDEADBEEFu)},
        {"one element", Keys{0x80000000u}},
        {"two elements descending", Keys{0xFFFFFFFFu, 0u}},
        {"small count, one thread", RandomKeys(1'001, UINT32_MAX)},
        {"already sorted", ascending},
        {"descending", descending},
        {"differ in the middle digit only", RandomKeys(400'009, 0x7FFu << 11, 0xA5000007u)},
        {"differ in the top digit only", RandomKeys(400'009, 0x3FFu << 22, 0x12345u)},
        {"keys not aligned to a cache line", RandomKeys(300'007, UINT32_MAX), 32, 3},
        {"on the lowest 12 bits only, stably", RandomKeys(300'007, UINT32_MAX), 12},
    };
    return cases;
}

// The expected result: stable order on the lowest keyBits bits as unsigned values.
Keys Expected(Keys keys, int keyBits) {
    const std::uint32_t mask = keyBits == 32 ? UINT32_MAX : (1u << keyBits) - 1;
    std::stable_sort(keys.begin(), keys.end(), [mask](std::uint32_t a, std::uint32_t b) { return (a & mask) < (b & mask); });
    return keys;
}

// One plan sized for the largest case sorts every case, so most sorts take fewer keys than the
// plan was made for.
TEST_F(PlanTest, SortMatchesStableSortOnUnsignedKeys) {
    const CUDPPHandle plan = MakePlan(kSortConfig, kLargeCount);
    for (const SortCase& c : SortCases()) {
        SCOPED_TRACE(c.name);
        DeviceArray d_keys(c.offset + c.keys.size());
        std::uint32_t* keys = d_keys.get() + c.offset;
        Upload(keys, c.keys);
        ASSERT_EQ(cudppSort(plan, keys, nullptr, c.keyBits, c.keys.size()), CUDPP_SUCCESS);
        EXPECT_EQ(Download(keys, c.keys.size()), Expected(c.keys, c.keyBits));
    }
    EXPECT_EQ(cudppDestroyPlan(plan), CUDPP_SUCCESS);
}

// Scratch memory of `bytes` bytes, 64-byte aligned as the sort needs.
struct AlignedScratch {
    explicit AlignedScratch(std::size_t bytes) : data(::operator new(bytes, std::align_val_t{64})) {}
    ~AlignedScratch() { ::operator delete(data, std::align_val_t{64}); }
    AlignedScratch(const AlignedScratch&) = delete;
    AlignedScratch& operator=(const AlignedScratch&) = delete;

    void* data;
};

// Worker counts the sort and scan lay their tiles out for: one (a single tile, every digit
// counted at once), two, an odd count, and more workers than this machine may have (tiles
// depend on the count given, the threads on the machine).
constexpr int kWorkerCounts[] = {1, 2, 7, 16};
using emu::tuning::kMinSortTileKeys;
using emu::tuning::kScanTileElements;

// Around the sort's smallest tile and the scan's tile.
constexpr std::size_t kTileEdges[] = {kMinSortTileKeys - 1, kMinSortTileKeys + 1, 2 * kMinSortTileKeys + 7,
                                      kScanTileElements - 1, kScanTileElements + 1};

// The most keys of a bucket that the sort orders within a thread's caches, and the keys of the
// thread's buffer, on this machine's L2 or the one a test assumes (emu::testing::AssumeCoreCacheBytes).
std::size_t MaxCachedBucketKeys() {
    return emu::tuning::MaxCachedBucketKeys(emu::CoreCacheBytes());
}
std::size_t SortBufferKeys() {
    return emu::tuning::SortBufferKeys(emu::CoreCacheBytes());
}

// Keys of two 9-bit digits: too wide a span to be counted per value, so that they are sorted top
// digit first, each bucket on its own; 512 keys a bucket on average, as many as its lower digit
// has counters.
constexpr int kBucketDigitBits = 9;
static_assert(2 * kBucketDigitBits > emu::tuning::kMaxCountedSpanBits);
constexpr std::uint32_t kTopValues = 1u << kBucketDigitBits;
constexpr std::size_t kBucketedKeys = std::size_t{kTopValues} * kTopValues + 3;

// kBucketedKeys keys of two kBucketDigitBits-bit digits, of which exactly `keys` (at most half)
// have the top digit `value`, spread over the array's first 2 * keys keys.
Keys KeysWithBucket(std::uint32_t value, std::size_t keys) {
    constexpr int digitBits = kBucketDigitBits;
    constexpr std::size_t n = kBucketedKeys;
    const std::uint32_t digitMask = (1u << digitBits) - 1;
    const std::uint32_t topDigit = digitMask << digitBits;
    const std::uint32_t top = value << digitBits;
    const std::uint32_t other = (top + (1u << digitBits)) & topDigit;  // the next value of the top digit
    Keys all = RandomKeys(n, topDigit | digitMask);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const bool inBucket = i % 2 == 0 && i / 2 < keys;
        const std::uint32_t low = all[i] & ~topDigit;
        all[i] = inBucket ? low | top : ((all[i] & topDigit) == top ? low | other : all[i]);
    }
    return all;
}

// KeysWithBucket(0, MaxCachedBucketKeys() + 1) where values common within their top digit's bucket
// are sorted around: three of every four keys of bucket 0 one value and half of the rest one larger
// value (nested), and two of every three keys of bucket 5 its smallest value and of the last bucket
// its largest (one side empty, the other sorted by comparisons).
Keys CommonValuesInBuckets() {
    Keys keys = KeysWithBucket(0, MaxCachedBucketKeys() + 1);
    std::vector<std::size_t> seen(kTopValues);
    for (auto& key : keys) {
        const std::uint32_t top = key >> kBucketDigitBits;
        const std::size_t j = seen[top]++;
        if (top == 0 && j % 4 != 0) key = 0x015;
        if (top == 0 && j % 8 == 0) key = 0x020;
        if (top == 5 && j % 3 != 0) key = 5u << kBucketDigitBits;
        if (top == kTopValues - 1 && j % 3 != 0) key = kTopValues * kTopValues - 1;
    }
    return keys;
}

// n keys of 23 bits (three digits, sorted top digit first), each bucket of the top digit's 8 bits
// holding 8 values; or, with `common`, 2 keys in 5 on one value of their bucket and the others on
// any of its 2^15.
Keys FewValuesInBuckets(std::size_t n, bool common) {
    Keys keys = RandomKeys(n, 0x7FFFFF);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t low = keys[j] & 0x7FFF;
        const std::uint32_t value = common ? (j % 5 < 2 ? 0x1234 : low) : (low % 8) * 0xFFF;
        keys[j] = (keys[j] & ~0x7FFFu) | value;
    }
    return keys;
}

// n keys of 23 bits (three digits, sorted top digit first) of which every other one is in bucket 0
// of the top digit, too large for a thread's buffer, so that it is split on its middle digit; each
// of its parts holds 4 values of the lowest digit, enough keys to be counted per value.
Keys BucketOfPartsOfFewValues(std::size_t n) {
    Keys keys = RandomKeys(n, 0x7FFFFF);
    for (std::size_t j = 0; j < n; j += 2) keys[j] = (keys[j] & 0x7F80u) | (keys[j] & 0x3u) * 0x2A;
    for (std::size_t j = 1; j < n; j += 2) keys[j] |= keys[j] < (1u << 15) ? 1u << 15 : 0;
    return keys;
}

// n keys of 23 bits (three digits, sorted top digit first) whose bits are each set with probability
// 1/8: a third of them in the first bucket of the top digit, which a team splits on its next digit
// together.
Keys SparseBits(std::size_t n) {
    std::mt19937 random(static_cast<std::uint32_t>(n));
    Keys keys(n);
    for (auto& key : keys) key = random() & random() & random() & 0x7FFFFFu;
    return keys;
}

// n keys of 23 bits (three digits, sorted top digit first) nine in ten of which are below 128,
// the lowest digit's values: one bucket of the top digit and one part of it hold them, so that
// the team splits the bucket and then that part.
Keys MostlyLowestDigit(std::size_t n) {
    Keys keys = RandomKeys(n, 0x7FFFFF);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 != 0) keys[i] &= 0x7F;
    }
    return keys;
}

// n keys of 23 bits (three digits, sorted top digit first), nine in ten of them in the middle
// bucket of the top digit (from 2^22 to 2^22 + 2^15), which no worker of a team takes alone: 8
// in 10 on 300 values, and 1 in 10 on one of `tailValues` values of the (i * parts / n)-th of
// `parts` ranges.
Keys RepeatedValuesInBucket(std::size_t n, std::uint32_t tailValues, std::size_t parts = 1) {
    constexpr std::uint32_t kBucket = 1u << 22;
    Keys keys = RandomKeys(n, 0x7FFFFF);
    for (std::size_t i = 0; i < n; ++i) {
        const auto part = static_cast<std::uint32_t>(i * parts / n);
        if (i % 10 == 1) keys[i] = kBucket | (part * tailValues + keys[i] % tailValues) * 7 % (1u << 15);
        if (i % 10 > 1) keys[i] = kBucket | keys[i] % 300 * 107;
    }
    return keys;
}

// n keys in ascending runs of `run` keys each, every run spread over 32 bits.
Keys SortedInRuns(std::size_t n, std::size_t run) {
    Keys keys = RandomKeys(n, UINT32_MAX);
    for (std::size_t begin = 0; begin < n; begin += run) {
        std::sort(keys.begin() + begin, keys.begin() + std::min(n, begin + run));
    }
    return keys;
}

// KeysWithBucket(0, MaxCachedBucketKeys() + 1) with one value at just the places of bucket 0 that
// the sort samples for a common value, so that the sample misleads it.
Keys MisleadingSampleInBucket() {
    const std::size_t bucketKeys = MaxCachedBucketKeys() + 1;
    constexpr std::size_t kSample = emu::tuning::kMajoritySampleKeys;
    Keys keys = KeysWithBucket(0, bucketKeys);
    for (std::size_t s = 0; s < kSample; ++s) keys[2 * ((2 * s + 1) * bucketKeys / (2 * kSample))] = 0x015;
    return keys;
}

// KeysWithBucket(0, MaxCachedBucketKeys() + 1) whose bucket 0 holds, in order, ascending keys
// from 1 to 63, but for keys out of place at the positions j within it for which `outOfPlace(j)`
// gives a key; the sort samples the bucket's order at pairs of neighbouring positions spread over it.
template <typename OutOfPlace>
Keys BucketInOrderBut(OutOfPlace outOfPlace) {
    const std::size_t bucketKeys = MaxCachedBucketKeys() + 1;
    Keys keys = KeysWithBucket(0, bucketKeys);
    for (std::size_t j = 0; j < bucketKeys; ++j) {
        const std::optional<std::uint32_t> key = outOfPlace(j);
        keys[2 * j] = key ? *key : static_cast<std::uint32_t>(1 + j * 63 / bucketKeys);
    }
    return keys;
}

// n keys ascending from 0 in steps of 3, rotated left by `shift`: in order but for one fall.
Keys RotatedAscending(std::size_t n, std::size_t shift) {
    Keys keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint32_t>(3 * i);
    std::rotate(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shift), keys.end());
    return keys;
}

// RotatedAscending(n, 0) but for the keys at the positions j for which `outOfPlace(j)` gives one.
template <typename OutOfPlace>
Keys AscendingBut(std::size_t n, OutOfPlace outOfPlace) {
    Keys keys = RotatedAscending(n, 0);
    for (std::size_t j = 0; j < n; ++j) keys[j] = outOfPlace(j).value_or(keys[j]);
    return keys;
}

// RotatedAscending(n, 0) after `swaps` exchanges of two keys at random places.
Keys SwappedAscending(std::size_t n, std::size_t swaps) {
    Keys keys = RotatedAscending(n, 0);
    std::mt19937 random(7);
    for (std::size_t s = 0; s < swaps; ++s) std::swap(keys[random() % n], keys[random() % n]);
    return keys;
}

// Whether the sort's sample of neighbouring pairs, which tells whether n keys look in order, reads
// position j.
bool InOrderSample(std::size_t j, std::size_t n) {
    constexpr std::size_t kPairs = emu::tuning::kOrderSamplePairs;
    for (std::size_t s = 0; s < kPairs; ++s) {
        if (j == s * n / kPairs || j == s * n / kPairs + 1) return true;
    }
    return false;
}

// A position among n keys that the sort's sample of lines does not read: far into the fifth part.
std::size_t UnsampledIndex(std::size_t n) {
    return 5 * n / emu::tuning::kSampleLines + 500;
}

// n keys, each one of `count` random values spread over all 32 bits.
Keys FewValues(std::size_t n, std::size_t count) {
    const Keys values = RandomKeys(count, UINT32_MAX);
    Keys keys = RandomKeys(n, UINT32_MAX);
    for (auto& key : keys) key = values[key % count];
    return keys;
}

// FewValues(n, 8) with `extra` more values (beyond those of RandomKeys) put among the keys
// from key `from` on where the sort's sample of lines does not read them.
Keys FewValuesBeyondTheSample(std::size_t n, std::size_t from, std::size_t extra) {
    Keys keys = FewValues(n, 8);
    const std::size_t part = n / emu::tuning::kSampleLines;
    for (std::size_t i = from, added = 0; added < extra; ++i) {
        if (i % part >= 2 * emu::tuning::kSampleLines) keys[i] = 0xF0000000u + static_cast<std::uint32_t>(added++);
    }
    return keys;
}

// n keys equal to `key` but for `other` at `index`.
Keys EqualButOne(std::size_t n, std::uint32_t key, std::size_t index, std::uint32_t other) {
    Keys keys(n, key);
    keys[index] = other;
    return keys;
}

std::vector<SortCase> TileSortCases() {
    std::vector<SortCase> cases;
    for (const std::size_t n : kTileEdges) {
        cases.push_back({"keys that vary in every digit, n = " + std::to_string(n), RandomKeys(n, UINT32_MAX)});
    }
    Keys negatives = RandomKeys(50'001, 0xFF);
    for (std::size_t i = 0; i < negatives.size(); i += 2) negatives[i] = static_cast<std::uint32_t>(-static_cast<int>(negatives[i]));
    cases.push_back({"negative and positive ints as unsigned keys", negatives});
    cases.push_back({"all equal", Keys(70'001, 7)});
    cases.push_back({"differ in the top bit only", RandomKeys(70'001, 0x80000000u, 0x1234u)});
    // Full keys of a narrow span are counted per value; these keys, below 2^31, are sorted on 31 bits
    // so that their digits are: a narrow span, and the first digit's counts taken beside the OR and
    // AND, folded from the lowest bits when the digit lies within them, counted apart when it
    // straddles their top.
    cases.push_back({"a narrow span away from bit 0", RandomKeys(70'001, 0x1FFu << 13, 0x40000001u), 31});
    cases.push_back({"benchmark-like 17-bit values", RandomKeys(70'001, 0x1FFFF, 1)});
    cases.push_back({"a span within the lowest 11 bits, away from bit 0", RandomKeys(70'001, 0xFFu << 3, 0x10000u), 31});
    cases.push_back({"a span across bit 11", RandomKeys(70'001, 0x3Fu << 8, 0x7u), 31});
    // Counted per value: beside constant bits, on 16 workers (so many keys that each gets a share);
    // a span whose inner bits never vary; the widest span counted, at the fewest keys per counter
    // that one worker counts, and one key fewer (its digits).
    using emu::tuning::kMaxCountedSpanBits;
    using emu::tuning::kMinKeysPerCounter;
    cases.push_back({"a narrow span counted per value", RandomKeys(16 * (1 << 16) + 1, 0xFFFu << 5, 0xA5000000u)});
    cases.push_back({"a counted span whose inner bits never vary", RandomKeys(140'001, 1u << 3 | 1u << 14, 0x80003FF0u)});
    // 15 bits on 16 workers: tables for half of them, which count after the first pass.
    cases.push_back({"a narrow span counted by half of the workers", RandomKeys(16 * (1 << 16) + 1, 0x7FFFu << 3, 0x40000000u)});
    constexpr std::size_t kFewestCounted = kMinKeysPerCounter << kMaxCountedSpanBits;
    const std::uint32_t widestCounted = (1u << kMaxCountedSpanBits) - 1;
    cases.push_back({"the widest span counted, at the fewest keys", RandomKeys(kFewestCounted, widestCounted)});
    cases.push_back({"the widest span counted, one key fewer", RandomKeys(kFewestCounted - 1, widestCounted)});
    // Keys scattered in pairs, where neighbours often share a value.
    cases.push_back({"four values", RandomKeys(70'001, 0x3u << 5, 0x100u)});
    cases.push_back({"on the lowest 12 bits only, stably", RandomKeys(70'001, UINT32_MAX), 12});
    // Digits of more values scattered in pairs where most keys of a tile share one: three in four
    // keys share their lowest 21 bits, two digits, and differ in the others.
    Keys sharedLowBits = RandomKeys(1'000'003, UINT32_MAX);
    for (std::size_t i = 0; i < sharedLowBits.size(); ++i) {
        if (i % 4 != 0) sharedLowBits[i] = (sharedLowBits[i] & 0xFFE00000u) | 0x12345u;
    }
    cases.push_back({"most keys sharing two digits of 11 bits, stably", sharedLowBits, 31});
    // Sorted top digit first when the buckets of the top digit hold more keys than the lower digits
    // have counters (one worker: with three digits), each bucket within a thread's caches, and
    // one too large for them first split on its next digit; with one and with two lower digits.
    cases.push_back({"three digits, two of them within the buckets", RandomKeys(100'003, 0x7FFFFF)});
    Keys missedTop = RandomKeys(100'003, 0x7FFFFF);
    missedTop[UnsampledIndex(missedTop.size())] |= 1u << 23;
    cases.push_back({"three digits, the highest varying bit missed by the sample", missedTop});
    // A top digit of 2048 values gives way to the narrower digit where the keys are sorted top
    // digit first all the same: 31 bits (9 on top) and 21 bits (10 on top), at the fewest keys
    // for that (512 buckets of 4096 keys, or 1024 of 2048).
    constexpr std::size_t kNarrowTopKeys = std::size_t{1} << 21;
    cases.push_back({"31 bits, the narrower digit on top", RandomKeys(kNarrowTopKeys, 0x7FFFFFFF)});
    cases.push_back({"21 bits, the narrower digit on top", RandomKeys(kNarrowTopKeys + 5, 0x1FFFFF)});
    // Keys that vary on bits with gaps between them are sorted on digits of two runs of bits where
    // that takes fewer passes: four letters a key (20 varying bits in a span of 29), lowest digit
    // first and, with enough keys, top digit first; one key's bit in a gap where the sample does
    // not read it, so that the digits the sample suggested are not the keys'; and a digit whose
    // three runs it holds in two, the narrower gap within the lower run (20 bits in 32).
    constexpr std::uint32_t kLetterBits = 0x1F1F1F1F;  // the bits on which 'a' to 'z' differ, a byte each
    constexpr std::uint32_t kLetterSharedBits = 0x60606060;
    cases.push_back({"four letters, lowest digit first", RandomKeys(70'001, kLetterBits, kLetterSharedBits)});
    cases.push_back({"four letters, top digit first", RandomKeys(kNarrowTopKeys, kLetterBits, kLetterSharedBits)});
    Keys gapMissed = RandomKeys(kNarrowTopKeys, kLetterBits, kLetterSharedBits);
    gapMissed[UnsampledIndex(gapMissed.size())] &= ~(1u << 29);  // one of the bits that the letters share
    cases.push_back({"four letters, a bit in a gap missed by the sample", gapMissed});
    cases.push_back({"a digit of three runs held in two", RandomKeys(100'003, 0xFFC700EFu)});
    cases.push_back({"the largest bucket of the top digit as large as fits", KeysWithBucket(0, MaxCachedBucketKeys())});
    // A bucket too large for the caches whose parts on the lower digit would be too small for a
    // radix sort is sorted through the thread's buffer, up to the buffer's size; a larger one is
    // split on that digit first.
    cases.push_back({"the largest bucket of the top digit one key too large: through the buffer",
                     KeysWithBucket(0, MaxCachedBucketKeys() + 1)});
    cases.push_back({"the last bucket of the top digit one key too large", KeysWithBucket(kTopValues - 1, MaxCachedBucketKeys() + 1)});
    cases.push_back({"the same bucket as large as the buffer", KeysWithBucket(0, SortBufferKeys())});
    cases.push_back({"the same bucket one key larger than the buffer: split", KeysWithBucket(0, SortBufferKeys() + 1)});
    // Buckets of equal keys, too large for the caches or not; a bucket too large whose keys share
    // its next digit; one value for half of the keys, beside parts of a few keys, sorted by
    // comparisons.
    cases.push_back({"8 values spread over 32 bits", FewValues(10 * MaxCachedBucketKeys(), 8)});
    cases.push_back({"200 values spread over 32 bits", FewValues(4 * MaxCachedBucketKeys(), 200)});
    Keys sharedMiddle = RandomKeys(4 * MaxCachedBucketKeys(), UINT32_MAX);
    for (std::size_t i = 0; i < sharedMiddle.size(); i += 2) sharedMiddle[i] = 0xABC00000u | (sharedMiddle[i] & 0x3FF);
    cases.push_back({"a bucket too large for the caches whose keys share the middle digit", sharedMiddle});
    Keys heavy = RandomKeys(4 * MaxCachedBucketKeys(), UINT32_MAX);
    for (std::size_t i = 0; i < heavy.size(); i += 2) heavy[i] = 0x12345678u;
    cases.push_back({"one value for half of the keys", heavy});
    cases.push_back({"values common within buckets, sorted around", CommonValuesInBuckets()});
    // Buckets of a few values each, counted per value; buckets whose sample repeats a common value
    // among too many others to count, which go to their digits.
    cases.push_back({"8 values in each bucket, counted", FewValuesInBuckets(200'003, false)});
    cases.push_back({"a common value among many in each bucket", FewValuesInBuckets(200'003, true)});
    cases.push_back({"a bucket split on its next digit into parts of few values, counted",
                     BucketOfPartsOfFewValues(2 * SortBufferKeys() + 2 * 100'003)});
    // A bucket of the top digit too large for one worker of a team is split by the team, and a part
    // of it still too large split again.
    cases.push_back({"a third of the keys in one bucket of the top digit", SparseBits(400'009)});
    cases.push_back({"nine in ten keys in one part of one bucket", MostlyLowestDigit(400'009)});
    // Such a bucket whose sample repeats values is counted per value by the team instead: values
    // that the tables hold; more than a worker's table holds; more than the merged table holds, each
    // part of the keys holding values of its own. The last two are split after all.
    using emu::tuning::kMaxSplitBucketValues;
    constexpr std::size_t kRepeatedInBucket = 2'000'003;
    cases.push_back({"a bucket too large for one worker, counted per value", RepeatedValuesInBucket(kRepeatedInBucket, 300)});
    cases.push_back({"a bucket too large for one worker, too many values for a worker",
                     RepeatedValuesInBucket(kRepeatedInBucket, 100'000)});
    cases.push_back({"a bucket too large for one worker, too many values only across the workers",
                     RepeatedValuesInBucket(kRepeatedInBucket, kMaxSplitBucketValues / 32 + 1, 32)});
    // A bucket that looks in order is sorted by putting the keys out of place aside and merging
    // them back: keys out of place before its keys in order (taken back), among them and after
    // them; an eighth of its keys out of place, the most that this takes; and one more, where the
    // bucket goes to its digits after all.
    using Key = std::optional<std::uint32_t>;
    const std::size_t bucketKeys = MaxCachedBucketKeys() + 1;
    cases.push_back({"a bucket in order but for keys before, among and after them", BucketInOrderBut([=](std::size_t j) {
                         if (j < 40 || j >= bucketKeys - 40) return Key(static_cast<std::uint32_t>(j * 7919 % 64));
                         return j % 1000 == 500 ? Key(j % 2000 == 500 ? 0 : 63) : std::nullopt;
                     })});
    const auto eighthOutOfPlace = [](std::size_t j) { return j % 8 == 3 ? Key(0) : std::nullopt; };
    cases.push_back({"a bucket in order but for an eighth of its keys", BucketInOrderBut(eighthOutOfPlace)});
    cases.push_back({"a bucket in order but for one key more than an eighth", BucketInOrderBut([&](std::size_t j) {
                         return j == 5 ? Key(0) : eighthOutOfPlace(j);
                     })});
    cases.push_back({"a value common only where the sort samples a bucket", MisleadingSampleInBucket()});
    // Keys that look in order are sorted the same way by a single worker, all at once, the keys out
    // of place sorted apart by the sort itself: 1% of them swapped; an eighth of them out of place,
    // none in the pairs the sort samples for its order, the first far too large and the others
    // below every key kept; one more, where the keys go to their digits after all. Enough keys that
    // the sort of those put aside finds its scratch behind them (the sort's fixed scratch and an
    // eighth of the keys twice within the keys' own).
    const std::size_t kInOrderKeys = 2 * emu::RadixSortScratchBytes(0, 1) / sizeof(std::uint32_t) + 3;
    const auto unsampledEighth = [](std::size_t j) {
        if (j == 0) return Key(UINT32_MAX);
        return j % 8 == 4 && j != 4 ? Key(0) : std::nullopt;
    };
    cases.push_back({"in order but for 1% of the keys swapped", SwappedAscending(kInOrderKeys, kInOrderKeys / 200)});
    cases.push_back({"ascending runs longer than the sampled lines", SortedInRuns(kInOrderKeys, 4096)});
    cases.push_back({"in order but for an eighth of the keys", AscendingBut(kInOrderKeys, unsampledEighth)});
    cases.push_back({"in order but for one key more than an eighth", AscendingBut(kInOrderKeys, [&](std::size_t j) {
                         return j == 5 ? Key(0) : unsampledEighth(j);
                     })});
    cases.push_back({"in order where sampled but for a quarter of the keys, spread over 32 bits",
                     AscendingBut(kInOrderKeys, [&](std::size_t j) {
                         if (j == 0) return Key(UINT32_MAX);
                         if (j % 4 != 2 || InOrderSample(j, kInOrderKeys)) return Key();
                         return Key(static_cast<std::uint32_t>(j * 2654435761u));
                     })});
    // Keys in order, or in reverse order, but for one step at a boundary of four tiles.
    const std::size_t fourTiles = 4 * kMinSortTileKeys;
    cases.push_back({"ascending", RotatedAscending(fourTiles, 0)});
    cases.push_back({"ascending but for one fall between two tiles", RotatedAscending(fourTiles, kMinSortTileKeys)});
    Keys descending = RotatedAscending(fourTiles, 0);
    std::reverse(descending.begin(), descending.end());
    cases.push_back({"descending", descending});
    Keys oneRise = RotatedAscending(fourTiles, kMinSortTileKeys);
    std::reverse(oneRise.begin(), oneRise.end());
    cases.push_back({"descending but for one rise between two tiles", oneRise});
    // Descending on the key bits but not on the others: a reversal would break the stable order.
    Keys lowDescending = RandomKeys(fourTiles, 0xFFFFF000u);
    for (std::size_t i = 0; i < lowDescending.size(); ++i) lowDescending[i] |= 0xFFF - static_cast<std::uint32_t>(i / 64);
    cases.push_back({"descending on the lowest 12 bits only, stably", lowDescending, 12});
    // The first pass counts a window of bits (several tiles) or the digits (a single tile) guessed
    // from a sample of lines of keys: keys that vary where the sample does not make the guess
    // wrong, at the top and at the bottom.
    Keys higher = RandomKeys(70'001, 0xFFF);
    higher[UnsampledIndex(higher.size())] |= 1u << 14;
    cases.push_back({"the highest varying bit missed by the sample", higher, 31});
    // Full keys whose sample looks narrow are counted per value in the first pass; a varying bit the
    // sample misses widens the span: counted again (one worker) or sorted on its digits (more).
    Keys widened = RandomKeys(140'001, 0xFFF);
    widened[UnsampledIndex(widened.size())] |= 1u << 14;
    cases.push_back({"a narrow span widened by a bit the sample misses", widened});
    Keys lower = RandomKeys(70'001, 0x7Fu << 4);
    lower[UnsampledIndex(lower.size())] |= 1u << 2;
    cases.push_back({"the lowest varying bit missed by the sample", lower, 31});
    // Keys whose sample shows few values are counted per value: a value the sample misses, more
    // values than the count holds within a tile, or only across the tiles, and keys of few values
    // on fewer than 32 bits, whose stable order a count per value would not keep.
    using emu::tuning::kMaxFewValues;
    const std::size_t fewTiles = 4 * kMinSortTileKeys;
    cases.push_back({"few values, one missed by the sample at the end",
                     FewValuesBeyondTheSample(fewTiles, fewTiles - 1, 1)});
    cases.push_back({"few values, too many past the sample in one tile",
                     FewValuesBeyondTheSample(fewTiles, kMinSortTileKeys / 2, kMaxFewValues)});
    Keys acrossTiles = FewValuesBeyondTheSample(fewTiles, 0, kMaxFewValues / 2 + 1);
    const Keys lastTile = FewValuesBeyondTheSample(fewTiles, 3 * kMinSortTileKeys, kMaxFewValues / 2 + 1);
    for (std::size_t i = 3 * kMinSortTileKeys; i < fewTiles; ++i) acrossTiles[i] = lastTile[i] ^ 0x08000000u;
    cases.push_back({"few values, too many only across the tiles", acrossTiles});
    Keys lowFew(fewTiles);  // five values, in the opposite order on their lowest 12 bits
    for (std::size_t i = 0; i < lowFew.size(); ++i) {
        const auto value = static_cast<std::uint32_t>(i * 7919 % 5);
        lowFew[i] = (5 - value) << 20 | value;
    }
    cases.push_back({"few values on the lowest 12 bits only, stably", lowFew, 12});
    // Keys whose sample repeats values, more than few, are counted per value by a team in a table per
    // worker: values that every table holds; more than a worker's table holds; more than the merged
    // table holds, each part of the keys holding values of its own.
    using emu::tuning::kMaxRepeatedValues;
    constexpr std::size_t kRepeatedKeys = 2'000'003;
    cases.push_back({"values repeated in the sample, counted per worker", FewValues(kRepeatedKeys, 1000)});
    cases.push_back({"values repeated in the sample, too many for a worker",
                     FewValues(kRepeatedKeys, 3 * kMaxRepeatedValues / 2)});
    Keys partsOwnValues = RandomKeys(kRepeatedKeys, UINT32_MAX);
    constexpr std::size_t kParts = 16;
    constexpr std::size_t kPartValues = 3 * kMaxRepeatedValues / 2 / kParts;  // a half more in all than a table holds
    for (std::size_t i = 0; i < kRepeatedKeys; ++i) {
        const std::size_t part = i * kParts / kRepeatedKeys;
        const std::uint32_t value = static_cast<std::uint32_t>(part * kPartValues + partsOwnValues[i] % kPartValues);
        partsOwnValues[i] = value * 0x9E3779B1u;
    }
    cases.push_back({"values repeated in the sample, too many only across the workers", partsOwnValues});
    // Keys that look equal to the sample are scanned 16 at a time for their order: one different
    // key where a step of 16 begins, within one, and in the keys after the last whole step.
    for (const std::size_t index : {std::size_t{17}, UnsampledIndex(70'001), std::size_t{70'000}}) {
        cases.push_back({"equal but for one smaller key at " + std::to_string(index), EqualButOne(70'001, 9, index, 8)});
    }
    return cases;
}

// Sorts the keys of `c` laid out for `workers` and compares them with a stable sort.
void ExpectSortsStably(const SortCase& c, int workers) {
    AlignedScratch scratch(emu::RadixSortScratchBytes(c.keys.size(), workers));
    Keys keys = c.keys;
    emu::RadixSortKeys(keys.data(), keys.size(), c.keyBits, scratch.data, workers);
    EXPECT_EQ(keys, Expected(c.keys, c.keyBits));
}

// ExpectSortsStably for every case laid out for each of `workerCounts`.
void ExpectEveryCaseSortsStably(std::span<const int> workerCounts) {
    for (const int workers : workerCounts) {
        for (const SortCase& c : TileSortCases()) {
            SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
            ExpectSortsStably(c, workers);
        }
    }
}

TEST(RadixSortTiles, MatchesStableSortForEveryWorkerCount) {
    ExpectEveryCaseSortsStably(kWorkerCounts);
}

// A sort laid out for several workers that gets one thread (a machine with one CPU, or a caller's
// own parallel region) still sorts every kind of keys: its tiles' counts of the first pass then
// hold only while their keys stay where they were.
TEST(RadixSortTiles, MatchesStableSortOnOneThreadOfSeveralWorkers) {
    constexpr int kWorkers = 16;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    for (const SortCase& c : TileSortCases()) {
        SCOPED_TRACE(c.name);
        ExpectSortsStably(c, kWorkers);
    }
    omp_set_num_threads(threads);
}

// A core's L2 of 512 KiB assumed for the life of the object, whose buffers are smaller than this
// machine's, so that their edges come at fewer keys.
struct AssumedSmallerL2 {
    AssumedSmallerL2() { emu::testing::AssumeCoreCacheBytes(std::size_t{512} << 10); }
    ~AssumedSmallerL2() { emu::testing::AssumeCoreCacheBytes(0); }
};

// On a core with a 512 KiB L2 a thread's buffer holds half as many keys, and the runs of an 11-bit
// digit's values are 2 lines long rather than 4.
TEST(RadixSortTiles, MatchesStableSortWithTheBuffersOfASmallerL2) {
    const AssumedSmallerL2 assumed;
    constexpr int kSmallerL2WorkerCounts[] = {1, 3};
    ExpectEveryCaseSortsStably(kSmallerL2WorkerCounts);
}

// Keys of 24 bits, so many that three digits of 8 bits would leave buckets of the top digit larger
// than a thread's buffer: a wider top digit goes first instead (10 bits here, whose buckets fit),
// the 14 bits below it on two digits. On the smaller L2's buffers, so that the keys are fewer; on
// a team, with its tiles.
TEST(RadixSortTiles, TwentyFourBitKeysTakeAWideTopDigit) {
    const AssumedSmallerL2 assumed;
    constexpr std::uint32_t kNarrowTopValues = 1u << 8;  // of three equal digits over 24 bits
    const SortCase wide{"24 bits, a wide top digit", RandomKeys(kNarrowTopValues * (SortBufferKeys() + 1), 0xFFFFFF)};
    ExpectSortsStably(wide, 3);
}

// Keys that all look equal to the sample but one, at a place the sample skips: the first pass then
// reads them without counters, a vector of keys at a time, and must see the one key's rise and
// fall in every lane of its vectors and in the keys after its last full step.
TEST(RadixSortTiles, FindsTheOneKeyOutOfOrderAmongEqualKeysAnywhere) {
    constexpr std::size_t n = 100'003;  // no whole number of vector steps
    constexpr std::uint32_t kValue = 0x80000000u;
    // Past the sampled line at the start of the first of the sample's chunks (n / kSampleLines
    // keys each), three steps of the widest vectors; and the last keys, past the last chunk's line.
    std::vector<std::size_t> places;
    for (std::size_t p = 100; p < 100 + 96; ++p) places.push_back(p);
    for (std::size_t p = n - 40; p < n; ++p) places.push_back(p);
    for (const int workers : kWorkerCounts) {
        AlignedScratch scratch(emu::RadixSortScratchBytes(n, workers));
        for (const std::size_t place : places) {
            for (const std::uint32_t odd : {kValue - 1, kValue + 1}) {
                Keys keys(n, kValue);
                keys[place] = odd;
                const Keys expected = Expected(keys, 32);
                emu::RadixSortKeys(keys.data(), keys.size(), 32, scratch.data, workers);
                ASSERT_EQ(keys, expected) << "key " << std::hex << odd << std::dec << " at " << place << ", "
                                          << workers << " workers";
            }
        }
    }
}

// Scans n random elements on `workers` threads, in place or not, into an output `shift` elements
// past an aligned start, and compares with the standard library. In place, a tile scanned twice
// comes out wrong.
void ExpectScanMatches(std::size_t n, int workers, bool inPlace = false, std::size_t shift = 0) {
    SCOPED_TRACE(std::to_string(n) + " elements, " + std::to_string(workers) + " workers");
    const Keys input = RandomKeys(n, UINT32_MAX);
    AlignedScratch scratch(emu::InclusiveScanScratchBytes(workers));
    std::vector<std::int32_t> buffer(shift);
    buffer.insert(buffer.end(), input.begin(), input.end());
    const std::vector<std::int32_t> copy = buffer;
    std::int32_t* out = buffer.data() + shift;
    const std::int32_t* in = inPlace ? out : copy.data() + shift;
    emu::InclusiveScan(out, in, n, scratch.data, workers);
    Keys expected(n);
    std::inclusive_scan(input.begin(), input.end(), expected.begin());
    EXPECT_EQ(Keys(out, out + n), expected);
}

// Beside kTileEdges: where two workers go from one round of a tile each to two rounds.
constexpr std::size_t kScanRoundEdges[] = {2 * kScanTileElements, 2 * kScanTileElements + 1};

TEST(ScanTiles, MatchesInclusiveScanForEveryWorkerCount) {
    for (const int workers : kWorkerCounts) {
        for (const std::size_t n : kTileEdges) ExpectScanMatches(n, workers);
        for (const std::size_t n : kScanRoundEdges) ExpectScanMatches(n, workers);
    }
}

// Far more workers than cores: most wait for a core at any moment, so the running ones take the
// tiles of those that are late, in every round; in place, so that a tile taken twice shows.
TEST(ScanTiles, MatchesInclusiveScanWhenWorkersOutnumberCores) {
    constexpr int kManyWorkers = 40;
    constexpr std::size_t kRounds = 3;
    const int previous = omp_get_max_threads();
    omp_set_num_threads(kManyWorkers);
    ExpectScanMatches(kManyWorkers * kScanTileElements * (kRounds - 1) + 5, kManyWorkers, /*inPlace=*/true);
    omp_set_num_threads(previous);
}

// An output larger than the last-level cache is stored around the caches, in aligned groups of
// four after a head of single elements: every shift of the output from an aligned start.
TEST(ScanTiles, MatchesInclusiveScanPastTheLastLevelCache) {
    if (emu::LastLevelCacheBytes() > test::kMostExceededCacheBytes) GTEST_SKIP() << "a cache too large to exceed here";
    const std::size_t n = emu::LastLevelCacheBytes() / sizeof(std::int32_t) + 5;
    for (const std::size_t shift : {0, 1, 3}) {
        ExpectScanMatches(n, 1, /*inPlace=*/shift == 1, shift);
        ExpectScanMatches(n, 7, /*inPlace=*/shift == 3, shift);
    }
}

struct ScanCase {
    std::string name;
    Keys input;
    bool inPlace = false;
};

TEST_F(PlanTest, ScanMatchesInclusiveScanWithWrapping) {
    const std::vector<ScanCase> cases = {
        {"all zeros", Keys(kLargeCount, 0)},
        {"all ones", Keys(kLargeCount, 1)},
        {"one element", Keys{0xFFFFFFF9u}},  // -7
        {"full-range values that overflow", RandomKeys(kLargeCount, UINT32_MAX)},
        {"in place, fewer than the plan's count", RandomKeys(654'321, UINT32_MAX), true},
    };
    const CUDPPHandle plan = MakePlan(kScanConfig, kLargeCount);
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.input.size();
        DeviceArray d_in(n);
        DeviceArray d_out(n);
        std::uint32_t* out = c.inPlace ? d_in.get() : d_out.get();
        Upload(d_in.get(), c.input);
        ASSERT_EQ(cudppScan(plan, out, d_in.get(), n), CUDPP_SUCCESS);
        Keys expected(n);
        std::inclusive_scan(c.input.begin(), c.input.end(), expected.begin());
        EXPECT_EQ(Download(out, n), expected);
    }
    EXPECT_EQ(cudppDestroyPlan(plan), CUDPP_SUCCESS);
}

TEST_F(PlanTest, UnsupportedPlansFailAndLeaveTheHandle) {
    struct BadPlan {
        std::string name;
        CUDPPConfiguration config;
        std::size_t count = 100, rows = 1, pitch = 0;
    };
    const std::vector<BadPlan> cases = {
        {"unknown algorithm", {static_cast<CUDPPAlgorithm>(1), CUDPP_ADD, CUDPP_INT, kScanConfig.options}},
        {"sort of signed keys", {CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_KEYS_ONLY}},
        {"sort with scan options", {CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, kScanConfig.options}},
        {"scan of unsigned values", {CUDPP_SCAN, CUDPP_ADD, CUDPP_UINT, kScanConfig.options}},
        {"scan with another operator", {CUDPP_SCAN, static_cast<CUDPPOperator>(1), CUDPP_INT, kScanConfig.options}},
        {"exclusive scan", {CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_FORWARD | CUDPP_OPTION_EXCLUSIVE}},
        {"backward scan", {CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_BACKWARD | CUDPP_OPTION_INCLUSIVE}},
        {"no elements", kSortConfig, 0},
        {"two rows", kScanConfig, 100, 2},
        {"a row pitch", kSortConfig, 100, 1, 128},
    };
    for (const BadPlan& c : cases) {
        SCOPED_TRACE(c.name);
        CUDPPHandle plan = 77;
        EXPECT_NE(cudppPlan(&plan, c.config, c.count, c.rows, c.pitch), CUDPP_SUCCESS);
        EXPECT_EQ(plan, 77u);
    }
}

TEST_F(PlanTest, FailedScratchAllocationFailsThePlan) {
    fault::Inject(fault::Site::Malloc, 1, cudaErrorMemoryAllocation);
    CUDPPHandle plan = 77;
    EXPECT_NE(cudppPlan(&plan, kSortConfig, 100, 1, 0), CUDPP_SUCCESS);
    EXPECT_EQ(plan, 77u);
}

TEST_F(PlanTest, DestroyedAndUnknownHandlesFail) {
    const CUDPPHandle plan = MakePlan(kSortConfig, 16);
    DeviceArray d_keys(16);
    ASSERT_EQ(cudppDestroyPlan(plan), CUDPP_SUCCESS);
    EXPECT_NE(cudppDestroyPlan(plan), CUDPP_SUCCESS);
    EXPECT_NE(cudppSort(plan, d_keys.get(), nullptr, 32, 16), CUDPP_SUCCESS);
    EXPECT_NE(cudppDestroyPlan(0), CUDPP_SUCCESS);
    EXPECT_NE(cudppScan(plan + 1000, d_keys.get(), d_keys.get(), 16), CUDPP_SUCCESS);
}

TEST_F(PlanTest, BadOperationArgumentsFailAndLeaveTheData) {
    constexpr std::size_t kCount = 64;
    const CUDPPHandle sort = MakePlan(kSortConfig, kCount);
    const CUDPPHandle scan = MakePlan(kScanConfig, kCount);
    DeviceArray d_small(kCount / 2);
    DeviceArray d_data(kCount);
    const Keys input = RandomKeys(kCount, UINT32_MAX);
    Upload(d_data.get(), input);
    Keys host(kCount);
    std::uint32_t* d = d_data.get();

    const std::vector<std::pair<std::string, std::function<CUDPPResult()>>> cases = {
        {"sort of host keys", [&] { return cudppSort(sort, host.data(), nullptr, 32, kCount); }},
        {"sort past the end of the allocation", [&] { return cudppSort(sort, d_small.get(), nullptr, 32, kCount); }},
        {"sort of more keys than planned", [&] { return cudppSort(sort, d, nullptr, 32, kCount + 1); }},
        {"sort with values", [&] { return cudppSort(sort, d, d_small.get(), 32, kCount); }},
        {"sort on no key bits", [&] { return cudppSort(sort, d, nullptr, 0, kCount); }},
        {"sort on 33 key bits", [&] { return cudppSort(sort, d, nullptr, 33, kCount); }},
        {"sort with a scan plan", [&] { return cudppSort(scan, d, nullptr, 32, kCount); }},
        {"scan into host memory", [&] { return cudppScan(scan, host.data(), d, kCount); }},
        {"scan of host memory", [&] { return cudppScan(scan, d, host.data(), kCount); }},
        {"scan of more elements than planned", [&] { return cudppScan(scan, d, d, kCount + 1); }},
        {"scan with a sort plan", [&] { return cudppScan(sort, d, d, kCount); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_NE(call(), CUDPP_SUCCESS);
    }
    EXPECT_EQ(Download(d, kCount), input);
    EXPECT_EQ(cudppDestroyPlan(sort), CUDPP_SUCCESS);
    EXPECT_EQ(cudppDestroyPlan(scan), CUDPP_SUCCESS);
}

}  // namespace
