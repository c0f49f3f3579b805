// What the stand-in runtimes of the GPU flavours share (platform/cuda/standin, platform/hip/standin):
// stopping with a message, the trace, device memory kept in host memory with every kernel access
// checked against its allocation, host versions of the program's three kernels with the parameter
// layout of their signatures, and what the libraries' sort passes and scans leave behind. Only
// the host thread calls a runtime in these programs, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin {

// Writes "stand-in runtime: <message>" to standard error and aborts: anything the stand-in does
// not serve stops the process rather than passing unchecked.
[[noreturn]] void Stop(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one line to the file UNIQUE_STANDIN_TRACE names; nothing when it is unset.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ----- runtime state of each host thread

// The last error of each host thread, as a runtime keeps it: a failing call records its error,
// and reading it clears it.
template <typename Error, Error kSuccess>
class LastError {
public:
    // Records `error` unless it is kSuccess; returns it.
    static Error Record(Error error) {
        if (error != kSuccess) error_ = error;
        return error;
    }
    // The last error recorded, which is then cleared.
    static Error Take() {
        const Error error = error_;
        error_ = kSuccess;
        return error;
    }
    // The last error recorded, left in place.
    static Error Peek() { return error_; }

private:
    static inline thread_local Error error_ = kSuccess;
};

// The launch configurations that the compiler's launch code pushes before a launch and pops in
// it, per host thread.
template <typename Dim3, typename Stream>
class Configurations {
public:
    struct Configuration {
        Dim3 grid;
        Dim3 block;
        size_t sharedMem;
        Stream stream;
    };
    static void Push(const Configuration& configuration) { pending_.push_back(configuration); }
    // The configuration pushed last, taken off; none when nothing is pending.
    static std::optional<Configuration> Pop() {
        if (pending_.empty()) return std::nullopt;
        const Configuration configuration = pending_.back();
        pending_.pop_back();
        return configuration;
    }

private:
    static inline thread_local std::vector<Configuration> pending_;
};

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

// Which memory a copy reads and writes.
enum class CopyDirection { HostToDevice, DeviceToHost, DeviceToDevice };

// Copies `count` bytes from `src` to `dst` when each lies where `direction` says (device memory
// inside one allocation, host memory non-null), and notes a device copy; false, copying nothing,
// otherwise.
bool CopyMemory(void* dst, const void* src, size_t count, CopyDirection direction);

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

// Stops unless the parameters `compiled` that the code `image` ("sm_75 image", "gfx90a code
// object") holds for `kernel` are there and laid out as `program`'s.
void CheckImageLayout(const std::string& kernel, const ProgramKernel& program,
                      const std::optional<std::vector<Parameter>>& compiled, const std::string& image);
// Notes that `images` images lay out `kernel`'s parameters as `program` does.
void NoteLayoutChecked(const std::string& kernel, const ProgramKernel& program, int images);

// A host version of a library kernel: the kernels whose readable name holds `nameHas`.
struct LibraryKernel {
    const char* nameHas;
    void (*run)(const Launch&, const std::string& readable);
};

// Runs the kernel `name` (mangled; `readable` demangled) on the host: the program's kernel of that
// name after checking its argument block, else the first of `library` that matches; stops when
// there is none.
void RunOnHost(const std::string& name, const std::string& readable, const Launch& launch,
               std::span<const LibraryKernel> library);

// The launch of `args` on `grid` x `block` for the kernel `readable` when its shape is one a
// runtime accepts (1 to `maxThreadsPerBlock` threads a block, every dimension at least 1); none
// otherwise. Stops on a launch of more than one dimension, which no kernel here takes.
template <typename Dim3>
std::optional<Launch> OneDimensionalLaunch(Dim3 grid, Dim3 block, void** args, long long maxThreadsPerBlock,
                                           const std::string& readable) {
    const long long threads = static_cast<long long>(block.x) * block.y * block.z;
    if (threads < 1 || threads > maxThreadsPerBlock || grid.x < 1 || grid.y < 1 || grid.z < 1) return std::nullopt;
    if (grid.y != 1 || grid.z != 1 || block.y != 1 || block.z != 1) {
        Stop("%s launched on more than one dimension", readable.c_str());
    }
    return Launch{grid.x, block.x, args};
}

// The readable form of the mangled name `name`; `name` itself when it does not demangle.
std::string Demangle(const char* name);
// The readable name up to its template arguments: "cub::...::DeviceScanKernel".
std::string ShortName(const std::string& readable);

// ----- registered code

// The device code of one registered binary: its images, one per architecture or processor.
template <typename Image>
struct Module {
    std::vector<Image> images;
};

// A registered kernel: its host function, its names and the module that holds its code.
template <typename Image>
struct Kernel {
    const void* hostFunction;
    std::string name;      // mangled, as the images name it
    std::string readable;  // demangled
    const Module<Image>* module;
};

// The modules and kernels that the compiler's registration code registers.
template <typename Image>
class Registry {
public:
    // A new module of `images`, kept until the process ends.
    static const Module<Image>* AddModule(std::vector<Image> images) {
        modules_.push_back(std::make_unique<Module<Image>>(Module<Image>{std::move(images)}));
        return modules_.back().get();
    }
    // A new kernel of `module` with the device name `name`, kept until the process ends.
    static const Kernel<Image>& AddKernel(const void* hostFunction, const char* name, const Module<Image>* module) {
        kernels_.push_back(std::make_unique<Kernel<Image>>(Kernel<Image>{hostFunction, name, Demangle(name), module}));
        return *kernels_.back();
    }
    // The kernel registered for `hostFunction`; null when there is none.
    static const Kernel<Image>* Find(const void* hostFunction) {
        for (const auto& kernel : kernels_) {
            if (kernel->hostFunction == hostFunction) return kernel.get();
        }
        return nullptr;
    }
    static const std::vector<std::unique_ptr<Kernel<Image>>>& Kernels() { return kernels_; }

private:
    static inline std::vector<std::unique_ptr<Module<Image>>> modules_;
    static inline std::vector<std::unique_ptr<Kernel<Image>>> kernels_;
};

// ----- what the libraries' kernels leave behind

// Sorts n keys from `in` to `out` stably on bits [begin, end), as one or more digit passes do,
// and notes the pass.
void SortBits(const void* in, void* out, long long n, int begin, int end);

// Writes the inclusive sum of n ints from `in` to `out`, and notes the total.
void InclusiveSum(const void* in, void* out, long long n);

}  // namespace standin
