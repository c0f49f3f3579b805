// The cuda flavour's glue between the program and the installed CUDA runtime: the classic launch
// sequence, which left the runtime in CUDA 12, as a shim over cudaLaunchKernel (launch.cpp); the
// last error as the program sees it, the shim's before the runtime's; and the device allocation
// that first makes sure the build has code for the device (device.cu).
//
// These live in this namespace so that they can never collide with a toolkit's own declarations
// of the same classic names; runtime.h maps the program's names onto them, for the program's
// source only. Every state here (the pending launch, the shim's error, the device check) belongs
// to the calling host thread, as the runtime's last error does.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

namespace cuda_glue {

// Starts a pending launch of `gridDim` blocks of `blockDim` threads with `sharedMem` bytes of
// dynamic shared memory on `stream`, replacing any launch configured but not yet launched.
cudaError_t ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0, cudaStream_t stream = 0);

// Copies the `size` bytes at `arg` to `offset` of the pending launch's argument block. Arguments
// come in declaration order at increasing offsets, each past the previous one. Fails, and fails
// the pending launch, without a pending launch, for a null `arg`, a size of 0, an offset before
// the end of the previous argument or a block longer than a kernel accepts.
cudaError_t SetupArgument(const void* arg, size_t size, size_t offset);

// Launches the kernel whose host stub is `func` with the pending configuration and arguments,
// and ends the pending launch either way. Fails without a pending launch, or after one of its
// arguments was refused, without launching. Errors of the launch itself are the runtime's.
cudaError_t Launch(const void* func);

// The calling thread's last error: the shim's own, not yet reported, before the runtime's. Clears
// both, as one call of the runtime's clears its own; the runtime's error, read by the library
// code that calls the runtime directly, never holds the shim's.
cudaError_t GetLastError();

// cudaMalloc on the current device, which first makes sure, once per device and thread, that the
// build holds code that the device can run. For a device without such code the result is
// cudaErrorNoKernelImageForDevice and nothing is allocated; every other outcome is the runtime's.
cudaError_t Malloc(void** devPtr, size_t size);

// The runtime's text for `error`; for the refusal of Malloc, that text followed by the refused
// device's compute capability and the compute capabilities that the build holds code for.
const char* GetErrorString(cudaError_t error);

}  // namespace cuda_glue
