// Device memory of the emulation device: one arena of host address space that the device owns.
// Every allocation is known, so the runtime refuses a pointer it did not hand out instead of
// touching it. Like a real GPU's memory, the first part of the arena, where a pass's blocks go,
// is ready before its kernels run: set-up faults it in, or a thread on a spare CPU does as much as
// the host's arrays show the pass will need (docs/emulation-device.md).
#pragma once

#include <cstddef>

namespace emu {

// The most address space the device reserves: its totalGlobalMem when no limit is in the way.
constexpr std::size_t kMaxDeviceMemoryBytes = std::size_t{4} << 30;

// Bytes that cudaMalloc can hand out in all, the device's totalGlobalMem: what the process's
// address-space limits allowed the device to reserve; 0 when not even a small arena fitted.
std::size_t DeviceMemoryBytes();

// Prepares device memory, once per process: with one usable CPU faults in its first part before
// it returns, with more starts the thread that does so on a spare CPU; pages that neither
// reaches are faulted in by their first use.
void PrepareDeviceMemory();

}  // namespace emu
