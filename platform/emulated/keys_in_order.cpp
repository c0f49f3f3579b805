#include "keys_in_order.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "key_reads.h"
#include "primitives_tuning.h"

namespace emu {
namespace {

constexpr std::size_t kMaxTakenBack = tuning::kMaxTakenBack;

#if defined(__x86_64__)
// Keeps in[i, end) from in[i] on, sixteen keys a step in AVX-512, while each key is at least the one
// before it, the first at least `last`: stores them at `to` (at most in + i), moves `last` on and
// returns how many it kept. Reason: a key at a time, each kept key's branch and store took most of
// a sort of keys in order but for a few (10M keys of which 1% changed places, one core).
[[gnu::target("avx512f")]] std::size_t KeepAscendingInVectors(const std::uint32_t* in, std::size_t i, std::size_t end,
                                                              std::uint32_t* to, std::uint32_t& last) {
    constexpr std::size_t kLanes = 16;
    const std::size_t start = i;
    __m512i lastKeys = _mm512_set1_epi32(static_cast<int>(last));
    for (; i + kLanes <= end; i += kLanes) {
        PrefetchAhead(in, i, end - 1);
        const __m512i keys = _mm512_loadu_si512(in + i);
        const __m512i before = _mm512_maskz_alignr_epi32(0xFFFF, keys, lastKeys, kLanes - 1);  // last, keys[0, 15)
        const auto rising = static_cast<unsigned>(_mm512_cmpge_epu32_mask(keys, before));
        if (rising != 0xFFFFu) {
            const int kept = std::countr_one(rising);
            _mm512_mask_storeu_epi32(to + (i - start), static_cast<__mmask16>((1u << kept) - 1), keys);
            if (kept > 0) last = in[i + static_cast<std::size_t>(kept) - 1];
            return i - start + static_cast<std::size_t>(kept);
        }
        _mm512_storeu_si512(to + (i - start), keys);
        last = in[i + kLanes - 1];
        lastKeys = _mm512_set1_epi32(static_cast<int>(last));
    }
    return i - start;
}
#endif

// KeepAscendingInVectors where the processor has AVX-512, else none kept.
std::size_t KeepAscending(const std::uint32_t* in, std::size_t i, std::size_t end, std::uint32_t* to, std::uint32_t& last) {
#if defined(__x86_64__)
    if (HasAvx512()) return KeepAscendingInVectors(in, i, end, to, last);
#endif
    return 0;
}


// How many of the ascending keys[0, kept) are above `key`: a search that widens down from the top,
// then halves.
std::size_t KeysAboveBySearch(const std::uint32_t* keys, std::size_t kept, std::uint32_t key) {
    std::size_t width = 1;  // keys[kept - width, kept) are above `key`, when width <= kept
    while (width <= kept && keys[kept - width] > key) width *= 2;
    const std::size_t low = width / 2;  // keys[kept - low, kept) are above it
    const std::size_t searched = std::min(width, kept);
    return kept - static_cast<std::size_t>(std::upper_bound(keys + kept - searched, keys + kept - low, key) - keys);
}

#if defined(__x86_64__)
// KeysAboveBySearch sixteen keys a step down from the top in AVX-512: the keys above `key` in a
// step are its top lanes, and a step of fewer ends the count. Reason: the widening search's reads
// jump ahead of the lines the merge has reached, each one waiting on memory, where a scan down
// reads them in order, and the move after it finds them in the caches (1%-swapped keys on one
// core, by median: 10M 13.4 -> 10.7 ms, 100M 158 -> 133).
[[gnu::target("avx512f")]] std::size_t KeysAboveInVectors(const std::uint32_t* keys, std::size_t kept, std::uint32_t key) {
    constexpr std::size_t kLanes = 16;
    const __m512i keyLanes = _mm512_set1_epi32(static_cast<int>(key));
    std::size_t above = 0;
    for (; above + kLanes <= kept; above += kLanes) {
        const __m512i step = _mm512_loadu_si512(keys + kept - above - kLanes);
        const auto higher = static_cast<unsigned>(_mm512_cmpgt_epu32_mask(step, keyLanes));
        if (higher != 0xFFFFu) return above + static_cast<std::size_t>(std::popcount(higher));
    }
    return above + KeysAboveBySearch(keys, kept - above, key);
}
#endif

// How many of the ascending keys[0, kept) are above `key`, in AVX-512 where the processor has it.
std::size_t KeysAbove(const std::uint32_t* keys, std::size_t kept, std::uint32_t key) {
#if defined(__x86_64__)
    if (HasAvx512()) return KeysAboveInVectors(keys, kept, key);
#endif
    return KeysAboveBySearch(keys, kept, key);
}

}  // namespace

std::optional<std::size_t> KeepInOrder(std::uint32_t* in, std::size_t keys, std::uint32_t* aside, std::size_t maxAside) {
    std::size_t kept = 0;  // kept <= i: no key still to be read is overwritten
    std::size_t putAside = 0;
    // in[kept - 1] once a key is kept, in a register: a read of the store just made waits for it;
    // 0 before, which every key is at least
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < keys; ++i) {
        const std::size_t run = KeepAscending(in, i, keys, in + kept, last);
        kept += run;
        i += run;
        if (i == keys) break;
        if (i % kLineKeys == 0) PrefetchAhead(in, i, keys - 1);
        const std::uint32_t key = in[i];
        if (key >= last) {
            in[kept++] = last = key;
            continue;
        }
        const std::uint32_t next = i + 1 < keys ? in[i + 1] : UINT32_MAX;
        const bool fewAbove = kept <= kMaxTakenBack || in[kept - 1 - kMaxTakenBack] <= key;
        const bool takeBack = next < last && fewAbove;
        // the keys put aside now: the kept ones above the key, or the key
        const std::size_t moved = takeBack ? kept - (std::upper_bound(in, in + kept, key) - in) : 1;
        if (putAside + moved > maxAside) {
            // the keys not kept, read or not, fill the keys again behind the kept ones
            std::copy_n(aside, putAside, in + kept);
            in[kept + putAside] = key;
            return std::nullopt;
        }
        if (takeBack) {
            putAside = std::copy_n(in + kept - moved, moved, aside + putAside) - aside;
            kept -= moved;
            in[kept++] = last = key;
        } else {
            aside[putAside++] = key;
        }
    }
    return putAside;
}

// For each key put aside, largest first, the kept keys above it (KeysAbove) move up together.
// Reason: a key at a time, the merge
// waited on its branch at every key, and where the keys put aside are few, the kept keys between
// them are many.
void MergeDown(std::uint32_t* keys, std::size_t kept, const std::uint32_t* aside, std::size_t count) {
    for (; count > 0; --count) {
        const std::uint32_t key = aside[count - 1];
        const std::size_t above = KeysAbove(keys, kept, key);
        std::memmove(keys + kept - above + count, keys + kept - above, above * sizeof(std::uint32_t));
        kept -= above;
        keys[kept + count - 1] = key;
    }
}

}  // namespace emu
