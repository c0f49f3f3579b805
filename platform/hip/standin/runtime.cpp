// A stand-in for the HIP runtime, for running the hip flavour's programs without an AMD GPU: the
// clang-built program, the real glue and the real plan layer link against it in place of the
// installed runtime. It keeps device memory in host memory and checks every access of a kernel
// against it (core.h); it runs host versions of the program's three kernels from the argument
// block, after checking that the block's arguments sit at the offsets that the compiler laid out
// in every code object; and it does in one step on the host what each of rocPRIM's kernels leaves
// behind (a digit pass of the sort, the scan), so that rocPRIM's own host-side dispatch runs
// unchanged on top of it.
//
// Devices come from UNIQUE_STANDIN_DEVICES, a list of <processor>x<compute units> (default
// "gfx90ax110"). When UNIQUE_STANDIN_TRACE names a file, every launch and device copy is written
// to it, one line each. Anything the stand-in does not serve stops the process with a message on
// standard error: it never lets a launch it cannot check pass silently.
#include <hip/hip_runtime_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "code_object.h"
#include "core.h"

namespace standin {
namespace {

constexpr int kClockRateKHz = 1700000;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxGridX = 2147483647;
constexpr int kMaxGridYZ = 65535;
constexpr size_t kSharedPerBlock = 64 * 1024;
constexpr size_t kGlobalMemory = size_t{16} << 30;
// Wave size: 64 lanes on GCN and CDNA (gfx8, gfx9), 32 on RDNA (gfx10 and later) by default.
constexpr int kWave64 = 64, kWave32 = 32;
constexpr int kFirstRdnaMajor = 10;
constexpr int kAmdVendorId = 0x1002;

// ----- devices

struct Device {
    std::string processor;  // "gfx90a"
    int computeUnits;
    int major;     // gfx90a: 9; gfx1030: 10
    int minor;     // gfx90a: 0; gfx1030: 3
    int stepping;  // gfx90a: 10; gfx1030: 0
};

// A processor name split as the runtime reports it: the last hex digit is the stepping, the one
// before it the minor version, the rest the major version ("gfx90a" is 9.0.10).
Device ParseDevice(const std::string& processor, int computeUnits) {
    const std::string digits = processor.substr(3);
    if (processor.rfind("gfx", 0) != 0 || digits.size() < 3) Stop("'%s' is not a GPU processor", processor.c_str());
    const int major = std::stoi(digits.substr(0, digits.size() - 2));
    const int minor = std::stoi(digits.substr(digits.size() - 2, 1), nullptr, 16);
    const int stepping = std::stoi(digits.substr(digits.size() - 1), nullptr, 16);
    return Device{processor, computeUnits, major, minor, stepping};
}

const std::vector<Device>& Devices() {
    static const std::vector<Device> devices = [] {
        const char* list = std::getenv("UNIQUE_STANDIN_DEVICES");
        const std::string text = list == nullptr ? "gfx90ax110" : list;
        std::vector<Device> parsed;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find(',', at), text.size());
            const std::string item = text.substr(at, end - at);
            const size_t x = item.rfind('x');
            int computeUnits = 0, used = 0;
            if (x == std::string::npos || std::sscanf(item.c_str() + x + 1, "%d%n", &computeUnits, &used) != 1 ||
                x + 1 + used != item.size()) {
                Stop("UNIQUE_STANDIN_DEVICES '%s' is not a list of <processor>x<compute units>", text.c_str());
            }
            parsed.push_back(ParseDevice(item.substr(0, x), computeUnits));
            at = end + 1;
        }
        return parsed;
    }();
    return devices;
}

// The current device of each host thread, as the runtime keeps it.
thread_local int t_device = 0;
using LastHipError = LastError<hipError_t, hipSuccess>;

hipError_t Record(hipError_t error) {
    return LastHipError::Record(error);
}

bool IsDevice(int device) {
    return device >= 0 && device < static_cast<int>(Devices().size());
}

// ----- registered code

using RegisteredKernel = Kernel<CodeObject>;
using Code = Registry<CodeObject>;

// Whether the runtime has code for `kernel` on `device`: a code object for exactly its processor
// (a code object of one processor never runs on another).
bool HasCodeFor(const RegisteredKernel& kernel, const Device& device) {
    for (const CodeObject& object : kernel.module->images) {
        if (object.processor == device.processor) return true;
    }
    return false;
}

