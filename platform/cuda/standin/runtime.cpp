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
#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../../launch_layout.h"
#include "fatbin.h"
#include "kernels.h"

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
constexpr size_t kAllocationAlignment = 256;  // what cudaMalloc guarantees

[[noreturn]] void Stop(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("stand-in runtime: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputs("\n", stderr);
    va_end(arguments);
    std::abort();
}

// The trace file, or null when tracing is off.
std::FILE* Trace() {
    static std::FILE* const file = [] {
        const char* path = std::getenv("UNIQUE_STANDIN_TRACE");
        return path == nullptr ? nullptr : std::fopen(path, "w");
    }();
    return file;
}

void Note(const char* format, ...) {
    std::FILE* const file = Trace();
    if (file == nullptr) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(file, format, arguments);
    std::fputs("\n", file);
    std::fflush(file);
    va_end(arguments);
}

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

// The current device and the last error of each host thread, as the runtime keeps them.
thread_local int t_device = 0;
thread_local cudaError_t t_lastError = cudaSuccess;

// Records a failing call's error as the thread's last error; returns it.
cudaError_t Record(cudaError_t error) {
    if (error != cudaSuccess) t_lastError = error;
    return error;
}

bool IsDevice(int device) {
    return device >= 0 && device < static_cast<int>(Devices().size());
}

// The capability in the fat binaries' numbering, 10 x major + minor.
int Capability(const Device& device) {
    return device.major * 10 + device.minor;
}

// ----- device memory

// The live allocations by start and requested size. Only the host thread calls the runtime in
// these programs, so the stand-in's tables take no lock.
std::map<const unsigned char*, size_t>& Allocations() {
    static std::map<const unsigned char*, size_t> allocations;
    return allocations;
}

// The bytes of device memory from `p` to the end of its allocation; 0 outside device memory.
size_t BytesFrom(const void* p) {
    const auto* at = static_cast<const unsigned char*>(p);
    auto found = Allocations().upper_bound(at);
    if (found == Allocations().begin()) return 0;
    --found;
    const size_t into = static_cast<size_t>(at - found->first);
    return into < found->second ? found->second - into : 0;
}

bool IsDeviceRange(const void* p, size_t bytes) {
    return p != nullptr && BytesFrom(p) >= bytes;
}

// Device memory seen by a kernel: every access is checked against the allocation it starts in.
template <typename T>
class DeviceSpan {
public:
    DeviceSpan(const void* p, const char* what) : base_(static_cast<T*>(const_cast<void*>(p))), what_(what) {
        count_ = BytesFrom(p) / sizeof(T);
        if (count_ == 0) Stop("%s (%p) is not device memory", what, p);
    }
    T& operator[](long long i) const {
        if (i < 0 || static_cast<size_t>(i) >= count_) {
            Stop("%s[%lld] is outside its allocation of %zu elements", what_, i, count_);
        }
        return base_[i];
    }
    size_t size() const { return count_; }

private:
    T* base_;
    size_t count_;
    const char* what_;
};

// ----- registered code

struct Module {
    std::vector<Image> images;
};

struct Kernel {
    const void* hostFunction;
    std::string name;        // mangled, as the images name it
    std::string readable;    // demangled
    const Module* module;
};

std::vector<std::unique_ptr<Module>>& Modules() {
    static std::vector<std::unique_ptr<Module>> modules;
    return modules;
}
std::vector<std::unique_ptr<Kernel>>& Kernels() {
    static std::vector<std::unique_ptr<Kernel>> kernels;
    return kernels;
}

const Kernel* FindKernel(const void* hostFunction) {
    for (const auto& kernel : Kernels()) {
        if (kernel->hostFunction == hostFunction) return kernel.get();
    }
    return nullptr;
}

// The image the driver would run `kernel` from on `device`: real code of the device's major and
// the highest minor up to its own, else PTX of the highest architecture up to its capability.
const Image* ImageFor(const Kernel& kernel, const Device& device) {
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

// ----- the program's kernels, run on the host from their argument block; each host version has
// its kernel's name, by which the program's kernel list (kernels.h) finds it

// A launch's configuration and argument addresses.
struct Launch {
    const Kernel* kernel;
    dim3 grid;
    dim3 block;
    void** args;
    long long threads() const { return static_cast<long long>(grid.x) * block.x; }
};

template <typename T>
T Argument(const Launch& launch, size_t index) {
    T value;
    std::memcpy(&value, launch.args[index], sizeof value);
    return value;
}

void Kernel_MarkUnique(const Launch& launch) {
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "inSortedArray");
    const DeviceSpan<int> selection(Argument<int*>(launch, 1), "outSelectionArray");
    const int numElems = Argument<int>(launch, 2);
    for (long long i = 0; i < launch.threads() && i < numElems; ++i) {
        selection[i] = (i == 0 || in[i - 1] != in[i]) ? 1 : 0;
    }
}

void Kernel_MarkUnique2(const Launch& launch) {
    if (launch.block.x > BLOCK_SIZE) {
        Stop("Kernel_MarkUnique2 with %u threads per block overruns its tile", launch.block.x);
    }
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "inSortedArray");
    const DeviceSpan<int> selection(Argument<int*>(launch, 1), "outSelectionArray");
    const int numElems = Argument<int>(launch, 2);
    std::array<int, BLOCK_SIZE + 1> tile{};
    for (long long first = 0; first < launch.threads(); first += launch.block.x) {
        for (long long t = 0; t < launch.block.x && first + t < numElems; ++t) {
            const long long i = first + t;
            tile[t + 1] = in[i];
            if (i == 0) tile[0] = static_cast<int>(static_cast<unsigned>(tile[1]) + 1u);
            else if (t == 0) tile[0] = in[i - 1];
        }
        for (long long t = 0; t < launch.block.x && first + t < numElems; ++t) {
            selection[first + t] = tile[t] != tile[t + 1] ? 1 : 0;
        }
    }
}

