// Keys that are in order but for a few: the ascending ones kept in place, the others put aside,
// and the two merged again once those are sorted. Internal to the device's sort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace emu {

// Keeps an ascending sequence of the keys in[0, keys), packed at its start, and puts the others at
// `aside`, at most `maxAside`; returns how many it put aside. A key below the last one kept is put
// aside, unless the key after it is below that one too and at most tuning::kMaxTakenBack kept keys
// are above it: then those are put aside instead and it is kept (keys out of place that came
// before the keys in order). When more than `maxAside` keys are out of order it stops and returns
// nothing: in[0, keys) then holds its keys in another order, and no others.
std::optional<std::size_t> KeepInOrder(std::uint32_t* in, std::size_t keys, std::uint32_t* aside, std::size_t maxAside);

// Merges the ascending keys[0, kept) and aside[0, count) into keys[0, kept + count), from the top
// down, so that no kept key is overwritten before it is read.
void MergeDown(std::uint32_t* keys, std::size_t kept, const std::uint32_t* aside, std::size_t count);

}  // namespace emu
