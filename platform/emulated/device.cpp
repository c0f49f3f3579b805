// The emulation device's device table, current device, last error and error texts.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "../fault_injection.h"
#include "../gpu_runtime.h"
#include "device.h"
#include "host.h"
#include "memory.h"
#include "testing_devices.h"

namespace emu {
namespace {

// A plausible core clock for the properties (kHz); it only weighs the device choice.
constexpr int kClockRateKHz = 2'000'000;
// Launch limits of current GPUs, enforced by the launch checks.
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxBlockDimZ = 64;
constexpr int kMaxGridDimX = 2'147'483'647;
constexpr int kMaxGridDimYZ = 65'535;
constexpr size_t kSharedMemPerBlock = 48 * 1024;
constexpr int kRegistersPerBlock = 65'536;
constexpr int kWarpSize = 32;

// The first thread count that `setting` lists (OMP_NUM_THREADS' form: "8", "8,4"); 0 when it
// lists none the runtime accepts.
long long FirstListedCount(const char* setting) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(setting, &end, 10);
    if (end == setting || errno == ERANGE || count > static_cast<unsigned long long>(LLONG_MAX)) return 0;
    return static_cast<long long>(count);
}

// The thread count that the OpenMP runtime gives a parallel region of the calling thread, before
// its thread limit: its own setting, or the environment's where the runtime's interface (an int)
// truncates it.
long long RequestedTeam() {
    static const char* const setting = std::getenv("OMP_NUM_THREADS");
    static const long long listed = setting != nullptr ? FirstListedCount(setting) : 0;
    const int asked = omp_get_max_threads();
    return listed > INT_MAX && static_cast<int>(listed) == asked ? listed : asked;
}

// The team that runs a parallel region of the calling thread: the requested threads within the
// runtime's thread limit (OMP_THREAD_LIMIT), whose figure INT_MAX stands for none.
long long TeamSize() {
    const int limit = omp_get_thread_limit();
    return limit == INT_MAX ? RequestedTeam() : std::min<long long>(RequestedTeam(), limit);
}

// The properties of the one emulation device.
cudaDeviceProp EmulationDeviceProperties() {
    cudaDeviceProp prop{};
    std::snprintf(prop.name, sizeof prop.name, "Emulation device (CPU, %lld OpenMP workers)", TeamSize());
    prop.totalGlobalMem = DeviceMemoryBytes();
    prop.sharedMemPerBlock = kSharedMemPerBlock;
    prop.regsPerBlock = kRegistersPerBlock;
    prop.warpSize = kWarpSize;
    prop.maxThreadsPerBlock = kMaxThreadsPerBlock;
    prop.maxThreadsDim[0] = kMaxThreadsPerBlock;
    prop.maxThreadsDim[1] = kMaxThreadsPerBlock;
    prop.maxThreadsDim[2] = kMaxBlockDimZ;
    prop.maxGridSize[0] = kMaxGridDimX;
    prop.maxGridSize[1] = kMaxGridDimYZ;
    prop.maxGridSize[2] = kMaxGridDimYZ;
    prop.clockRate = kClockRateKHz;
    prop.major = kEmulationCapability;
    prop.minor = kEmulationCapability;
    prop.multiProcessorCount = WorkerCount();
    return prop;
}

// The device table and the current device; touched by the host thread only.
struct Devices {
    std::vector<cudaDeviceProp> table{EmulationDeviceProperties()};
    int current = 0;
};

Devices& TheDevices() {
    static Devices devices;
    return devices;
}

// Set by any failing call, read and cleared by cudaGetLastError.
std::atomic<cudaError_t> g_lastError{cudaSuccess};

bool IsDevice(int device) {
    return device >= 0 && device < static_cast<int>(TheDevices().table.size());
}

}  // namespace

cudaError_t Fail(cudaError_t error) {
    g_lastError.store(error);
    return error;
}

const cudaDeviceProp& CurrentDevice() {
    // With an empty table (tests only) kernels still run with the emulation device's limits.
    static const cudaDeviceProp emulationDevice = EmulationDeviceProperties();
    const Devices& devices = TheDevices();
    return devices.table.empty() ? emulationDevice : devices.table[devices.current];
}

int WorkerCount() {
    return static_cast<int>(std::min<long long>(TeamSize(), INT_MAX));
}

namespace {

// Starts the device's OpenMP workers with a parallel region that does nothing: the first pass then
// wakes them instead of starting a thread each inside its timed work.
void StartWorkers() {
#pragma omp parallel num_threads(WorkerCount())
    {
        asm volatile("");  // g++ drops a parallel region whose body is empty
    }
}

}  // namespace

cudaError_t SetUpDevice() {
    // The OpenMP runtime cannot report a worker it fails to start (it ends the process), so the
    // device starts as many threads itself first, then the workers, before the memory is prepared:
    // the warming thread then takes their stacks for memory the host mapped before set-up. Every
    // thread shares one heap under address-space limits from the first on.
    static const cudaError_t result = [] {
        ShareHostHeapUnderLimits();
        if (!CanStartThreads(TeamSize() - 1)) return cudaErrorInitializationError;
        LastLevelCacheBytes();  // read from the system now rather than inside the first large copy
        CoreCacheBytes();       // and inside the first sort
        StartWorkers();
        PrepareDeviceMemory();
        return cudaSuccess;
    }();
    return result;
}

namespace testing {

void SetDevices(const std::vector<cudaDeviceProp>& devices) {
    TheDevices() = Devices{devices, 0};
}

void RestoreDefaultDevices() {
    TheDevices() = Devices{};
}

int CurrentDeviceIndex() {
    return TheDevices().current;
}

}  // namespace testing
}  // namespace emu

cudaError_t cudaGetDeviceCount(int* count) {
    if (const int injected = fault::Take(fault::Site::GetDeviceCount)) return emu::Fail(cudaError_t(injected));
    if (count == nullptr) return emu::Fail(cudaErrorInvalidValue);
    *count = static_cast<int>(emu::TheDevices().table.size());
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (const int injected = fault::Take(fault::Site::GetDeviceProperties)) return emu::Fail(cudaError_t(injected));
    if (prop == nullptr) return emu::Fail(cudaErrorInvalidValue);
    if (!emu::IsDevice(device)) return emu::Fail(cudaErrorInvalidDevice);
    *prop = emu::TheDevices().table[device];
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (const int injected = fault::Take(fault::Site::SetDevice)) return emu::Fail(cudaError_t(injected));
    if (!emu::IsDevice(device)) return emu::Fail(cudaErrorInvalidDevice);
    emu::TheDevices().current = device;
    if (const cudaError_t error = emu::SetUpDevice(); error != cudaSuccess) return emu::Fail(error);
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    return emu::g_lastError.exchange(cudaSuccess);
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInvalidDeviceFunction: return "invalid device function";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    }
    return "unrecognized error code";
}

int DeviceClockRateKHz(const cudaDeviceProp& prop, int /*device*/) {
    return prop.clockRate;
}