void Kernel_Scatter(const Launch& launch) {
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "inArray");
    const DeviceSpan<int> selection(Argument<int*>(launch, 1), "selectionArray");
    const DeviceSpan<int> addresses(Argument<int*>(launch, 2), "scatterAddressArray");
    const int offset = Argument<int>(launch, 3);
    const DeviceSpan<int> out(Argument<int*>(launch, 4), "outArray");
    const int numElems = Argument<int>(launch, 5);
    for (long long i = 0; i < launch.threads() && i < numElems; ++i) {
        if (selection[i] == 1) out[static_cast<long long>(addresses[i]) + offset] = in[i];
    }
}

// A host version of one of the program's kernels, with the parameter layout its signature gives.
struct ProgramKernel {
    const char* name;
    void (*run)(const Launch&);
    std::vector<Parameter> layout;
};

// The layout of the parameters of a kernel of type void(Params...).
template <typename... Params>
std::vector<Parameter> Layout(std::type_identity<void(Params...)>) {
    constexpr auto offsets = launch::ArgumentOffsets<Params...>();
    constexpr size_t sizes[] = {sizeof(Params)...};
    std::vector<Parameter> layout;
    for (size_t i = 0; i < sizeof...(Params); ++i) layout.push_back(Parameter{offsets[i], sizes[i]});
    return layout;
}

const std::vector<ProgramKernel>& ProgramKernels() {
#define UNIQUE_PROGRAM_KERNEL(kernel, entryName, parameters) \
    {entryName, kernel, Layout(std::type_identity<void parameters>{})},
    static const std::vector<ProgramKernel> kernels{UNIQUE_KERNELS(UNIQUE_PROGRAM_KERNEL)};
#undef UNIQUE_PROGRAM_KERNEL
    return kernels;
}

const ProgramKernel* FindProgramKernel(const std::string& name) {
    for (const ProgramKernel& kernel : ProgramKernels()) {
        if (name == kernel.name) return &kernel;
    }
    return nullptr;
}

// Stops unless every real-code image of `kernel` lays out its parameters as `program` does.
void CheckCompiledLayout(const Kernel& kernel, const ProgramKernel& program) {
    int images = 0;
    for (const Image& image : kernel.module->images) {
        if (!image.real) continue;
        const auto compiled = CompiledParameters(image, kernel.name);
        if (!compiled) Stop("the sm_%d image holds no %s", image.architecture, kernel.name.c_str());
        if (*compiled != program.layout) {
            Stop("%s is laid out differently in the sm_%d image", kernel.name.c_str(), image.architecture);
        }
        ++images;
    }
    Note("layout %s: %zu parameters at the compiled offsets in %d images", kernel.name.c_str(), program.layout.size(),
         images);
}

// Stops unless the launch's argument addresses are one block with each argument at its offset.
void CheckArgumentBlock(const Launch& launch, const ProgramKernel& program) {
    const auto* block = static_cast<const unsigned char*>(launch.args[0]);
    for (size_t i = 0; i < program.layout.size(); ++i) {
        if (static_cast<const unsigned char*>(launch.args[i]) != block + program.layout[i].offset) {
            Stop("argument %zu of %s is not at offset %zu of its block", i, program.name, program.layout[i].offset);
        }
    }
}

