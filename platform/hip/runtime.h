// The GPU runtime as the program's source sees it in the hip flavour: the installed HIP runtime,
// with the program's CUDA names mapped onto HIP's and onto the glue (glue.h). The mapping is a set
// of macros defined after the runtime's headers, in the program's translation units only: library
// code that calls the runtime (rocPRIM, the plan layer, the glue itself) never sees it.
#pragma once

#include "glue.h"

#define cudaError_t hipError_t
#define cudaSuccess hipSuccess
#define cudaDeviceProp hipDeviceProp_t
#define cudaGetDeviceCount hipGetDeviceCount
#define cudaGetDeviceProperties hipGetDeviceProperties
#define cudaSetDevice hipSetDevice
#define cudaMemcpy hipMemcpy
#define cudaMemcpyHostToDevice hipMemcpyHostToDevice
#define cudaMemcpyDeviceToHost hipMemcpyDeviceToHost
#define cudaFree hipFree

#define cudaConfigureCall hip_glue::ConfigureCall
#define cudaSetupArgument hip_glue::SetupArgument
#define cudaLaunch hip_glue::Launch
#define cudaGetLastError hip_glue::GetLastError
#define cudaMalloc hip_glue::Malloc
#define cudaGetErrorString hip_glue::GetErrorString

// The program's kernels run with at most UNIQUE_KERNEL_REGISTER_CAP vector registers per thread
// (cmake/hip.cmake), the AMD form of the cuda flavour's register cap: the bound goes on every
// kernel declared after this point, which are the program's own.
#ifdef UNIQUE_KERNEL_REGISTER_CAP
#undef __global__
#define __global__ __attribute__((global)) __attribute__((amdgpu_num_vgpr(UNIQUE_KERNEL_REGISTER_CAP)))
#endif

// The compiler generates the registration of the program's device code and its kernels itself,
// so the program's registration statement reduces to a declaration that does nothing.
#define DEVICE_KERNEL(kernel, entryName)
#define REGISTER_DEVICE_CODE(...) static_assert(true, "device code is registered by the compiler")
