// Internals of the emulation device shared by its source files; not part of the runtime API.
#pragma once

#include <cstddef>

#include "runtime.h"

namespace emu {

// Records `error` as the device's last error (for cudaGetLastError) and returns it.
cudaError_t Fail(cudaError_t error);

// Properties of the current device.
const cudaDeviceProp& CurrentDevice();

// Number of OpenMP workers that run the device's blocks: the device's multiprocessors.
int WorkerCount();

// True when [p, p + bytes) lies inside one live allocation of the device (bytes may be 0).
bool IsDeviceRange(const void* p, std::size_t bytes);

}  // namespace emu
