// Test-only view of the kernels registered on the emulation device.
#pragma once

namespace emu::testing {

// The device entry name of the kernel bound to host key `hostFun`, or nullptr when none is.
const char* RegisteredKernelName(const void* hostFun);

}  // namespace emu::testing
