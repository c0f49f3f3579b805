// Internals of the emulation device shared by its source files; not part of the runtime API.
#pragma once

#include <cstddef>

#include "host.h"  // what the device knows of the host, which its files share
#include "runtime.h"

namespace emu {

// Records `error` as the device's last error (for cudaGetLastError) and returns it.
cudaError_t Fail(cudaError_t error);

// Properties of the current device.
const cudaDeviceProp& CurrentDevice();

// Number of OpenMP workers that run the device's blocks: the device's multiprocessors. The team
// that the OpenMP runtime gives the host thread's parallel regions: OMP_NUM_THREADS, else the
// CPUs of the affinity mask, within OMP_THREAD_LIMIT (at most INT_MAX).
int WorkerCount();

// Sets the device up on its first call in the process: checks that its workers can start and
// prepares device memory (memory.h). Returns the set-up's error, the same on every later call.
cudaError_t SetUpDevice();

// True when [p, p + bytes) lies inside one live allocation of the device (bytes may be 0).
bool IsDeviceRange(const void* p, std::size_t bytes);

}  // namespace emu
