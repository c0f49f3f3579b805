// Device memory of the emulation device: one arena of host address space that the device owns.
// Every allocation is known, so the runtime refuses a pointer it did not hand out instead of
// touching it. Like a real GPU's memory, the first part of the arena, where a pass's blocks go,
// is ready before its kernels run: spare cores fault it in the background from device set-up on.
#pragma once

#include <cstddef>

namespace emu {

// The most address space the device reserves: its totalGlobalMem when no limit is in the way.
constexpr std::size_t kMaxDeviceMemoryBytes = std::size_t{4} << 30;

// Bytes that cudaMalloc can hand out in all, the device's totalGlobalMem: what the process's
// address-space limits allowed the device to reserve; 0 when not even a small arena fitted.
std::size_t DeviceMemoryBytes();

// Starts pre-faulting device memory on the spare cores, once per process; with no spare core,
// or when no thread can be started, pages are faulted in by their first use instead.
void PrepareDeviceMemory();

}  // namespace emu