// Stops unless every code object of `kernel` lays out its parameters as `program` does.
void CheckCompiledLayout(const RegisteredKernel& kernel, const ProgramKernel& program) {
    int objects = 0;
    for (const CodeObject& object : kernel.module->images) {
        CheckImageLayout(kernel.name, program, CompiledParameters(object, kernel.name), object.processor + " code object");
        ++objects;
    }
    NoteLayoutChecked(kernel.name, program, objects);
}

// ----- what rocPRIM's kernels leave behind

// One digit pass of the sort: keys_input (0) to keys_output (1), size (4), on bits from bit (7)
// for current_radix_bits (8).
void SortAndScatter(const Launch& launch, const std::string&) {
    const int bit = static_cast<int>(Argument<unsigned>(launch, 7));
    SortBits(Argument<void*>(launch, 0), Argument<void*>(launch, 1), Argument<unsigned>(launch, 4), bit,
             bit + static_cast<int>(Argument<unsigned>(launch, 8)));
}

// The unsigned template argument `index` (from 0) of the kernel named `readable`: 1 for the
// items per thread of "sort_single_kernel<1024u, 1u, false, ...>".
unsigned TemplateArgument(const std::string& readable, size_t index) {
    size_t at = readable.find('<');
    for (size_t i = 0; i < index && at != std::string::npos; ++i) at = readable.find(',', at + 1);
    if (at == std::string::npos) Stop("%s has no template argument %zu", readable.c_str(), index);
    return static_cast<unsigned>(std::strtoul(readable.c_str() + at + 1, nullptr, 10));
}

// Copies n keys from `in` to `out` (through host memory, as the two may be one buffer) with each
// run of `width` keys sorted stably on the bits of `mask` (none: a plain copy).
void SortRuns(const void* inKeys, void* outKeys, long long n, long long width, unsigned mask) {
    const DeviceSpan<unsigned> in(inKeys, "keys in");
    const DeviceSpan<unsigned> out(outKeys, "keys out");
    std::vector<unsigned> keys(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) keys[i] = in[i];
    for (long long first = 0; first < n; first += width) {
        std::stable_sort(keys.begin() + first, keys.begin() + std::min(n, first + width),
                         [mask](unsigned a, unsigned b) { return (a & mask) < (b & mask); });
    }
    for (long long i = 0; i < n; ++i) out[i] = keys[i];
}

// The block sort of the merge sort (and of a single block): keys_input (0) to keys_output (1),
// size (4), each block's BlockSize x ItemsPerThread keys on bits from bit (5) for
// current_radix_bits (6).
void SortSingle(const Launch& launch, const std::string& readable) {
    const long long tile = static_cast<long long>(TemplateArgument(readable, 0)) * TemplateArgument(readable, 1);
    const unsigned bit = Argument<unsigned>(launch, 5), bits = Argument<unsigned>(launch, 6);
    const unsigned mask = bits >= 32 ? ~0u : ((1u << bits) - 1u) << bit;
    const long long n = Argument<unsigned>(launch, 4);
    SortRuns(Argument<void*>(launch, 0), Argument<void*>(launch, 1), n, tile, mask);
    Note("block sort: %lld keys in tiles of %lld, bits %u to %u", n, tile, bit, bit + bits);
}

// One merge pass: keys_input (0) to keys_output (1), input_size (2 x 2 = 4), runs of
// merge_items_per_block_size (5) merged in pairs under the comparison (6), whose only state, when
// it compares some bits only, is their mask.
void BlockMerge(const Launch& launch, const std::string& readable) {
    const bool masked = readable.find("radix_merge_compare<false, true") != std::string::npos;
    const unsigned mask = masked ? Argument<unsigned>(launch, 6) : ~0u;
    const long long n = static_cast<long long>(Argument<size_t>(launch, 4));
    const long long width = Argument<unsigned>(launch, 5);
    // Merging two sorted runs stably is sorting their union stably.
    SortRuns(Argument<void*>(launch, 0), Argument<void*>(launch, 1), n, 2 * width, mask);
    Note("merge pass: %lld keys, runs of %lld", n, width);
}

