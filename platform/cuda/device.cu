// Device queries of the cuda flavour: the core clock, which the installed runtime does not
// carry in cudaDeviceProp, and the check that the build holds code that the current device can
// run, made at the program's device allocations (glue.h).
#include <iterator>
#include <string>

#include "glue.h"

// 0 when the runtime cannot tell, which the device choice scores as no throughput. Declared in
// gpu_runtime.h, beside the emulation device's answer.
int DeviceClockRateKHz(const cudaDeviceProp& /*prop*/, int device) {
    int clockRateKHz = 0;
    if (cudaDeviceGetAttribute(&clockRateKHz, cudaDevAttrClockRate, device) != cudaSuccess) return 0;
    return clockRateKHz;
}

namespace cuda_glue {
namespace {

// Built, like every CUDA source of the build, for the build's architectures: the runtime finds an
// image of it for a device exactly when it finds images of the program's and CUB's kernels.
__global__ void ProbeKernel() {}

// The virtual architectures of the build as nvcc lists them, 100 x major + 10 x minor, ascending.
constexpr int kBuildArchitectures[] = {__CUDA_ARCH_LIST__};
constexpr int kArchitectureMajorUnit = 100;
constexpr int kArchitectureMinorUnit = 10;

constexpr int kNoDevice = -1;

// The device on which this thread last found the build's code.
thread_local int t_checkedDevice = kNoDevice;
// The report of this thread's last refused device; empty when none was refused.
thread_local std::string t_refusal;

// "7.5": a compute capability as users know it.
std::string Capability(int major, int minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}
// The compute capability of one of kBuildArchitectures.
std::string ArchitectureCapability(int architecture) {
    return Capability(architecture / kArchitectureMajorUnit,
                      architecture % kArchitectureMajorUnit / kArchitectureMinorUnit);
}

// "7.5, 8.0 and 12.0": the build's architectures as compute capabilities.
std::string BuildCapabilities() {
    std::string list;
    const size_t count = std::size(kBuildArchitectures);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) list += i + 1 == count ? " and " : ", ";
        list += ArchitectureCapability(kBuildArchitectures[i]);
    }
    return list;
}

// Records the report of `device`, for which the runtime found no image of the build's code.
void RecordRefusal(cudaError_t error, int device) {
    int major = 0, minor = 0;
    cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device);
    cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device);
    t_refusal = std::string(cudaGetErrorString(error)) + " (device " + std::to_string(device) +
                " has compute capability " + Capability(major, minor) + "; this build needs " +
                ArchitectureCapability(kBuildArchitectures[0]) + " or later and holds code for " +
                BuildCapabilities() + ")";
}

// cudaErrorNoKernelImageForDevice when the runtime has no image of the build's code for the
// current device, else cudaSuccess: any other failure is left to the allocation to report.
cudaError_t CheckCurrentDevice() {
    int device = kNoDevice;
    if (cudaGetDevice(&device) != cudaSuccess || device == t_checkedDevice) return cudaSuccess;
    cudaFuncAttributes attributes{};
    const cudaError_t error = cudaFuncGetAttributes(&attributes, ProbeKernel);
    if (error == cudaErrorNoKernelImageForDevice) {
        RecordRefusal(error, device);
        return error;
    }
    if (error == cudaSuccess) t_checkedDevice = device;
    return cudaSuccess;
}

}  // namespace

cudaError_t Malloc(void** devPtr, size_t size) {
    const cudaError_t error = CheckCurrentDevice();
    return error != cudaSuccess ? error : cudaMalloc(devPtr, size);
}

const char* GetErrorString(cudaError_t error) {
    if (error == cudaErrorNoKernelImageForDevice && !t_refusal.empty()) return t_refusal.c_str();
    return cudaGetErrorString(error);
}

}  // namespace cuda_glue
