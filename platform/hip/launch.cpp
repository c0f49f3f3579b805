// The classic launch sequence over hipLaunchKernel (classic_launch.h).
#include "glue.h"

#include "../classic_launch.h"

namespace hip_glue {
namespace {

struct HipRuntime {
    using Error = hipError_t;
    using Stream = hipStream_t;
    static constexpr Error kSuccess = hipSuccess;
    static constexpr Error kMissingConfiguration = hipErrorMissingConfiguration;
    static constexpr Error kInvalidValue = hipErrorInvalidValue;
    // The most argument bytes the shim passes to one kernel: the 4 KiB of kernel arguments that
    // HIP guarantees on every AMD GPU.
    static constexpr size_t kMaxArgumentBytes = 4096;
    static Error Launch(const void* func, dim3 grid, dim3 block, void** args, size_t sharedMem, Stream stream) {
        return hipLaunchKernel(func, grid, block, args, sharedMem, stream);
    }
    static Error LastError() { return hipGetLastError(); }
};

}  // namespace

hipError_t GetLastError() {
    return classic_launch::GetLastError<HipRuntime>();
}

hipError_t ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, hipStream_t stream) {
    return classic_launch::ConfigureCall<HipRuntime>(gridDim, blockDim, sharedMem, stream);
}

hipError_t SetupArgument(const void* arg, size_t size, size_t offset) {
    return classic_launch::SetupArgument<HipRuntime>(arg, size, offset);
}

hipError_t Launch(const void* func) {
    return classic_launch::Launch<HipRuntime>(func);
}

}  // namespace hip_glue
