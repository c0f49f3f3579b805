// The CUDA runtime subset that the benchmark uses, served by the emulation device: a device that
// runs kernels on the CPU, one OpenMP worker per block, with device memory in host RAM.
//
// Names, values and behaviour follow the CUDA runtime: every operation but cudaGetErrorString
// returns cudaSuccess (0) or an error, and a failing operation also records its error for
// cudaGetLastError. Kernels run to completion inside cudaLaunch, so every later call sees their
// results; the device has no streams to wait on.
#pragma once

#include <cstddef>

#include "kernel_language.h"

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorLaunchFailure = 4,
    cudaErrorLaunchOutOfResources = 7,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevice = 10,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

// The emulation device has one in-order queue; stream 0 is the only stream.
typedef struct CUstream_st* cudaStream_t;

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;     // bytes that cudaMalloc can hand out
    size_t sharedMemPerBlock;  // bytes of dynamic shared memory a launch may ask for
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    int major;
    int minor;
    int multiProcessorCount;
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaSetDevice(int device);

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);

// The classic launch sequence: configure, hand over each argument, launch.
cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0, cudaStream_t stream = 0);
cudaError_t cudaSetupArgument(const void* arg, size_t size, size_t offset);
cudaError_t cudaLaunch(const void* func);

cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t error);

// Registration of a program's device code image. On the emulation device an image is a
// KernelImage (kernel_image.h): a table from device entry name to the executor of that kernel.
void** __cudaRegisterFatBinary(void* fatCubin);
void __cudaUnregisterFatBinary(void** fatCubinHandle);
void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* deviceFun, const char* deviceName,
                            int thread_limit, uint3* tid, uint3* bid, dim3* bDim, dim3* gDim, int* wSize);
