// Radix sort of 32-bit unsigned keys on the emulation device's workers: top digit first into
// buckets that each worker then sorts within its caches, lowest digit first when the keys do not
// split into such buckets; keys already in order, in reverse order or equal take one pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Largest key count a sort supports: bucket counters and write positions are 32-bit.
constexpr std::size_t kMaxRadixSortKeys = UINT32_MAX / 2;

// Bytes of scratch memory that RadixSortKeys needs for up to n keys on up to `workers` threads.
std::size_t RadixSortScratchBytes(std::size_t n, int workers);

// Sorts keys[0, n) ascending on their lowest keyBits (1..32) bits, stably (equal keys of 32 bits
// are the same), on up to `workers` threads. `scratch` is 64-byte aligned, does not overlap keys
// and holds RadixSortScratchBytes(capacity, workers) bytes for some capacity >= n.
void RadixSortKeys(std::uint32_t* keys, std::size_t n, int keyBits, void* scratch, int workers);

}  // namespace emu
