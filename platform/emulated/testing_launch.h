// Test-only helpers for kernel registration and launches on the emulation device.
#pragma once

#include <cstddef>
#include <type_traits>

#include "../launch_layout.h"
#include "runtime.h"

namespace emu::testing {

// The device entry name of the kernel bound to host key `hostFun`, or nullptr when none is.
const char* RegisteredKernelName(const void* hostFun);

// Launches `kernel` over `grid` blocks of `block` threads through the runtime's own sequence:
// configure, each argument at its offset, launch. Returns the first call's failure, else cudaSuccess.
template <typename... Params>
cudaError_t LaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::type_identity_t<Params>... args) {
    if (cudaError_t e = cudaConfigureCall(grid, block, 0, 0)) return e;
    constexpr auto offsets = launch::ArgumentOffsets<Params...>();
    std::size_t index = 0;
    cudaError_t e = cudaSuccess;
    const bool handedOver = (... && ((e = cudaSetupArgument(&args, sizeof(args), offsets[index++])) == cudaSuccess));
    return handedOver ? cudaLaunch(reinterpret_cast<const void*>(kernel)) : e;
}

}  // namespace emu::testing
