// The stand-in runtimes' shared part (core.h).
#include "core.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <type_traits>

#include "../launch_layout.h"
#include "kernels.h"

namespace standin {
namespace {

// The trace file, or null when tracing is off.
std::FILE* Trace() {
    // Runs once, at the first call. A path that cannot be opened also leaves the pointer null, so
    // tracing is then silently off; "w" empties an existing file.
    static std::FILE* const file = [] {
        const char* path = std::getenv("UNIQUE_STANDIN_TRACE");
        return path == nullptr ? nullptr : std::fopen(path, "w");
    }();
    return file;
}

// The live allocations by start and requested size.
std::map<const unsigned char*, size_t>& Allocations() {
    // The order of the keys matters: BytesFrom finds the allocation around an interior pointer by
    // its nearest lower start, which an unordered map could not give.
    static std::map<const unsigned char*, size_t> allocations;
    return allocations;
}

// ----- the program's kernels, run on the host from their argument block; each host version has
// its kernel's name, by which the program's kernel list (kernels.h) finds it

void Kernel_MarkUnique(const Launch& launch) {
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "inSortedArray");
    const DeviceSpan<int> selection(Argument<int*>(launch, 1), "outSelectionArray");
    const int numElems = Argument<int>(launch, 2);
    for (long long i = 0; i < launch.threads() && i < numElems; ++i) {
        // Testing i == 0 first keeps in[-1] from being read, which DeviceSpan would stop on.
        // Sorted input 3 3 5 gives 1 0 1.
        selection[i] = (i == 0 || in[i - 1] != in[i]) ? 1 : 0;
    }
}

// Runs block by block in two phases: the first loop fills the tile, the second compares neighbours
// in it. Both have the same bounds, so a short last block never reads entries left over from the
// block before.
void Kernel_MarkUnique2(const Launch& launch) {
    if (launch.threadsPerBlock > BLOCK_SIZE) {
        Stop("Kernel_MarkUnique2 with %u threads per block overruns its tile", launch.threadsPerBlock);
    }
    const DeviceSpan<int> in(Argument<int*>(launch, 0), "inSortedArray");
    const DeviceSpan<int> selection(Argument<int*>(launch, 1), "outSelectionArray");
    const int numElems = Argument<int>(launch, 2);
    // Element t of a block sits in slot t + 1, and slot 0 holds the element before the block,
    // hence one slot more than BLOCK_SIZE.
    std::array<int, BLOCK_SIZE + 1> tile{};
    for (long long first = 0; first < launch.threads(); first += launch.threadsPerBlock) {
        for (long long t = 0; t < launch.threadsPerBlock && first + t < numElems; ++t) {
            const long long i = first + t;
            tile[t + 1] = in[i];
            // The first element has no predecessor, so slot 0 gets a value sure to differ from it
            // and the element is marked. The unsigned addition wraps for the largest int, where a
            // signed one would overflow.
            if (i == 0) tile[0] = static_cast<int>(static_cast<unsigned>(tile[1]) + 1u);
            else if (t == 0) tile[0] = in[i - 1];
        }
        for (long long t = 0; t < launch.threadsPerBlock && first + t < numElems; ++t) {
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
        // With in 3 3 5, selection 1 0 1, addresses 1 1 2 and offset -1, this writes out[0] = 3
        // and out[1] = 5. The index is summed in 64 bits, so it cannot wrap before DeviceSpan
        // checks it.
        if (selection[i] == 1) out[static_cast<long long>(addresses[i]) + offset] = in[i];
    }
}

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
// `parameters` arrives with its own parentheses, so `void parameters` spells a function type such
// as void(int*, int*, int), from which Layout deduces its pack.
#define UNIQUE_PROGRAM_KERNEL(kernel, entryName, parameters) \
    {entryName, kernel, Layout(std::type_identity<void parameters>{})},
    static const std::vector<ProgramKernel> kernels{UNIQUE_KERNELS(UNIQUE_PROGRAM_KERNEL)};
#undef UNIQUE_PROGRAM_KERNEL
    return kernels;
}

}  // namespace

