// The keys of a bucket put on either side of a value that many of them share: the smaller ones
// at the start of the bucket's place in the other array, the larger ones at its end. Internal to
// the device's sort.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// How many keys SplitAroundValue put below the value, and how many above it.
struct Split {
    std::size_t smaller = 0;
    std::size_t larger = 0;
};

// Puts the keys from[0, count) smaller than `value` at low[0, smaller) and the larger ones at
// highEnd[-larger, 0), each part in any order, and returns how many each holds; in AVX-512 where
// the processor has it.
Split SplitAroundValue(const std::uint32_t* from, std::size_t count, std::uint32_t value, std::uint32_t* low,
                       std::uint32_t* highEnd);

}  // namespace emu
