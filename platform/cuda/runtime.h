// The GPU runtime as the program's source sees it in the cuda flavour: the installed CUDA runtime,
// with the names below mapped onto the glue (glue.h). The mapping is a set of macros defined after
// the toolkit's headers, in the program's translation units only: library code that calls the
// runtime (CUB, the plan layer, the glue itself) never sees it, so it reaches the runtime's own
// functions, and the toolkit's declarations of any of these names stay untouched.
#pragma once

#include "glue.h"

#define cudaConfigureCall cuda_glue::ConfigureCall
#define cudaSetupArgument cuda_glue::SetupArgument
#define cudaLaunch cuda_glue::Launch
#define cudaGetLastError cuda_glue::GetLastError
#define cudaMalloc cuda_glue::Malloc
#define cudaGetErrorString cuda_glue::GetErrorString

// nvcc generates the registration of the program's device code and its kernels itself, so the
// program's registration statement reduces to a declaration that does nothing.
#define DEVICE_KERNEL(kernel, entryName)
#define REGISTER_DEVICE_CODE(...) static_assert(true, "device code is registered by nvcc")
