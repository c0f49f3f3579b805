// The GPU runtime as the program sees it: the installed CUDA runtime when nvcc compiles the
// program for an NVIDIA GPU, the installed HIP runtime when the ROCm clang compiles it for an AMD
// GPU, the emulation device when g++ compiles it for the CPU.
#pragma once

#if defined(__HIP__)
#include "hip/runtime.h"
#elif defined(__CUDACC__)
#include "cuda/runtime.h"
#else
#include "emulated/kernel_image.h"  // REGISTER_DEVICE_CODE
#include "emulated/runtime.h"
#endif

// The compute capability, major and minor alike, that the emulation device reports: no real GPU
// has it, so the device choice tells the emulator by it.
inline constexpr int kEmulationCapability = 9999;

// The core clock of `device` in kHz, whose properties are `prop`. Runtimes from CUDA 13 on no
// longer carry the clock in cudaDeviceProp, so it is asked where the runtime keeps it.
int DeviceClockRateKHz(const cudaDeviceProp& prop, int device);
