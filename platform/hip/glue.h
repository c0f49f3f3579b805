// The hip flavour's glue between the program and the installed HIP runtime: the classic launch
// sequence as a shim over hipLaunchKernel (launch.cpp, classic_launch.h); the last error as the
// program sees it, the shim's before the runtime's; and the device allocation that first makes
// sure there is a device and that the build holds code for it (device.cpp).
//
// These live in this namespace so that they can never collide with the runtime's own
// declarations; runtime.h maps the program's names onto them, for the program's source only.
// Every state here (the pending launch, the shim's error, the device check) belongs to the
// calling host thread, as the runtime's last error does.
#pragma once

#include <hip/hip_runtime.h>

#include <cstddef>

namespace hip_glue {

// Starts a pending launch of `gridDim` blocks of `blockDim` threads with `sharedMem` bytes of
// dynamic shared memory on `stream`, replacing any launch configured but not yet launched.
hipError_t ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0, hipStream_t stream = 0);

// Copies the `size` bytes at `arg` to `offset` of the pending launch's argument block. Arguments
// come in declaration order at increasing offsets, each past the previous one. Fails, and fails
// the pending launch, without a pending launch, for a null `arg`, a size of 0, an offset before
// the end of the previous argument or a block longer than a kernel accepts.
hipError_t SetupArgument(const void* arg, size_t size, size_t offset);

// Launches the kernel whose host stub is `func` with the pending configuration and arguments,
// and ends the pending launch either way. Fails without a pending launch, or after one of its
// arguments was refused, without launching. Errors of the launch itself are the runtime's.
hipError_t Launch(const void* func);

// The calling thread's last error: the shim's own, not yet reported, before the runtime's. Clears
// both; the runtime's error, read by the library code that calls the runtime directly, never
// holds the shim's.
hipError_t GetLastError();

// hipMalloc on the current device, which first makes sure, once per device and thread, that
// there is a device and that the build holds code for its processor. Without devices the result
// is the device count's error (hipErrorNoDevice); for a processor the build has no code for it is
// hipErrorNoBinaryForGpu; in both cases nothing is allocated. Every other outcome is hipMalloc's.
hipError_t Malloc(void** devPtr, size_t size);

// The runtime's text for `error`; for the refusal of Malloc, that text followed by the refused
// device's processor and the processors that the build holds code for.
const char* GetErrorString(hipError_t error);

}  // namespace hip_glue
