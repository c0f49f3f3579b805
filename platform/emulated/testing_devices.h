// Test-only control of the emulation runtime's device table, so that tests can present chosen
// device sets to the device choice. The programs never call it.
#pragma once

#include <vector>

#include "runtime.h"

namespace emu::testing {

// Replaces the device table by `devices` (possibly none) and makes device 0 current.
void SetDevices(const std::vector<cudaDeviceProp>& devices);

// Restores the one emulation device.
void RestoreDefaultDevices();

// The index that the last successful cudaSetDevice made current.
int CurrentDeviceIndex();

}  // namespace emu::testing
