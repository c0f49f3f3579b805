// The classic launch sequence of the GPU flavours (configure, set up each argument, launch) over a
// runtime's launch that takes the array of argument addresses: ConfigureCall opens a pending
// launch, SetupArgument copies each argument into its block, Launch hands the block to the
// runtime. The shim's own errors are kept apart from the runtime's last error, so that library
// code reading the runtime's error never sees them; GetLastError reports the shim's first.
//
// Runtime describes one flavour's runtime:
//     using Error; using Stream;                       its error and stream types
//     static constexpr Error kSuccess, kMissingConfiguration, kInvalidValue;
//     static constexpr size_t kMaxArgumentBytes;       the most parameter bytes a kernel takes
//     static Error Launch(const void* func, dim3 grid, dim3 block, void** args, size_t sharedMem, Stream stream);
//     static Error LastError();                        the runtime's own, cleared by reading
// Every state here belongs to the calling host thread, as the runtime's last error does.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace classic_launch {

template <typename Runtime>
struct PendingLaunch {
    using Error = typename Runtime::Error;
    bool open = false;
    Error refusal = Runtime::kSuccess;  // the first refused argument's error
    dim3 grid;
    dim3 block;
    size_t sharedMem = 0;
    typename Runtime::Stream stream = nullptr;
    size_t end = 0;  // the end of the last argument in `bytes`
    std::vector<void*> arguments;  // where each argument starts in `bytes`
    alignas(std::max_align_t) unsigned char bytes[Runtime::kMaxArgumentBytes];
};

// Each host thread configures and launches its own kernels, as with the runtime's own sequence.
template <typename Runtime>
inline thread_local PendingLaunch<Runtime> t_pending;

// The shim's own error on this thread, not yet returned by GetLastError.
template <typename Runtime>
inline thread_local typename Runtime::Error t_shimError = Runtime::kSuccess;

// Records `error` for the next GetLastError and returns it.
template <typename Runtime>
typename Runtime::Error Fail(typename Runtime::Error error) {
    t_shimError<Runtime> = error;
    return error;
}

// The calling thread's last error: the shim's own, not yet reported, before the runtime's. Clears
// both, as one call of the runtime's clears its own.
template <typename Runtime>
typename Runtime::Error GetLastError() {
    const auto shimError = std::exchange(t_shimError<Runtime>, Runtime::kSuccess);
    const auto runtimeError = Runtime::LastError();
    return shimError != Runtime::kSuccess ? shimError : runtimeError;
}

// Starts a pending launch, replacing any launch configured but not yet launched.
template <typename Runtime>
typename Runtime::Error ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, typename Runtime::Stream stream) {
    PendingLaunch<Runtime>& pending = t_pending<Runtime>;
    pending.open = true;
    pending.refusal = Runtime::kSuccess;
    pending.grid = gridDim;
    pending.block = blockDim;
    pending.sharedMem = sharedMem;
    pending.stream = stream;
    pending.end = 0;
    pending.arguments.clear();
    return Runtime::kSuccess;
}

// Copies `size` bytes at `arg` to `offset` of the pending launch's argument block; refuses, and
// fails the pending launch, without one, for a null `arg`, a size of 0, an offset before the end
// of the previous argument or a block longer than a kernel accepts.
template <typename Runtime>
typename Runtime::Error SetupArgument(const void* arg, size_t size, size_t offset) {
    PendingLaunch<Runtime>& pending = t_pending<Runtime>;
    if (!pending.open) return Fail<Runtime>(Runtime::kMissingConfiguration);
    if (pending.refusal != Runtime::kSuccess) return Fail<Runtime>(pending.refusal);
    const bool fits = size > 0 && offset >= pending.end && offset <= Runtime::kMaxArgumentBytes &&
                      size <= Runtime::kMaxArgumentBytes - offset;
    if (arg == nullptr || !fits) {
        pending.refusal = Runtime::kInvalidValue;
        return Fail<Runtime>(pending.refusal);
    }
    std::memcpy(pending.bytes + offset, arg, size);
    pending.arguments.push_back(pending.bytes + offset);
    pending.end = offset + size;
    return Runtime::kSuccess;
}

// Launches `func` with the pending configuration and arguments and ends the pending launch
// either way; without one, or after a refused argument, nothing is launched.
template <typename Runtime>
typename Runtime::Error Launch(const void* func) {
    PendingLaunch<Runtime>& pending = t_pending<Runtime>;
    if (!pending.open) return Fail<Runtime>(Runtime::kMissingConfiguration);
    pending.open = false;
    if (pending.refusal != Runtime::kSuccess) return Fail<Runtime>(pending.refusal);
    return Runtime::Launch(func, pending.grid, pending.block, pending.arguments.data(), pending.sharedMem,
                           pending.stream);
}

}  // namespace classic_launch