// A copy of keys: input (0), size (1), output (2).
void Transform(const Launch& launch, const std::string&) {
    const long long n = static_cast<long long>(Argument<size_t>(launch, 1));
    SortRuns(Argument<void*>(launch, 0), Argument<void*>(launch, 2), n, n, 0);
    Note("transform: %lld keys", n);
}

// The scan of one launch: input (0) to output (1), size (2); a launch that continues an earlier
// one (override_first_value, 10) takes sizes past rocPRIM's grid limit, which no plan reaches.
void LookbackScan(const Launch& launch, const std::string&) {
    if (Argument<bool>(launch, 10)) Stop("a scan launch that continues an earlier one");
    InclusiveSum(Argument<void*>(launch, 0), Argument<void*>(launch, 1), static_cast<long long>(Argument<size_t>(launch, 2)));
}

// rocPRIM kernels whose results (digit counts, scan states) only the kernels above read, which
// the stand-in does whole without them.
void Bookkeeping(const Launch&, const std::string&) {}

constexpr LibraryKernel kLibraryKernels[] = {
    {"rocprim::detail::fill_digit_counts_kernel<", Bookkeeping},
    {"rocprim::detail::scan_batches_kernel<", Bookkeeping},
    {"rocprim::detail::scan_digits_kernel<", Bookkeeping},
    {"rocprim::detail::sort_and_scatter_kernel<", SortAndScatter},
    {"rocprim::detail::init_lookback_scan_state_kernel<", Bookkeeping},
    {"rocprim::detail::lookback_scan_kernel<", LookbackScan},
    {"rocprim::detail::sort_single_kernel<", SortSingle},
    {"rocprim::detail::radix_block_merge_kernel<", BlockMerge},
    {"rocprim::detail::transform_kernel<", Transform},
};

hipError_t Run(const RegisteredKernel* kernel, dim3 grid, dim3 block, void** args) {
    if (kernel == nullptr) Stop("a launch of a function that was never registered");
    if (!IsDevice(t_device)) return Record(hipErrorInvalidDevice);
    if (!HasCodeFor(*kernel, Devices()[t_device])) return Record(hipErrorNoBinaryForGpu);
    const std::optional<Launch> launch = OneDimensionalLaunch(grid, block, args, kMaxThreadsPerBlock, kernel->readable);
    if (!launch) return Record(hipErrorInvalidConfiguration);
    RunOnHost(kernel->name, kernel->readable, *launch, kLibraryKernels);
    return hipSuccess;
}

// ----- launch configurations pushed by the compiler's launch code

using PushedConfigurations = Configurations<dim3, hipStream_t>;

// The direction of a copy of `kind`; none for a kind the stand-in does not copy.
std::optional<CopyDirection> DirectionOf(hipMemcpyKind kind) {
    switch (kind) {
        case hipMemcpyHostToDevice: return CopyDirection::HostToDevice;
        case hipMemcpyDeviceToHost: return CopyDirection::DeviceToHost;
        case hipMemcpyDeviceToDevice: return CopyDirection::DeviceToDevice;
        default: return std::nullopt;
    }
}

}  // namespace
}  // namespace standin

using namespace standin;

// ----- the runtime's interface, as far as the program, the glue and rocPRIM use it

