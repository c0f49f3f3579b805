// The classic launch sequence over cudaLaunchKernel: ConfigureCall opens a pending launch,
// SetupArgument copies each argument into its block, Launch hands the block to the runtime as
// the array of argument addresses that cudaLaunchKernel takes.
#include <cstring>
#include <utility>
#include <vector>

#include "glue.h"

namespace cuda_glue {
namespace {

// The most parameter bytes a kernel takes on the GPUs this toolkit builds for (7.5 and later,
// CUDA 12.1 and later).
constexpr size_t kMaxArgumentBytes = 32764;

struct PendingLaunch {
    bool open = false;
    cudaError_t refusal = cudaSuccess;  // the first refused argument's error
    dim3 grid;
    dim3 block;
    size_t sharedMem = 0;
    cudaStream_t stream = nullptr;
    size_t end = 0;  // the end of the last argument in `bytes`
    std::vector<void*> arguments;  // where each argument starts in `bytes`
    alignas(std::max_align_t) unsigned char bytes[kMaxArgumentBytes];
};

// Each host thread configures and launches its own kernels, as with the runtime's own sequence.
thread_local PendingLaunch t_pending;

// The shim's own error on this thread, not yet returned by GetLastError.
thread_local cudaError_t t_shimError = cudaSuccess;

// Records `error` for the next GetLastError and returns it.
cudaError_t Fail(cudaError_t error) {
    t_shimError = error;
    return error;
}

// True when `size` bytes at `offset` may follow the pending launch's arguments.
bool FitsAfterArguments(size_t size, size_t offset) {
    return size > 0 && offset >= t_pending.end && offset <= kMaxArgumentBytes && size <= kMaxArgumentBytes - offset;
}

}  // namespace

cudaError_t GetLastError() {
    const cudaError_t shimError = std::exchange(t_shimError, cudaSuccess);
    const cudaError_t runtimeError = cudaGetLastError();
    return shimError != cudaSuccess ? shimError : runtimeError;
}

cudaError_t ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, cudaStream_t stream) {
    PendingLaunch& pending = t_pending;
    pending.open = true;
    pending.refusal = cudaSuccess;
    pending.grid = gridDim;
    pending.block = blockDim;
    pending.sharedMem = sharedMem;
    pending.stream = stream;
    pending.end = 0;
    pending.arguments.clear();
    return cudaSuccess;
}

cudaError_t SetupArgument(const void* arg, size_t size, size_t offset) {
    PendingLaunch& pending = t_pending;
    if (!pending.open) return Fail(cudaErrorMissingConfiguration);
    if (pending.refusal != cudaSuccess) return Fail(pending.refusal);
    if (arg == nullptr || !FitsAfterArguments(size, offset)) {
        pending.refusal = cudaErrorInvalidValue;
        return Fail(pending.refusal);
    }
    std::memcpy(pending.bytes + offset, arg, size);
    pending.arguments.push_back(pending.bytes + offset);
    pending.end = offset + size;
    return cudaSuccess;
}

cudaError_t Launch(const void* func) {
    PendingLaunch& pending = t_pending;
    if (!pending.open) return Fail(cudaErrorMissingConfiguration);
    pending.open = false;
    if (pending.refusal != cudaSuccess) return Fail(pending.refusal);
    return cudaLaunchKernel(func, pending.grid, pending.block, pending.arguments.data(), pending.sharedMem,
                            pending.stream);
}

}  // namespace cuda_glue
