// A stand-in for the CUDA runtime, for running the cuda flavour's programs without a GPU: the
// nvcc-built program, the real glue and the real plan layer link against it in place of the
// installed runtime. It keeps device memory in host memory and checks every access of a kernel
// against it; it runs host versions of the program's three kernels from the argument block,
// after checking that the block's arguments sit at the offsets the compiler laid out; and it does
// in one step on the host what each of CUB's kernels leaves behind (a digit pass of the sort, the
// scan), so that CUB's own host-side dispatch runs unchanged on top of it.
//
// Devices come from UNIQUE_STANDIN_DEVICES, a list of <major>.<minor>x<multiprocessors>
// (default "7.5x40"; empty: a machine without a device, on which the device count and the first
// allocation fail with cudaErrorNoDevice, as the runtime's do). A list that no machine could have
// ends the process at start-up with one line on standard error and status 2. When UNIQUE_STANDIN_TRACE names a file, every launch and device copy is
// written to it, one line each. Anything the stand-in does not serve stops the process with a
// message on standard error: it never lets a launch it cannot check pass silently.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../standin/core.h"
#include "fatbin.h"

namespace standin {
namespace {

constexpr int kClockRateKHz = 1500000;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxGridX = 2147483647;
constexpr int kMaxGridYZ = 65535;
constexpr int kSharedPerBlock = 48 * 1024;
constexpr int kSharedPerMultiprocessor = 64 * 1024;
constexpr int kRegistersPerBlock = 64 * 1024;
constexpr int kWarpSize = 32;
constexpr size_t kGlobalMemory = size_t{16} << 30;
// ----- devices

struct Device {
    int major;
    int minor;
    int multiprocessors;
};

// The bounds of a device in UNIQUE_STANDIN_DEVICES. Capabilities are numbered 10 x major + minor
// in the fat binaries, so a minor has one digit; the largest GPUs have under 200 multiprocessors.
constexpr int kMaxMajor = 99;
constexpr int kMaxMinor = 9;
constexpr int kMaxMultiprocessors = 1024;
// The exit status of a refused device list.
constexpr int kRefusedDeviceListStatus = 2;

// Reads the decimal digits at `at` as a number of 0 to `most` into `value` and moves past them;
// false when there are none or they exceed `most`.
bool ReadNumber(const char*& at, int most, int& value) {
    if (*at < '0' || *at > '9') return false;
    long long number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        number = number * 10 + (*at - '0');
        if (number > most) return false;
    }
    value = static_cast<int>(number);
    return true;
}

// Reads one device, <major>.<minor>x<multiprocessors> within the bounds, from `at` and moves past
// it; false when what is there is not one.
bool ReadDevice(const char*& at, Device& device) {
    return ReadNumber(at, kMaxMajor, device.major) && device.major >= 1 && *at++ == '.' &&
           ReadNumber(at, kMaxMinor, device.minor) && *at++ == 'x' &&
           ReadNumber(at, kMaxMultiprocessors, device.multiprocessors) && device.multiprocessors >= 1;
}

// Ends the process because `list` holds something that is not a device.
[[noreturn]] void RefuseDeviceList(const char* list) {
    std::fprintf(stderr,
                 "stand-in runtime: UNIQUE_STANDIN_DEVICES '%s' is not a comma-separated list of "
                 "<major>.<minor>x<multiprocessors> with major 1-%d, minor 0-%d and 1-%d multiprocessors\n",
                 list, kMaxMajor, kMaxMinor, kMaxMultiprocessors);
    std::_Exit(kRefusedDeviceListStatus);
}

// The devices of `list`: none when it is empty; refused unless every entry is a device.
std::vector<Device> ParseDevices(const char* list) {
    std::vector<Device> devices;
    if (*list == '\0') return devices;
    for (const char* at = list;; ++at) {
        Device device{};
        if (!ReadDevice(at, device)) RefuseDeviceList(list);
        devices.push_back(device);
        if (*at == '\0') return devices;
        if (*at != ',') RefuseDeviceList(list);
    }
}

const std::vector<Device>& Devices() {
    static const std::vector<Device> devices = [] {
        const char* list = std::getenv("UNIQUE_STANDIN_DEVICES");
        return ParseDevices(list == nullptr ? "7.5x40" : list);
    }();
    return devices;
}

// The list is read at start-up, before the program prints anything, so that a refused list ends
// the run before it begins.
[[maybe_unused]] const std::vector<Device>& g_devicesAtStartUp = Devices();

// The current device of each host thread, as the runtime keeps it.
thread_local int t_device = 0;
using LastCudaError = LastError<cudaError_t, cudaSuccess>;

cudaError_t Record(cudaError_t error) {
    return LastCudaError::Record(error);
}

bool IsDevice(int device) {
    return device >= 0 && device < static_cast<int>(Devices().size());
}

// The capability in the fat binaries' numbering, 10 x major + minor.
int Capability(const Device& device) {
    return device.major * 10 + device.minor;
}

// ----- registered code

using RegisteredKernel = Kernel<Image>;
using Code = Registry<Image>;

// The image the driver would run `kernel` from on `device`: real code of the device's major and
// the highest minor up to its own, else PTX of the highest architecture up to its capability.
const Image* ImageFor(const RegisteredKernel& kernel, const Device& device) {
    const Image* best = nullptr;
    for (const Image& image : kernel.module->images) {
        if (image.real && image.architecture / 10 == device.major && image.architecture % 10 <= device.minor &&
            (best == nullptr || image.architecture > best->architecture)) {
            best = &image;
        }
    }
    if (best != nullptr) return best;
    for (const Image& image : kernel.module->images) {
        if (!image.real && image.architecture <= Capability(device) &&
            (best == nullptr || image.architecture > best->architecture)) {
            best = &image;
        }
    }
    return best;
}

// Stops unless every real-code image of `kernel` lays out its parameters as `program` does.
void CheckCompiledLayout(const RegisteredKernel& kernel, const ProgramKernel& program) {
    int images = 0;
    for (const Image& image : kernel.module->images) {
        if (!image.real) continue;
        CheckImageLayout(kernel.name, program, CompiledParameters(image, kernel.name),
                         "sm_" + std::to_string(image.architecture) + " image");
        ++images;
    }
    NoteLayoutChecked(kernel.name, program, images);
}

void OnesweepPass(const Launch& launch, const std::string&) {
    const int begin = Argument<int>(launch, 9);
    SortBits(Argument<void*>(launch, 5), Argument<void*>(launch, 4), Argument<int>(launch, 8), begin,
             begin + Argument<int>(launch, 10));
}

void SingleTileSort(const Launch& launch, const std::string&) {
    SortBits(Argument<void*>(launch, 0), Argument<void*>(launch, 1), Argument<unsigned>(launch, 4),
             Argument<int>(launch, 5), Argument<int>(launch, 6));
}

void Scan(const Launch& launch, const std::string&) {
    if (Argument<int>(launch, 3) != 0) Stop("a scan launch from tile %d", Argument<int>(launch, 3));
    InclusiveSum(Argument<void*>(launch, 0), Argument<void*>(launch, 1), Argument<unsigned>(launch, 6));
}

// CUB kernels whose results (digit histograms, tile states) only the kernels above read, which
// the stand-in does whole without them.
void Bookkeeping(const Launch&, const std::string&) {}

constexpr LibraryKernel kLibraryKernels[] = {
    {"DeviceRadixSortOnesweepKernel", OnesweepPass},
    {"DeviceRadixSortSingleTileKernel", SingleTileSort},
    {"DeviceRadixSortHistogramKernel", Bookkeeping},
    {"DeviceRadixSortExclusiveSumKernel", Bookkeeping},
    {"DeviceScanInitKernel", Bookkeeping},
    {"DeviceScanKernel", Scan},
};

cudaError_t Run(const RegisteredKernel* kernel, dim3 grid, dim3 block, void** args) {
    if (kernel == nullptr) Stop("a launch of a function that was never registered");
    if (!IsDevice(t_device)) return Record(cudaErrorInvalidDevice);
    if (ImageFor(*kernel, Devices()[t_device]) == nullptr) return Record(cudaErrorNoKernelImageForDevice);
    const std::optional<Launch> launch = OneDimensionalLaunch(grid, block, args, kMaxThreadsPerBlock, kernel->readable);
    if (!launch) return Record(cudaErrorInvalidConfiguration);
    RunOnHost(kernel->name, kernel->readable, *launch, kLibraryKernels);
    return cudaSuccess;
}

// ----- launch configurations pushed by nvcc's launch code

using PushedConfigurations = Configurations<dim3, void*>;

// The direction of a copy of `kind`; none for a kind the stand-in does not copy.
std::optional<CopyDirection> DirectionOf(cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToDevice: return CopyDirection::HostToDevice;
        case cudaMemcpyDeviceToHost: return CopyDirection::DeviceToHost;
        case cudaMemcpyDeviceToDevice: return CopyDirection::DeviceToDevice;
        default: return std::nullopt;
    }
}

}  // namespace
}  // namespace standin