void Stop(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("stand-in runtime: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputs("\n", stderr);
    va_end(arguments);
    std::abort();
}

// Flushes after every line, so that the trace written so far survives the abort in Stop.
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

void* AllocateDevice(size_t size) {
    // Rounds up to whole blocks, since aligned_alloc wants a multiple of the alignment: size 0
    // counts as 1 and takes 256 bytes, size 257 takes 512.
    const size_t blocks = (std::max<size_t>(size, 1) + kAllocationAlignment - 1) / kAllocationAlignment;
    void* block = std::aligned_alloc(kAllocationAlignment, blocks * kAllocationAlignment);
    // Records the requested size, not the rounded one, so an access that runs into the padding
    // still counts as outside the allocation.
    if (block != nullptr) Allocations()[static_cast<unsigned char*>(block)] = size;
    return block;
}

bool ReleaseDevice(void* p) {
    // Erasing comes first and decides: null, an interior pointer or a block already released is no
    // key, so free is not reached.
    if (Allocations().erase(static_cast<unsigned char*>(p)) == 0) return false;
    std::free(p);
    return true;
}

size_t BytesFrom(const void* p) {
    const auto* at = static_cast<const unsigned char*>(p);
    // upper_bound gives the first start above `at`, so the entry before it is the only one that
    // can contain `at`. For an allocation of 100 bytes, start + 40 yields 60 and start + 100
    // yields 0.
    auto found = Allocations().upper_bound(at);
    if (found == Allocations().begin()) return 0;
    --found;
    const size_t into = static_cast<size_t>(at - found->first);
    return into < found->second ? found->second - into : 0;
}

bool IsDeviceRange(const void* p, size_t bytes) {
    // With `bytes` 0 any non-null pointer passes, so an empty copy succeeds.
    return p != nullptr && BytesFrom(p) >= bytes;
}

bool CopyMemory(void* dst, const void* src, size_t count, CopyDirection direction) {
    // The host side is checked for null only, because the allocation table knows nothing of host
    // memory.
    const bool valid = direction == CopyDirection::HostToDevice   ? IsDeviceRange(dst, count) && src != nullptr
                       : direction == CopyDirection::DeviceToHost ? IsDeviceRange(src, count) && dst != nullptr
                                                                  : IsDeviceRange(src, count) && IsDeviceRange(dst, count);
    if (!valid) return false;
    std::memcpy(dst, src, count);
    if (direction == CopyDirection::DeviceToDevice) Note("device copy: %zu bytes, %p -> %p", count, src, dst);
    return true;
}

const ProgramKernel* FindProgramKernel(const std::string& name) {
    for (const ProgramKernel& kernel : ProgramKernels()) {
        if (name == kernel.name) return &kernel;
    }
    return nullptr;
}

void CheckArgumentBlock(const Launch& launch, const ProgramKernel& program) {
    // The first argument's address serves as the start of the block, so a parameter with offset 16
    // must lie exactly 16 bytes after args[0].
    const auto* block = static_cast<const unsigned char*>(launch.args[0]);
    for (size_t i = 0; i < program.layout.size(); ++i) {
        if (static_cast<const unsigned char*>(launch.args[i]) != block + program.layout[i].offset) {
            Stop("argument %zu of %s is not at offset %zu of its block", i, program.name, program.layout[i].offset);
        }
    }
}

void CheckImageLayout(const std::string& kernel, const ProgramKernel& program,
                      const std::optional<std::vector<Parameter>>& compiled, const std::string& image) {
    if (!compiled) Stop("the %s holds no %s", image.c_str(), kernel.c_str());
    // Compares the number of parameters, their order, and the offset and size of each.
    if (*compiled != program.layout) Stop("%s is laid out differently in the %s", kernel.c_str(), image.c_str());
}

// Checks nothing itself: `images` is the caller's count, to be passed after CheckImageLayout has
// returned for those images.
void NoteLayoutChecked(const std::string& kernel, const ProgramKernel& program, int images) {
    Note("layout %s: %zu parameters at the compiled offsets in %d images", kernel.c_str(), program.layout.size(), images);
}

void RunOnHost(const std::string& name, const std::string& readable, const Launch& launch,
               std::span<const LibraryKernel> library) {
    if (const ProgramKernel* program = FindProgramKernel(name)) {
        CheckArgumentBlock(launch, *program);
        Note("launch %s: %u blocks of %u threads", program->name, launch.blocks, launch.threadsPerBlock);
        program->run(launch);
        return;
    }
    // The first match wins, so an entry whose text is part of another's must come after the more
    // specific one. Argument blocks of library kernels are not compared with a layout here.
    for (const LibraryKernel& kernel : library) {
        if (readable.find(kernel.nameHas) != std::string::npos) {
            Note("launch %s: %u blocks of %u threads", ShortName(readable).c_str(), launch.blocks, launch.threadsPerBlock);
            kernel.run(launch, readable);
            return;
        }
    }
    Stop("no host version of %s", readable.c_str());
}

std::string Demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, hence free as the deleter; on failure it returns
    // null, and the mangled name is used.
    const std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                               &std::free);
    return status == 0 ? std::string(readable.get()) : std::string(name);
}

// Cuts at the first '<', or at the first '(' when there is none, then drops a return type before
// the last space: "void a::B<int>(int*)" becomes "a::B".
std::string ShortName(const std::string& readable) {
    const size_t open = readable.find('<');
    std::string head = readable.substr(0, open == std::string::npos ? readable.find('(') : open);
    const size_t space = head.rfind(' ');
    return space == std::string::npos ? head : head.substr(space + 1);
}

void SortBits(const void* inKeys, void* outKeys, long long n, int begin, int end) {
    const DeviceSpan<unsigned> in(inKeys, "keys in");
    const DeviceSpan<unsigned> out(outKeys, "keys out");
    // Sorting a copy lets inKeys and outKeys be the same array.
    std::vector<unsigned> keys(static_cast<size_t>(n));
    for (long long i = 0; i < n; ++i) keys[i] = in[i];
    // Bits 4 to 8 give ((1 << 4) - 1) << 4 = 0xF0. A full 32-bit range is handled apart, since
    // shifting a 32-bit value by 32 is undefined.
    const unsigned mask = end - begin >= 32 ? ~0u : ((1u << (end - begin)) - 1u) << begin;
    // Stability keeps the order of an earlier pass on lower bits among keys that are equal in this
    // one.
    std::stable_sort(keys.begin(), keys.end(), [mask](unsigned a, unsigned b) { return (a & mask) < (b & mask); });
    for (long long i = 0; i < n; ++i) out[i] = keys[i];
    Note("sort pass: %lld keys, bits %d to %d, %p -> %p", n, begin, end, inKeys, outKeys);
}

void InclusiveSum(const void* inInts, void* outInts, long long n) {
    const DeviceSpan<int> in(inInts, "scan in");
    const DeviceSpan<int> out(outInts, "scan out");
    unsigned sum = 0;
    // Each input is read before its output is written, so the scan works in place. The unsigned
    // sum wraps on overflow instead of being undefined; 1 0 1 gives 1 1 2.
    for (long long i = 0; i < n; ++i) out[i] = static_cast<int>(sum += static_cast<unsigned>(in[i]));
    Note("scan: %lld elements, total %d", n, static_cast<int>(sum));
}

}  // namespace standin
