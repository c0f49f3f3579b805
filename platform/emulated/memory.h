// Device memory of the emulation device: one arena of host address space that the device owns.
// Every allocation is known, so the runtime refuses a pointer it did not hand out instead of
// touching it. Like a real GPU's memory, the first part of the arena is ready before any kernel
// runs: it is pre-faulted in the background when the device is set up.
#pragma once

#include <cstddef>

namespace emu {

// Bytes that cudaMalloc can hand out in all: the device's totalGlobalMem.
constexpr std::size_t kDeviceMemoryBytes = std::size_t{4} << 30;

// Bytes pre-faulted at device set-up: the device arrays and sort scratch of the largest program
// (10,000,000 elements: four 40 MB arrays at most at once), with headroom.
constexpr std::size_t kWarmDeviceMemoryBytes = std::size_t{192} << 20;

// Starts pre-faulting the warm part of device memory in the background, once per process.
void PrepareDeviceMemory();

}  // namespace emu