using namespace standin;

// ----- the runtime's interface, as far as the program, the glue and CUB use it

extern "C" {

cudaError_t cudaGetDeviceCount(int* count) {
    *count = static_cast<int>(Devices().size());
    return Devices().empty() ? Record(cudaErrorNoDevice) : cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (!IsDevice(device)) return Record(cudaErrorInvalidDevice);
    const Device& d = Devices()[device];
    *prop = cudaDeviceProp{};
    std::snprintf(prop->name, sizeof prop->name, "Stand-in GPU %d.%d (%d multiprocessors)", d.major, d.minor,
                  d.multiprocessors);
    prop->major = d.major;
    prop->minor = d.minor;
    prop->multiProcessorCount = d.multiprocessors;
    prop->totalGlobalMem = kGlobalMemory;
    prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
    prop->warpSize = kWarpSize;
    prop->sharedMemPerBlock = kSharedPerBlock;
    prop->maxGridSize[0] = kMaxGridX;
    prop->maxGridSize[1] = prop->maxGridSize[2] = kMaxGridYZ;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
    if (!IsDevice(device)) return Record(cudaErrorInvalidDevice);
    const Device& d = Devices()[device];
    switch (attribute) {
        case cudaDevAttrClockRate: *value = kClockRateKHz; break;
        case cudaDevAttrComputeCapabilityMajor: *value = d.major; break;
        case cudaDevAttrComputeCapabilityMinor: *value = d.minor; break;
        case cudaDevAttrMultiProcessorCount: *value = d.multiprocessors; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = kSharedPerBlock; break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = kSharedPerMultiprocessor; break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = kSharedPerMultiprocessor; break;
        case cudaDevAttrMaxThreadsPerBlock: *value = kMaxThreadsPerBlock; break;
        case cudaDevAttrMaxRegistersPerBlock: *value = kRegistersPerBlock; break;
        case cudaDevAttrWarpSize: *value = kWarpSize; break;
        case cudaDevAttrMaxGridDimX: *value = kMaxGridX; break;
        default: Stop("device attribute %d is not served", static_cast<int>(attribute));
    }
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (!IsDevice(device)) return Record(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (Devices().empty()) return Record(cudaErrorNoDevice);
    void* block = AllocateDevice(size);
    if (block == nullptr) return Record(cudaErrorMemoryAllocation);
    *devPtr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (devPtr == nullptr) return cudaSuccess;
    return ReleaseDevice(devPtr) ? cudaSuccess : Record(cudaErrorInvalidDevicePointer);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    const std::optional<CopyDirection> direction = DirectionOf(kind);
    return direction && CopyMemory(dst, src, count, *direction) ? cudaSuccess : Record(cudaErrorInvalidValue);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t) {
    return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t) {
    if (!IsDeviceRange(devPtr, count)) return Record(cudaErrorInvalidValue);
    std::memset(devPtr, value, count);
    return cudaSuccess;
}

cudaError_t cudaGetLastError() {
    return LastCudaError::Take();
}

cudaError_t cudaPeekAtLastError() {
    return LastCudaError::Peek();
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorMissingConfiguration: return "__global__ function call is not configured";
        case cudaErrorNoKernelImageForDevice: return "no kernel image is available for execution on the device";
        default: return "unrecognized error code";
    }
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func) {
    const RegisteredKernel* kernel = Code::Find(func);
    if (kernel == nullptr) return Record(cudaErrorInvalidDeviceFunction);
    if (!IsDevice(t_device)) return Record(cudaErrorInvalidDevice);
    const Image* image = ImageFor(*kernel, Devices()[t_device]);
    if (image == nullptr) return Record(cudaErrorNoKernelImageForDevice);
    *attributes = cudaFuncAttributes{};
    attributes->ptxVersion = image->architecture;
    attributes->binaryVersion = Capability(Devices()[t_device]);
    attributes->maxThreadsPerBlock = kMaxThreadsPerBlock;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, const void* func, int blockSize,
                                                                   size_t /*dynamicSMemSize*/, unsigned int /*flags*/) {
    cudaFuncAttributes attributes{};
    const cudaError_t error = cudaFuncGetAttributes(&attributes, func);
    if (error != cudaSuccess) return error;
    constexpr int kThreadsPerMultiprocessor = 2 * kMaxThreadsPerBlock;
    *numBlocks = std::max(1, kThreadsPerMultiprocessor / std::max(blockSize, 1));
    return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args, size_t, cudaStream_t) {
    return Run(Code::Find(func), gridDim, blockDim, args);
}

// CUB's launches on GPUs of major 9 and later, with launch attributes that a host run ignores.
cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
    return Run(Code::Find(func), config->gridDim, config->blockDim, args);
}

