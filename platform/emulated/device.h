// Internals of the emulation device shared by its source files; not part of the runtime API.
#pragma once

#include <cstddef>

#include "runtime.h"

namespace emu {

// Records `error` as the device's last error (for cudaGetLastError) and returns it.
cudaError_t Fail(cudaError_t error);

// Properties of the current device.
const cudaDeviceProp& CurrentDevice();

// Number of OpenMP workers that run the device's blocks: the device's multiprocessors. As the
// OpenMP runtime sizes its teams: OMP_NUM_THREADS, else the CPUs of the affinity mask.
int WorkerCount();

// The CPUs the process may run on (its affinity mask), which the device's own threads are sized by.
int UsableCpuCount();

// Bytes of the processor's largest cache, shared by its cores: what an array must exceed before
// no reader after its writer can find it there.
std::size_t LastLevelCacheBytes();

// Sets the device up on its first call in the process: checks that its workers can start and
// starts preparing device memory. Returns the set-up's error, the same on every later call.
cudaError_t SetUpDevice();

// True when [p, p + bytes) lies inside one live allocation of the device (bytes may be 0).
bool IsDeviceRange(const void* p, std::size_t bytes);

}  // namespace emu
