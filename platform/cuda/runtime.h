// The GPU runtime of the cuda flavour: the installed CUDA runtime, plus the pieces of the
// program's runtime interface that the installed runtime no longer provides.
//
// The classic launch sequence (cudaConfigureCall, then cudaSetupArgument per argument, then
// cudaLaunch) left the CUDA runtime in CUDA 12; the three functions below are this project's own
// shim over cudaLaunchKernel (launch.cpp), with the classic contracts. Each returns cudaSuccess or
// an error; an error that the shim detects itself is reported by the next cudaGetLastError,
// before any error the runtime has recorded, so that a caller checking the launch through the
// last error sees it. Errors of the launch itself are the runtime's, recorded by the runtime.
// The shim keeps one pending launch, for the host thread that launches.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>

// Starts a pending launch of `gridDim` blocks of `blockDim` threads with `sharedMem` bytes of
// dynamic shared memory on `stream`, replacing any launch configured but not yet launched.
cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0, cudaStream_t stream = 0);

// Copies the `size` bytes at `arg` to `offset` of the pending launch's argument block. Arguments
// come in declaration order at increasing offsets, each past the previous one. Fails, and fails
// the pending launch, without a pending launch, for a null `arg`, a size of 0, an offset before
// the end of the previous argument or a block longer than a kernel accepts.
cudaError_t cudaSetupArgument(const void* arg, size_t size, size_t offset);

// Launches the kernel whose host stub is `func` with the pending configuration and arguments,
// and ends the pending launch either way. Fails without a pending launch, or after one of its
// arguments was refused, without launching.
cudaError_t cudaLaunch(const void* func);

// nvcc generates the registration of the program's device code and its kernels itself, so the
// program's registration statement reduces to a declaration that does nothing.
#define DEVICE_KERNEL(kernel, entryName)
#define REGISTER_DEVICE_CODE(...) static_assert(true, "device code is registered by nvcc")
