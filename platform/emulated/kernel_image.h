// The device code image of a program on the emulation device: a table from each kernel's device
// entry name to its executor, which unpacks a launch's argument block and runs the grid.
// REGISTER_DEVICE_CODE registers the table at static initialisation, as the GPU tool chain does
// for a real image: __cudaRegisterFatBinary, an exit handler that unregisters it, and one
// __cudaRegisterFunction per kernel.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "../launch_layout.h"
#include "runtime.h"

namespace emu {

// Runs a whole grid of one kernel with the arguments packed in `args`.
using Executor = void (*)(const unsigned char* args, dim3 grid, dim3 block);

struct KernelEntry {
    const char* deviceName;  // the kernel's device entry name
    Executor execute;
    const void* hostFun;     // the key under which cudaLaunch finds the kernel
};

struct KernelImage {
    const KernelEntry* entries;
    std::size_t count;
};

// Runs every block of `grid` on the device's workers; each block calls runThread(t) for its
// GPU threads t (threadIdx and the block's blockIdx already set).
void RunGrid(dim3 grid, dim3 block, void (*runBlock)(void* context), void* context);

// Unpacks the argument of type T at `offset` of an argument block.
template <typename T>
T ArgumentAt(const unsigned char* args, std::size_t offset) {
    T value;
    std::memcpy(&value, args + offset, sizeof(T));
    return value;
}

template <auto Kernel>
struct KernelExecutor;

// The executor of a kernel, derived from its own signature.
template <typename... Params, void (*Kernel)(Params...)>
struct KernelExecutor<Kernel> {
    static void Execute(const unsigned char* args, dim3 grid, dim3 block) {
        constexpr auto offsets = launch::ArgumentOffsets<Params...>();
        Unpacked unpacked = Unpack(args, offsets, std::index_sequence_for<Params...>{});
        RunGrid(grid, block, &RunBlock, &unpacked);
    }

private:
    using Unpacked = std::tuple<Params...>;

    template <std::size_t... I>
    static Unpacked Unpack(const unsigned char* args, const std::array<std::size_t, sizeof...(Params)>& offsets,
                           std::index_sequence<I...>) {
        return Unpacked{ArgumentAt<Params>(args, offsets[I])...};
    }

    // Runs the GPU threads of the current block one after another.
    static void RunBlock(void* context) {
        const Unpacked& unpacked = *static_cast<const Unpacked*>(context);
        const unsigned int threads = blockDim.x * blockDim.y * blockDim.z;
        for (unsigned int t = 0; t < threads; ++t) {
            threadIdx = uint3{t % blockDim.x, t / blockDim.x % blockDim.y, t / (blockDim.x * blockDim.y)};
            std::apply(Kernel, unpacked);
        }
    }
};

// Registers an image at construction, as the tool chain's start-up code does.
class DeviceCodeRegistration {
public:
    explicit DeviceCodeRegistration(const KernelImage& image);

private:
    static void Unregister();
    static void** s_handle;
};

}  // namespace emu

// Names one kernel of the image with its device entry name.
#define DEVICE_KERNEL(kernel, entryName) \
    ::emu::KernelEntry { entryName, &::emu::KernelExecutor<&kernel>::Execute, reinterpret_cast<const void*>(&kernel) }

// Defines the program's device code image from its kernels and registers it before main runs.
#define REGISTER_DEVICE_CODE(...)                                                        \
    static const ::emu::KernelEntry g_deviceKernels[] = {__VA_ARGS__};                   \
    static const ::emu::KernelImage g_deviceImage{g_deviceKernels,                       \
                                                  sizeof g_deviceKernels / sizeof g_deviceKernels[0]}; \
    static const ::emu::DeviceCodeRegistration g_deviceCodeRegistration{g_deviceImage}