// nvcc's registration and launch code.

void** __cudaRegisterFatBinary(void* fatCubin) {
    struct Wrapper {
        int magic;
        int version;
        const void* data;
        void* unused;
    };
    const auto* wrapper = static_cast<const Wrapper*>(fatCubin);
    return reinterpret_cast<void**>(const_cast<Module<Image>*>(Code::AddModule(ReadImages(wrapper->data))));
}

void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {
    for (const auto& kernel : Code::Kernels()) {
        if (kernel->module != reinterpret_cast<const Module<Image>*>(fatCubinHandle)) continue;
        if (const ProgramKernel* program = FindProgramKernel(kernel->name)) CheckCompiledLayout(*kernel, *program);
    }
}

void __cudaUnregisterFatBinary(void**) {}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char*, const char* deviceName, int, uint3*,
                            uint3*, dim3*, dim3*, int*) {
    Code::AddKernel(hostFun, deviceName, reinterpret_cast<const Module<Image>*>(fatCubinHandle));
}

void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}

// Whether a module's managed variables are ready: the stand-in keeps none.
char __cudaInitModule(void**) {
    return 1;
}

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, CUstream_st* stream) {
    PushedConfigurations::Push({gridDim, blockDim, sharedMem, stream});
    return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
    const auto configuration = PushedConfigurations::Pop();
    if (!configuration) return Record(cudaErrorMissingConfiguration);
    *gridDim = configuration->grid;
    *blockDim = configuration->block;
    *sharedMem = configuration->sharedMem;
    *static_cast<void**>(stream) = configuration->stream;
    return cudaSuccess;
}

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostFunction) {
    *kernel = reinterpret_cast<cudaKernel_t>(const_cast<RegisteredKernel*>(Code::Find(hostFunction)));
    return *kernel == nullptr ? Record(cudaErrorInvalidDeviceFunction) : cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t, cudaStream_t) {
    return Run(reinterpret_cast<const RegisteredKernel*>(kernel), gridDim, blockDim, args);
}

}  // extern "C"
