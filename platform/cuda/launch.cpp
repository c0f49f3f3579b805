// The classic launch sequence over cudaLaunchKernel: cudaConfigureCall opens a pending launch,
// cudaSetupArgument copies each argument into its block, cudaLaunch hands the block to the
// runtime as the array of argument addresses that cudaLaunchKernel takes.
#include <cstring>
#include <vector>

#include "runtime.h"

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

// One host thread launches, so one pending launch serves it.
PendingLaunch g_pending;

// The shim's own error, not yet returned by cudaGetLastError.
cudaError_t g_shimError = cudaSuccess;

// Records `error` for the next cudaGetLastError and returns it.
cudaError_t Fail(cudaError_t error) {
    g_shimError = error;
    return error;
}

// True when `size` bytes at `offset` may follow the pending launch's arguments.
bool FitsAfterArguments(size_t size, size_t offset) {
    return size > 0 && offset >= g_pending.end && offset <= kMaxArgumentBytes && size <= kMaxArgumentBytes - offset;
}

}  // namespace

// cudaGetLastError as the program sees it: the shim's error first, else the runtime's. Every
// reference to cudaGetLastError in the program comes here (the platform library links with
// --wrap=cudaGetLastError); __real_cudaGetLastError is the runtime's.
extern "C" cudaError_t __real_cudaGetLastError();
extern "C" cudaError_t __wrap_cudaGetLastError() {
    const cudaError_t error = g_shimError;
    g_shimError = cudaSuccess;
    return error != cudaSuccess ? error : __real_cudaGetLastError();
}

cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, cudaStream_t stream) {
    g_pending.open = true;
    g_pending.refusal = cudaSuccess;
    g_pending.grid = gridDim;
    g_pending.block = blockDim;
    g_pending.sharedMem = sharedMem;
    g_pending.stream = stream;
    g_pending.end = 0;
    g_pending.arguments.clear();
    return cudaSuccess;
}

cudaError_t cudaSetupArgument(const void* arg, size_t size, size_t offset) {
    if (!g_pending.open) return Fail(cudaErrorMissingConfiguration);
    if (g_pending.refusal != cudaSuccess) return Fail(g_pending.refusal);
    if (arg == nullptr || !FitsAfterArguments(size, offset)) {
        g_pending.refusal = cudaErrorInvalidValue;
        return Fail(g_pending.refusal);
    }
    std::memcpy(g_pending.bytes + offset, arg, size);
    g_pending.arguments.push_back(g_pending.bytes + offset);
    g_pending.end = offset + size;
    return cudaSuccess;
}

cudaError_t cudaLaunch(const void* func) {
    if (!g_pending.open) return Fail(cudaErrorMissingConfiguration);
    g_pending.open = false;
    if (g_pending.refusal != cudaSuccess) return Fail(g_pending.refusal);
    return cudaLaunchKernel(func, g_pending.grid, g_pending.block, g_pending.arguments.data(), g_pending.sharedMem,
                            g_pending.stream);
}