extern "C" {

hipError_t hipGetDeviceCount(int* count) {
    *count = static_cast<int>(Devices().size());
    return hipSuccess;
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device) {
    if (!IsDevice(device)) return Record(hipErrorInvalidDevice);
    const Device& d = Devices()[device];
    *prop = hipDeviceProp_t{};
    std::snprintf(prop->name, sizeof prop->name, "Stand-in GPU %s (%d compute units)", d.processor.c_str(),
                  d.computeUnits);
    // The target ID as the runtime reports it: RDNA processors carry no xnack feature.
    std::snprintf(prop->gcnArchName, sizeof prop->gcnArchName, "%s%s", d.processor.c_str(),
                  d.major >= kFirstRdnaMajor ? "" : ":xnack-");
    prop->gcnArch = d.major * 100 + d.minor * 10 + d.stepping;
    prop->major = d.major;
    prop->minor = d.minor;
    prop->multiProcessorCount = d.computeUnits;
    prop->clockRate = kClockRateKHz;
    prop->totalGlobalMem = kGlobalMemory;
    prop->sharedMemPerBlock = kSharedPerBlock;
    prop->maxThreadsPerBlock = kMaxThreadsPerBlock;
    prop->warpSize = d.major >= kFirstRdnaMajor ? kWave32 : kWave64;
    prop->maxGridSize[0] = kMaxGridX;
    prop->maxGridSize[1] = prop->maxGridSize[2] = kMaxGridYZ;
    prop->pciDeviceID = kAmdVendorId;
    return hipSuccess;
}

hipError_t hipSetDevice(int device) {
    if (!IsDevice(device)) return Record(hipErrorInvalidDevice);
    t_device = device;
    return hipSuccess;
}

hipError_t hipGetDevice(int* device) {
    *device = t_device;
    return hipSuccess;
}

hipError_t hipMalloc(void** ptr, size_t size) {
    void* block = AllocateDevice(size);
    if (block == nullptr) return Record(hipErrorOutOfMemory);
    *ptr = block;
    return hipSuccess;
}

hipError_t hipFree(void* ptr) {
    if (ptr == nullptr) return hipSuccess;
    return ReleaseDevice(ptr) ? hipSuccess : Record(hipErrorInvalidDevicePointer);
}

hipError_t hipMemcpy(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind) {
    const std::optional<CopyDirection> direction = DirectionOf(kind);
    return direction && CopyMemory(dst, src, sizeBytes, *direction) ? hipSuccess : Record(hipErrorInvalidValue);
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t sizeBytes, hipMemcpyKind kind, hipStream_t) {
    return hipMemcpy(dst, src, sizeBytes, kind);
}

// Every operation has finished when its call returns.
hipError_t hipStreamSynchronize(hipStream_t) {
    return hipSuccess;
}

hipError_t hipGetLastError() {
    return LastHipError::Take();
}

// The runtime's texts in this ROCm release are the errors' names.
const char* hipGetErrorString(hipError_t error) {
    switch (error) {
        case hipSuccess: return "hipSuccess";
        case hipErrorInvalidValue: return "hipErrorInvalidValue";
        case hipErrorOutOfMemory: return "hipErrorOutOfMemory";
        case hipErrorInvalidConfiguration: return "hipErrorInvalidConfiguration";
        case hipErrorInvalidDevice: return "hipErrorInvalidDevice";
        case hipErrorInvalidDevicePointer: return "hipErrorInvalidDevicePointer";
        case hipErrorMissingConfiguration: return "hipErrorMissingConfiguration";
        case hipErrorNoBinaryForGpu: return "hipErrorNoBinaryForGpu";
        case hipErrorNoDevice: return "hipErrorNoDevice";
        default: return "hipErrorUnknown";
    }
}

hipError_t hipLaunchKernel(const void* function_address, dim3 numBlocks, dim3 dimBlocks, void** args, size_t,
                           hipStream_t) {
    return Run(Code::Find(function_address), numBlocks, dimBlocks, args);
}

// The compiler's registration and launch code.

void** __hipRegisterFatBinary(const void* data) {
    struct Wrapper {
        unsigned magic;
        unsigned version;
        const void* binary;
        const void* unused;
    };
    const auto* wrapper = static_cast<const Wrapper*>(data);
    return reinterpret_cast<void**>(const_cast<Module<CodeObject>*>(Code::AddModule(ReadBundle(wrapper->binary))));
}

void __hipUnregisterFatBinary(void**) {}

void __hipRegisterFunction(void** modules, const void* hostFunction, char*, const char* deviceName, unsigned, void*,
                           void*, void*, void*, int*) {
    const RegisteredKernel& kernel =
        Code::AddKernel(hostFunction, deviceName, reinterpret_cast<const Module<CodeObject>*>(modules));
    if (const ProgramKernel* program = FindProgramKernel(deviceName)) CheckCompiledLayout(kernel, *program);
}

hipError_t __hipPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, hipStream_t stream) {
    PushedConfigurations::Push({gridDim, blockDim, sharedMem, stream});
    return hipSuccess;
}

hipError_t __hipPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, hipStream_t* stream) {
    const auto configuration = PushedConfigurations::Pop();
    if (!configuration) return Record(hipErrorMissingConfiguration);
    *gridDim = configuration->grid;
    *blockDim = configuration->block;
    *sharedMem = configuration->sharedMem;
    *stream = configuration->stream;
    return hipSuccess;
}

}  // extern "C"
