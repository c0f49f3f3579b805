#include "split_around_value.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <bit>

#include "key_reads.h"

namespace emu {
namespace {

// Puts the keys from[0, count) smaller than `value` at low[0, smaller) and the larger ones at
// highEnd[-larger, 0), each part in any order, and adds them to `split`.
void SplitAroundValueOneByOne(const std::uint32_t* from, std::size_t count, std::uint32_t value, std::uint32_t* low,
                              std::uint32_t* highEnd, Split& split) {
    std::uint32_t* const high = highEnd - 1;  // the larger keys go down from here
    std::size_t smaller = split.smaller;
    std::size_t larger = split.larger;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kLineKeys == 0) PrefetchAhead(from, i, count - 1);
        // Both stores always, without a branch: until the last key, neither lands on a key kept.
        const std::uint32_t key = from[i];
        low[smaller] = key;
        *(high - larger) = key;
        smaller += key < value;
        larger += key > value;
    }
    split = {smaller, larger};
}

#if defined(__x86_64__)
// SplitAroundValueOneByOne sixteen keys a step in AVX-512: each part's keys of a step packed
// together and stored under a mask within the step's own share of the destination, the larger
// ones moved up to the top lanes (10M Zipf keys on one core: the sort 36.98 -> 35.33 ms by
// median). Packing straight into memory is slow on some processors; packing into a register is not.
[[gnu::target("avx512f")]] void SplitAroundValueInVectors(const std::uint32_t* from, std::size_t count,
                                                          std::uint32_t value, std::uint32_t* low,
                                                          std::uint32_t* highEnd, Split& split) {
    constexpr std::size_t kLanes = 16;
    const __m512i values = _mm512_set1_epi32(static_cast<int>(value));
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const __m512i keys = _mm512_loadu_si512(from + i);
        const __mmask16 below = _mm512_cmplt_epu32_mask(keys, values);
        const __mmask16 above = _mm512_cmpgt_epu32_mask(keys, values);
        const int belowCount = std::popcount(static_cast<unsigned>(below));
        const int aboveCount = std::popcount(static_cast<unsigned>(above));
        const auto lowLanes = static_cast<__mmask16>((1u << belowCount) - 1);
        const auto highLanes = static_cast<__mmask16>(~((1u << (kLanes - aboveCount)) - 1));
        _mm512_mask_storeu_epi32(low + split.smaller, lowLanes, _mm512_maskz_compress_epi32(below, keys));
        _mm512_mask_storeu_epi32(highEnd - split.larger - kLanes, highLanes,
                                 _mm512_maskz_expand_epi32(highLanes, _mm512_maskz_compress_epi32(above, keys)));
        split.smaller += static_cast<std::size_t>(belowCount);
        split.larger += static_cast<std::size_t>(aboveCount);
    }
    SplitAroundValueOneByOne(from + i, count - i, value, low, highEnd, split);
}
#endif

}  // namespace

Split SplitAroundValue(const std::uint32_t* from, std::size_t count, std::uint32_t value, std::uint32_t* low,
                       std::uint32_t* highEnd) {
    Split split;
#if defined(__x86_64__)
    if (HasAvx512()) {
        SplitAroundValueInVectors(from, count, value, low, highEnd, split);
        return split;
    }
#endif
    SplitAroundValueOneByOne(from, count, value, low, highEnd, split);
    return split;
}

}  // namespace emu
