// The report forms of the benchmark and the choice of its GPU.
//
// Every check either returns, on success, or writes one line naming the source file and line of
// the check to standard error and ends the process with status -1 (255 to the shell). The forms
// are macros so that the file and line are those of the place where the check is written.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "cutil.h"
#include "gpu_runtime.h"

// Status of every failure that a report form or a device message ends the process with.
constexpr int kFailureExitStatus = -1;

// Returns when `error` is cudaSuccess; else reports it in the form of `check` and exits.
inline void CheckRuntimeResultAt(cudaError_t error, const char* check, const char* file, int line) {
    if (error == cudaSuccess) return;
    std::fprintf(stderr, "%s(%i) : %s() Runtime API error : %s.\n", file, line, check, cudaGetErrorString(error));
    std::exit(kFailureExitStatus);
}

// Returns when the runtime has recorded no error; else reports `message` and the error and exits.
inline void CheckLastErrorAt(const char* message, const char* file, int line) {
    const cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) return;
    std::fprintf(stderr, "%s(%i) : cutilCheckMsg() CUTIL CUDA error : %s : %s.\n", file, line, message,
                 cudaGetErrorString(error));
    std::exit(kFailureExitStatus);
}

// Returns when a utility-library call succeeded (CUTTrue); else reports it and exits.
inline void CheckUtilResultAt(int result, const char* file, int line) {
    if (result == CUTTrue) return;
    std::fprintf(stderr, "%s(%i) : CUTIL CUDA error.\n", file, line);
    std::exit(kFailureExitStatus);
}

// Writes a fixed device message to standard error and exits.
[[noreturn]] inline void ExitWithDeviceMessage(const char* message) {
    std::fputs(message, stderr);
    std::exit(kFailureExitStatus);
}

#define cudaSafeCall(call) CheckRuntimeResultAt((call), "cudaSafeCall", __FILE__, __LINE__)
#define cudaSafeCallNoSync(call) CheckRuntimeResultAt((call), "cudaSafeCallNoSync", __FILE__, __LINE__)
#define cutilCheckMsg(message) CheckLastErrorAt((message), __FILE__, __LINE__)
#define CheckUtilCall(call) CheckUtilResultAt((call), __FILE__, __LINE__)

// Cores per multiprocessor that the device choice credits a device with: 1 for the emulation
// device, 1, 8 and 32 for majors 0, 1 and 2, and 32 for every later major.
inline int CoresPerMultiprocessor(const cudaDeviceProp& prop) {
    constexpr int kCoresByMajor[] = {1, 8, 32};
    constexpr int kCoresOfLaterMajors = 32;
    if (prop.major == kEmulationCapability && prop.minor == kEmulationCapability) return 1;
    if (prop.major >= 0 && prop.major <= 2) return kCoresByMajor[prop.major];
    return kCoresOfLaterMajors;
}

// The index of the device with the highest estimated throughput (multiprocessors x cores x
// clock); when real devices of a major above 2 exist, only devices of the highest such major
// compete. Never fails: no devices, a failing query or no positive score yield device 0, and a
// device whose properties cannot be read counts as major 0 with score 0.
inline int SelectFastestDevice() {
    int deviceCount = 0;
    cudaGetDeviceCount(&deviceCount);

    int bestMajor = 0;
    for (int device = 0; device < deviceCount; ++device) {
        cudaDeviceProp prop{};
        cudaGetDeviceProperties(&prop, device);
        if (prop.major >= 1 && prop.major < kEmulationCapability && prop.major > bestMajor) bestMajor = prop.major;
    }

    int choice = 0;
    long long bestScore = 0;  // 64 bits: multiprocessors x 32 x kHz exceeds 2^31 on current GPUs
    for (int device = 0; device < deviceCount; ++device) {
        cudaDeviceProp prop{};
        cudaGetDeviceProperties(&prop, device);
        const long long score = static_cast<long long>(prop.multiProcessorCount) * CoresPerMultiprocessor(prop) *
                                DeviceClockRateKHz(prop, device);
        if (score > bestScore && (bestMajor <= 2 || prop.major == bestMajor)) {
            choice = device;
            bestScore = score;
        }
    }
    return choice;
}

// Makes the device named by the "device" option current (clamped to the existing devices; 0
// when the option has no usable value) and reports it on standard error unless "quiet" is given.
// Ends the process when the devices cannot be queried, there are none, the device does not
// support CUDA or cannot be made current.
inline void InitDeviceFromArgs(int argc, const char* const* argv) {
    int deviceCount = 0;
    cudaSafeCallNoSync(cudaGetDeviceCount(&deviceCount));
    if (deviceCount < 1) ExitWithDeviceMessage("CUTIL CUDA error: no devices supporting CUDA.\n");

    int device = 0;
    cutGetCmdLineArgumenti(argc, argv, "device", &device);
    if (device < 0) device = 0;
    if (device > deviceCount - 1) device = deviceCount - 1;

    cudaDeviceProp prop{};
    cudaSafeCallNoSync(cudaGetDeviceProperties(&prop, device));
    if (prop.major < 1) ExitWithDeviceMessage("cutil error: GPU device does not support CUDA.\n");

    if (!cutCheckCmdLineFlag(argc, argv, "quiet")) std::fprintf(stderr, "Using CUDA device [%d]: %s\n", device, prop.name);
    cudaSafeCall(cudaSetDevice(device));
}