// ----- what CUB's kernels leave behind

// Sorts n keys from `in` to `out` stably on bits [begin, end), as one or more digit passes do.
void SortBits(const Launch& launch, size_t inAt, size_t outAt, long long n, int begin, int end) {
    const DeviceSpan<unsigned> in(Argument<unsigned*>(launch, inAt), "keys in");
    const DeviceSpan<unsigned> out(Argument<unsigned*>(launch, outAt), "keys out");
    std::vector<unsigned> keys(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) keys[i] = in[i];
    const unsigned mask = end - begin >= 32 ? ~0u : ((1u << (end - begin)) - 1u) << begin;
    std::stable_sort(keys.begin(), keys.end(), [mask](unsigned a, unsigned b) { return (a & mask) < (b & mask); });
    for (long long i = 0; i < n; ++i) out[i] = keys[i];
    Note("sort pass: %lld keys, bits %d to %d, %p -> %p", n, begin, end, Argument<void*>(launch, inAt),
         Argument<void*>(launch, outAt));
}

void OnesweepPass(const Launch& launch) {
    const int begin = Argument<int>(launch, 9);
    SortBits(launch, 5, 4, Argument<int>(launch, 8), begin, begin + Argument<int>(launch, 10));
}

void SingleTileSort(const Launch& launch) {
    SortBits(launch, 0, 1, Argument<unsigned>(launch, 4), Argument<int>(launch, 5), Argument<int>(launch, 6));
}

void InclusiveSum(const Launch& launch) {
    if (Argument<int>(launch, 3) != 0) Stop("a scan launch from tile %d", Argument<int>(launch, 3));
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "scan in");
    const DeviceSpan<int> out(Argument<int*>(launch, 1), "scan out");
    const long long n = Argument<unsigned>(launch, 6);
    unsigned sum = 0;
    for (long long i = 0; i < n; ++i) out[i] = static_cast<int>(sum += static_cast<unsigned>(in[i]));
    Note("scan: %lld elements, total %d", n, static_cast<int>(sum));
}

// CUB kernels whose results (digit histograms, tile states) only the kernels above read, which
// the stand-in does whole without them.
void Bookkeeping(const Launch&) {}

struct LibraryKernel {
    const char* nameHas;
    void (*run)(const Launch&);
};

constexpr LibraryKernel kLibraryKernels[] = {
    {"DeviceRadixSortOnesweepKernel", OnesweepPass},
    {"DeviceRadixSortSingleTileKernel", SingleTileSort},
    {"DeviceRadixSortHistogramKernel", Bookkeeping},
    {"DeviceRadixSortExclusiveSumKernel", Bookkeeping},
    {"DeviceScanInitKernel", Bookkeeping},
    {"DeviceScanKernel", InclusiveSum},
};

std::string Demangle(const char* name) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                               &std::free);
    return status == 0 ? std::string(readable.get()) : std::string(name);
}

// The readable name up to its template arguments: "cub::...::DeviceScanKernel".
std::string ShortName(const std::string& readable) {
    const size_t open = readable.find('<');
    std::string head = readable.substr(0, open == std::string::npos ? readable.find('(') : open);
    const size_t space = head.rfind(' ');
    return space == std::string::npos ? head : head.substr(space + 1);
}

cudaError_t Run(const Kernel* kernel, dim3 grid, dim3 block, void** args) {
    if (kernel == nullptr) Stop("a launch of a function that was never registered");
    if (!IsDevice(t_device)) return Record(cudaErrorInvalidDevice);
    if (ImageFor(*kernel, Devices()[t_device]) == nullptr) return Record(cudaErrorNoKernelImageForDevice);
    const long long threads = static_cast<long long>(block.x) * block.y * block.z;
    if (threads < 1 || threads > kMaxThreadsPerBlock || grid.x < 1 || grid.y < 1 || grid.z < 1) {
        return Record(cudaErrorInvalidConfiguration);
    }
    if (grid.y != 1 || grid.z != 1 || block.y != 1 || block.z != 1) {
        Stop("%s launched on more than one dimension", kernel->readable.c_str());
    }
    const Launch launch{kernel, grid, block, args};
    if (const ProgramKernel* program = FindProgramKernel(kernel->name)) {
        CheckArgumentBlock(launch, *program);
        Note("launch %s: %u blocks of %u threads", program->name, grid.x, block.x);
        program->run(launch);
        return cudaSuccess;
    }
    for (const LibraryKernel& library : kLibraryKernels) {
        if (kernel->readable.find(library.nameHas) != std::string::npos) {
            Note("launch %s: %u blocks of %u threads", ShortName(kernel->readable).c_str(), grid.x, block.x);
            library.run(launch);
            return cudaSuccess;
        }
    }
    Stop("no host version of %s", kernel->readable.c_str());
}

