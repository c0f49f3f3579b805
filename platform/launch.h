// A kernel launch through the runtime's classic sequence, for the program, its tests and its
// benchmarks alike: configure, hand over each argument at its offset (launch_layout.h), launch.
// Both backends serve the sequence: the emulation device itself, the cuda flavour through its
// shim (cuda/glue.h), whose names the program's translation units see in its place.
#pragma once

#include <cstddef>
#include <type_traits>

#include "gpu_runtime.h"
#include "launch_layout.h"

namespace launch {

// Launches `kernel` over `grid` blocks of `block` threads with `args`. Returns the first failing
// call's error, else the launch's result; the runtime records a failure for cudaGetLastError too,
// so a caller may check either. A refused argument abandons the launch.
template <typename... Params>
cudaError_t LaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, std::type_identity_t<Params>... args) {
    if (const cudaError_t e = cudaConfigureCall(grid, block, 0, 0); e != cudaSuccess) return e;
    constexpr auto offsets = ArgumentOffsets<Params...>();
    std::size_t index = 0;
    cudaError_t e = cudaSuccess;
    const bool handedOver = (... && ((e = cudaSetupArgument(&args, sizeof(args), offsets[index++])) == cudaSuccess));
    return handedOver ? cudaLaunch(reinterpret_cast<const void*>(kernel)) : e;
}

}  // namespace launch
