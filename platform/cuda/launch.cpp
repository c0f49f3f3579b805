// The classic launch sequence over cudaLaunchKernel (classic_launch.h).
#include "glue.h"

#include "../classic_launch.h"

namespace cuda_glue {
namespace {

struct CudaRuntime {
    using Error = cudaError_t;
    using Stream = cudaStream_t;
    static constexpr Error kSuccess = cudaSuccess;
    static constexpr Error kMissingConfiguration = cudaErrorMissingConfiguration;
    static constexpr Error kInvalidValue = cudaErrorInvalidValue;
    // The most parameter bytes a kernel takes on the GPUs this toolkit builds for (7.5 and later,
    // CUDA 12.1 and later).
    static constexpr size_t kMaxArgumentBytes = 32764;
    static Error Launch(const void* func, dim3 grid, dim3 block, void** args, size_t sharedMem, Stream stream) {
        return cudaLaunchKernel(func, grid, block, args, sharedMem, stream);
    }
    static Error LastError() { return cudaGetLastError(); }
};

}  // namespace

cudaError_t GetLastError() {
    return classic_launch::GetLastError<CudaRuntime>();
}

cudaError_t ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, cudaStream_t stream) {
    return classic_launch::ConfigureCall<CudaRuntime>(gridDim, blockDim, sharedMem, stream);
}

cudaError_t SetupArgument(const void* arg, size_t size, size_t offset) {
    return classic_launch::SetupArgument<CudaRuntime>(arg, size, offset);
}

cudaError_t Launch(const void* func) {
    return classic_launch::Launch<CudaRuntime>(func);
}

}  // namespace cuda_glue