// ----- launch configurations pushed by nvcc's launch code

struct Configuration {
    dim3 grid;
    dim3 block;
    size_t sharedMem;
    void* stream;
};
thread_local std::vector<Configuration> t_configurations;

bool IsValidCopy(cudaMemcpyKind kind, const void* dst, const void* src, size_t count) {
    switch (kind) {
        case cudaMemcpyHostToDevice: return IsDeviceRange(dst, count) && src != nullptr;
        case cudaMemcpyDeviceToHost: return IsDeviceRange(src, count) && dst != nullptr;
        case cudaMemcpyDeviceToDevice: return IsDeviceRange(src, count) && IsDeviceRange(dst, count);
        default: return false;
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
    const size_t blocks = (std::max<size_t>(size, 1) + kAllocationAlignment - 1) / kAllocationAlignment;
    const size_t rounded = blocks * kAllocationAlignment;
    void* block = std::aligned_alloc(kAllocationAlignment, rounded);
    if (block == nullptr) return Record(cudaErrorMemoryAllocation);
    Allocations()[static_cast<unsigned char*>(block)] = size;
    *devPtr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (devPtr == nullptr) return cudaSuccess;
    if (Allocations().erase(static_cast<unsigned char*>(devPtr)) == 0) return Record(cudaErrorInvalidDevicePointer);
    std::free(devPtr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (!IsValidCopy(kind, dst, src, count)) return Record(cudaErrorInvalidValue);
    std::memcpy(dst, src, count);
    if (kind == cudaMemcpyDeviceToDevice) Note("device copy: %zu bytes, %p -> %p", count, src, dst);
    return cudaSuccess;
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
    const cudaError_t error = t_lastError;
    t_lastError = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError() {
    return t_lastError;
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
    const Kernel* kernel = FindKernel(func);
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
    return Run(FindKernel(func), gridDim, blockDim, args);
}

// CUB's launches on GPUs of major 9 and later, with launch attributes that a host run ignores.
cudaError_t cudaLaunchKernelExC(const cudaLaunchConfig_t* config, const void* func, void** args) {
    return Run(FindKernel(func), config->gridDim, config->blockDim, args);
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
    Modules().push_back(std::make_unique<Module>(Module{ReadImages(wrapper->data)}));
    return reinterpret_cast<void**>(Modules().back().get());
}

void __cudaRegisterFatBinaryEnd(void** fatCubinHandle) {
    for (const auto& kernel : Kernels()) {
        if (kernel->module != reinterpret_cast<const Module*>(fatCubinHandle)) continue;
        if (const ProgramKernel* program = FindProgramKernel(kernel->name)) CheckCompiledLayout(*kernel, *program);
    }
}

void __cudaUnregisterFatBinary(void**) {}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char*, const char* deviceName, int, uint3*,
                            uint3*, dim3*, dim3*, int*) {
    Kernels().push_back(std::make_unique<Kernel>(
        Kernel{hostFun, deviceName, Demangle(deviceName), reinterpret_cast<const Module*>(fatCubinHandle)}));
}

void __cudaRegisterVar(void**, char*, char*, const char*, int, size_t, int, int) {}

// Whether a module's managed variables are ready: the stand-in keeps none.
char __cudaInitModule(void**) {
    return 1;
}

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, CUstream_st* stream) {
    t_configurations.push_back(Configuration{gridDim, blockDim, sharedMem, stream});
    return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, void* stream) {
    if (t_configurations.empty()) return Record(cudaErrorMissingConfiguration);
    const Configuration configuration = t_configurations.back();
    t_configurations.pop_back();
    *gridDim = configuration.grid;
    *blockDim = configuration.block;
    *sharedMem = configuration.sharedMem;
    *static_cast<void**>(stream) = configuration.stream;
    return cudaSuccess;
}

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* hostFunction) {
    *kernel = reinterpret_cast<cudaKernel_t>(const_cast<standin::Kernel*>(FindKernel(hostFunction)));
    return *kernel == nullptr ? Record(cudaErrorInvalidDeviceFunction) : cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void** args, size_t, cudaStream_t) {
    return Run(reinterpret_cast<const standin::Kernel*>(kernel), gridDim, blockDim, args);
}

}  // extern "C"
