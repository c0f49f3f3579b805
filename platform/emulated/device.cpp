// The emulation device's device table, current device, last error and error texts.
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../fault_injection.h"
#include "../gpu_runtime.h"
#include "device.h"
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

// The properties of the one emulation device.
cudaDeviceProp EmulationDeviceProperties() {
    cudaDeviceProp prop{};
    std::snprintf(prop.name, sizeof prop.name, "Emulation device (CPU, %d OpenMP workers)", omp_get_max_threads());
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
    prop.multiProcessorCount = omp_get_max_threads();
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

// The CPUs in the affinity mask of the calling thread, or 0 when the mask cannot be read.
int AffinityCpuCount() {
    // The mask is as large as the kernel's CPU numbers; grow it until it holds them all.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, mask) == 0;
        const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (read || errno != EINVAL) return count;
    }
    return 0;
}

// True when `count` more threads can run at once, as the OpenMP runtime's workers will: starts
// them all, then lets them end and joins them.
bool CanStartThreads(int count) {
    if (count > 0 && fault::Take(fault::Site::StartWorkers) != 0) return false;
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    bool started = true;
    try {
        for (int t = 0; t < count; ++t) threads.emplace_back([&release] { release.wait(false); });
    } catch (const std::system_error&) {
        started = false;
    }
    release.store(true);
    release.notify_all();
    for (std::thread& thread : threads) thread.join();
    return started;
}

// Where the kernel lists no caches (some containers), the L3 that one core of a current server
// chip reaches.
constexpr std::size_t kUnlistedCacheBytes = std::size_t{32} << 20;
// Cache entries of a CPU that the kernel may list (index0, index1, ...).
constexpr int kMaxCacheEntries = 8;

// Bytes of the highest-level cache that the kernel lists for CPU 0 ("32768K"), 0 when it lists
// none. The C library's own figure may count the caches of the whole package.
std::size_t ListedLastLevelCacheBytes() {
    int highest = 0;
    std::size_t bytes = 0;
    for (int entry = 0; entry < kMaxCacheEntries; ++entry) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(entry) + "/";
        std::ifstream levelFile(dir + "level");
        std::ifstream sizeFile(dir + "size");
        int level = 0;
        std::size_t kib = 0;
        char unit = 0;
        if (!(levelFile >> level) || !(sizeFile >> kib >> unit) || unit != 'K') continue;
        if (level > highest) {
            highest = level;
            bytes = kib << 10;
        }
    }
    return bytes;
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
    return omp_get_max_threads();
}

int UsableCpuCount() {
    const int cpus = AffinityCpuCount();
    return cpus > 0 ? cpus : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t LastLevelCacheBytes() {
    static const std::size_t bytes = [] {
        const std::size_t listed = ListedLastLevelCacheBytes();
        return listed > 0 ? listed : kUnlistedCacheBytes;
    }();
    return bytes;
}

cudaError_t SetUpDevice() {
    // The OpenMP runtime cannot report a worker it fails to start (it ends the process), so the
    // device starts as many threads itself first, beside its warming threads; the workers come
    // later, with the first grid.
    static const cudaError_t result = [] {
        PrepareDeviceMemory();
        return CanStartThreads(WorkerCount() - 1) ? cudaSuccess : cudaErrorInitializationError;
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
