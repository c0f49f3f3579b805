// Device queries of the hip flavour: the core clock, and the check, made at the program's device
// allocations (glue.h), that there is a device and that the build holds code for its processor.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "glue.h"

// The clock that hipDeviceProp_t carries (for AMD GPUs the engine's peak, in kHz). Declared in
// gpu_runtime.h, beside the other flavours' answers.
int DeviceClockRateKHz(const hipDeviceProp_t& prop, int /*device*/) {
    return prop.clockRate;
}

namespace hip_glue {
namespace {

// The GPU processors the build holds code for, as "gfx803,gfx900" (cmake/hip.cmake). A code
// object for one processor runs on that processor only.
constexpr std::string_view kBuildArchitectures = UNIQUE_HIP_ARCHITECTURES;

constexpr int kNoDevice = -1;

// The device on which this thread last found the build's code.
thread_local int t_checkedDevice = kNoDevice;
// The report of this thread's last refused device; empty when none was refused.
thread_local std::string t_refusal;

std::vector<std::string_view> BuildProcessors() {
    std::vector<std::string_view> processors;
    for (size_t at = 0; at <= kBuildArchitectures.size();) {
        const size_t end = std::min(kBuildArchitectures.find(',', at), kBuildArchitectures.size());
        processors.push_back(kBuildArchitectures.substr(at, end - at));
        at = end + 1;
    }
    return processors;
}

// "gfx803, gfx900 and gfx90a": the build's processors.
std::string BuildProcessorList() {
    const std::vector<std::string_view> processors = BuildProcessors();
    std::string list;
    for (size_t i = 0; i < processors.size(); ++i) {
        if (i > 0) list += i + 1 == processors.size() ? " and " : ", ";
        list += processors[i];
    }
    return list;
}

// The processor of a device's target ID: "gfx90a" of "gfx90a:sramecc+:xnack-".
std::string_view Processor(const hipDeviceProp_t& prop) {
    const std::string_view targetId(prop.gcnArchName, strnlen(prop.gcnArchName, sizeof prop.gcnArchName));
    return targetId.substr(0, targetId.find(':'));
}

bool HoldsCodeFor(std::string_view processor) {
    for (const std::string_view built : BuildProcessors()) {
        if (built == processor) return true;
    }
    return false;
}

// hipErrorNoDevice when there is no device, hipErrorNoBinaryForGpu when the build has no code for
// the current device's processor, else hipSuccess: any other failure is left to the allocation.
hipError_t CheckCurrentDevice() {
    int count = 0;
    const hipError_t countError = hipGetDeviceCount(&count);
    if (countError != hipSuccess) return countError;
    if (count < 1) return hipErrorNoDevice;
    int device = kNoDevice;
    if (hipGetDevice(&device) != hipSuccess || device == t_checkedDevice) return hipSuccess;
    hipDeviceProp_t prop{};
    if (hipGetDeviceProperties(&prop, device) != hipSuccess) return hipSuccess;
    const std::string_view processor = Processor(prop);
    if (!HoldsCodeFor(processor)) {
        t_refusal = std::string(hipGetErrorString(hipErrorNoBinaryForGpu)) + " (device " + std::to_string(device) +
                    " is " + std::string(processor) + "; this build holds code for " + BuildProcessorList() + " only)";
        return hipErrorNoBinaryForGpu;
    }
    t_checkedDevice = device;
    return hipSuccess;
}

}  // namespace

hipError_t Malloc(void** devPtr, size_t size) {
    const hipError_t error = CheckCurrentDevice();
    return error != hipSuccess ? error : hipMalloc(devPtr, size);
}

const char* GetErrorString(hipError_t error) {
    if (error == hipErrorNoBinaryForGpu && !t_refusal.empty()) return t_refusal.c_str();
    return hipGetErrorString(error);
}

}  // namespace hip_glue
