// The launch sequence of the emulation device: a configuration, the arguments copied into an
// argument block, then the launch, which checks both against the device and runs the whole grid
// before it returns. Like the runtime's configuration stack, the pending launch belongs to the
// host thread that configured it.
#include <cstring>

#include "../fault_injection.h"
#include "block_fibers.h"
#include "device.h"
#include "kernel_image.h"
#include "registry.h"

namespace emu {
namespace {

struct PendingLaunch {
    bool configured = false;
    dim3 grid;
    dim3 block;
    std::size_t sharedMemBytes = 0;
    alignas(std::max_align_t) unsigned char arguments[kArgumentBlockBytes]{};
};

thread_local constinit PendingLaunch t_pending;

// True when every extent of `size` is at least 1 and at most the matching `limit`.
bool FitsLimits(dim3 size, const int (&limit)[3]) {
    const unsigned extents[3] = {size.x, size.y, size.z};
    for (int i = 0; i < 3; ++i) {
        if (extents[i] == 0 || extents[i] > static_cast<unsigned>(limit[i])) return false;
    }
    return true;
}

// Whether the device can run a grid configured like `launch`.
bool DeviceCanRun(const PendingLaunch& launch) {
    const cudaDeviceProp& device = CurrentDevice();
    const unsigned long long threads = 1ULL * launch.block.x * launch.block.y * launch.block.z;
    return FitsLimits(launch.block, device.maxThreadsDim) && FitsLimits(launch.grid, device.maxGridSize) &&
           threads <= static_cast<unsigned long long>(device.maxThreadsPerBlock) &&
           launch.sharedMemBytes <= device.sharedMemPerBlock;
}

cudaError_t ConfigureCall(dim3 grid, dim3 block, std::size_t sharedMemBytes, cudaStream_t stream) {
    t_pending.configured = false;
    if (stream != nullptr) return Fail(cudaErrorInvalidValue);  // stream 0 is the device's only stream
    t_pending.configured = true;
    t_pending.grid = grid;
    t_pending.block = block;
    t_pending.sharedMemBytes = sharedMemBytes;
    return cudaSuccess;
}

// Copies one argument into the pending block; a rejected argument abandons the pending launch,
// so that a later cudaLaunch cannot run with a half-filled block.
cudaError_t SetupArgument(const void* arg, std::size_t size, std::size_t offset) {
    if (!t_pending.configured) return Fail(cudaErrorInvalidConfiguration);
    if (size > kArgumentBlockBytes || offset > kArgumentBlockBytes - size || (arg == nullptr && size != 0)) {
        t_pending.configured = false;
        return Fail(cudaErrorInvalidValue);
    }
    if (size != 0) std::memcpy(t_pending.arguments + offset, arg, size);
    return cudaSuccess;
}

// Runs the pending launch of the kernel registered under `hostFun`, consuming the configuration.
cudaError_t Launch(const void* hostFun) {
    if (!t_pending.configured) return Fail(cudaErrorInvalidConfiguration);
    t_pending.configured = false;
    if (!DeviceCanRun(t_pending)) return Fail(cudaErrorInvalidConfiguration);
    const KernelEntry* kernel = FindKernel(hostFun);
    if (kernel == nullptr) return Fail(cudaErrorInvalidDeviceFunction);
    kernel->execute(t_pending.arguments, t_pending.grid, t_pending.block);
    if (TakeFiberStacksUnavailable()) return Fail(cudaErrorLaunchOutOfResources);
    return cudaSuccess;
}

}  // namespace
}  // namespace emu

cudaError_t cudaConfigureCall(dim3 grid, dim3 block, size_t sharedMem, cudaStream_t stream) {
    if (int e = fault::Take(fault::Site::ConfigureCall)) return emu::Fail(cudaError_t(e));
    return emu::ConfigureCall(grid, block, sharedMem, stream);
}

cudaError_t cudaSetupArgument(const void* arg, size_t size, size_t offset) {
    if (int e = fault::Take(fault::Site::SetupArgument)) return emu::Fail(cudaError_t(e));
    return emu::SetupArgument(arg, size, offset);
}

cudaError_t cudaLaunch(const void* func) {
    if (int e = fault::Take(fault::Site::Launch)) return emu::Fail(cudaError_t(e));
    if (const cudaError_t e = emu::SetUpDevice(); e != cudaSuccess) return emu::Fail(e);
    return emu::Launch(func);
}
