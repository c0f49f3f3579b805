// What the benchmarks share: the programs' own generated input, and the counters that make a
// result read as throughput.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "unique.h"

// The input that a program of `count` elements generates.
inline std::vector<int> ProgramInput(int count) {
    std::vector<int> input(count);
    SeedRandom(RANDOM_SEED);
    GenerateInput(input.data(), count);
    return input;
}

// Declares that each iteration consumed `count` 4-byte elements.
inline void CountElements(benchmark::State& state, std::int64_t count) {
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * static_cast<std::int64_t>(sizeof(int)));
}
