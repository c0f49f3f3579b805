// What the stand-in runtimes of the GPU flavours share (platform/cuda/standin, platform/hip/standin):
// stopping with a message, the trace, device memory kept in host memory with every kernel access
// checked against its allocation, host versions of the program's three kernels with the parameter
// layout of their signatures, and what the libraries' sort passes and scans leave behind. Only
// the host thread calls a runtime in these programs, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace standin {

// Writes "stand-in runtime: <message>" to standard error and aborts: anything the stand-in does
// not serve stops the process rather than passing unchecked.
[[noreturn]] void Stop(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line to the file UNIQUE_STANDIN_TRACE names; nothing when it is unset.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ----- device memory

// What runtimes guarantee of a device allocation's alignment.
inline constexpr size_t kAllocationAlignment = 256;

// A new allocation of `size` bytes (at least one block of kAllocationAlignment); null when the
// host has no memory for it.
void* AllocateDevice(size_t size);
// Releases an allocation by its start; false when `p` starts none.
bool ReleaseDevice(void* p);
// The bytes of device memory from `p` to the end of its allocation; 0 outside device memory.
size_t BytesFrom(const void* p);
// True when `bytes` bytes from non-null `p` lie inside one allocation.
bool IsDeviceRange(const void* p, size_t bytes);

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

private:
    T* base_;
    size_t count_;
    const char* what_;
};

// ----- launches

// A one-dimensional launch: its grid, its blocks and the addresses of its arguments.
struct Launch {
    unsigned blocks;
    unsigned threadsPerBlock;
    void** args;
    long long threads() const { return static_cast<long long>(blocks) * threadsPerBlock; }
};

// The argument `index` of `launch`, read as a T.
template <typename T>
T Argument(const Launch& launch, size_t index) {
    T value;
    std::memcpy(&value, launch.args[index], sizeof value);
    return value;
}

// One kernel parameter as compiled: where it sits in the parameter block and its size.
struct Parameter {
    size_t offset;
    size_t size;
    bool operator==(const Parameter&) const = default;
};

// A host version of one of the program's kernels, with the parameter layout its signature gives.
struct ProgramKernel {
    const char* name;  // mangled, as the compiled code names it
    void (*run)(const Launch&);
    std::vector<Parameter> layout;
};

// The program's kernel named `name` (mangled); null for any other kernel.
const ProgramKernel* FindProgramKernel(const std::string& name);

// Stops unless the launch's argument addresses are one block with each argument at its offset.
void CheckArgumentBlock(const Launch& launch, const ProgramKernel& program);

// The readable form of the mangled name `name`; `name` itself when it does not demangle.
std::string Demangle(const char* name);
// The readable name up to its template arguments: "cub::...::DeviceScanKernel".
std::string ShortName(const std::string& readable);

// ----- what the libraries' kernels leave behind

// Sorts n keys from `in` to `out` stably on bits [begin, end), as one or more digit passes do,
// and notes the pass.
void SortBits(const void* in, void* out, long long n, int begin, int end);

// Writes the inclusive sum of n ints from `in` to `out`, and notes the total.
void InclusiveSum(const void* in, void* out, long long n);

}  // namespace standin
