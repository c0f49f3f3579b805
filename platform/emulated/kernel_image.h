// The device code image of a program on the emulation device: a table from each kernel's device
// entry name to its executor, which unpacks a launch's argument block and runs the grid.
// REGISTER_DEVICE_CODE registers the table at static initialisation, as the GPU tool chain does
// for a real image: __cudaRegisterFatBinary, one __cudaRegisterFunction per kernel, and at exit
// __cudaUnregisterFatBinary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "../launch_layout.h"
#include "block_fibers.h"
#include "grid.h"
#include "runtime.h"
#include "streamed_stores.h"

namespace emu {

// Bytes of a launch's argument block; as on real devices, a kernel's parameters take at most 4 KiB.
inline constexpr std::size_t kArgumentBlockBytes = 4096;

// Runs a whole grid of one kernel with the arguments packed in `args` (kArgumentBlockBytes).
using Executor = void (*)(const unsigned char* args, dim3 grid, dim3 block);

struct KernelEntry {
    const char* deviceName;  // the kernel's device entry name
    Executor execute;
    const void* hostFun;  // the key under which cudaLaunch finds the kernel
};

struct KernelImage {
    const KernelEntry* entries;
    std::size_t count;
};

// Asks for the lines of param[firstThread, firstThread + threads) when `param` is a pointer to
// objects: a grid's threads commonly index their arrays by their global index. The address is
// computed as an integer, as it may lie past the array; a prefetch never faults.
template <typename Param>
void PrefetchThreadSpan(const Param& param, unsigned long long firstThread, unsigned long long threads) {
    if constexpr (std::is_pointer_v<Param> && std::is_object_v<std::remove_pointer_t<Param>>) {
        constexpr unsigned long long kElementBytes = sizeof(std::remove_pointer_t<Param>);
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(param) + firstThread * kElementBytes;
        for (unsigned long long offset = 0; offset < threads * kElementBytes; offset += kCacheLineBytes) {
            __builtin_prefetch(reinterpret_cast<const void*>(begin + offset));
            asm volatile("");  // GCC deletes a loop that only prefetches
        }
    }
}

// The executor of a kernel, derived from its own signature.
template <auto Kernel>
struct KernelExecutor;

template <typename... Params, void (*Kernel)(Params...)>
struct KernelExecutor<Kernel> {
    static_assert(launch::ArgumentBlockSize<Params...>() <= kArgumentBlockBytes,
                  "the kernel's parameters do not fit an argument block");

    static void Execute(const unsigned char* args, dim3 grid, dim3 block) {
        const Arguments arguments = Unpack(args, std::index_sequence_for<Params...>{});
        RunGrid(grid, block, BlockProgram{&RunBlockOrAbandon, &RunThread, &PrefetchThreads, &arguments});
    }

private:
    using Arguments = std::tuple<Params...>;

    template <std::size_t... I>
    static Arguments Unpack(const unsigned char* args, std::index_sequence<I...>) {
        constexpr auto offsets = launch::ArgumentOffsets<Params...>();
        return Arguments{ArgumentAt<Params>(args, offsets[I])...};
    }

    template <typename T>
    static T ArgumentAt(const unsigned char* args, std::size_t offset) {
        T value;
        std::memcpy(&value, args + offset, sizeof(T));
        return value;
    }

    // The current block's threads in order, the kernel inlined into the loop; hands the block to
    // its fibers once a thread has met a barrier. The arguments are copied to a local whose
    // address never escapes, so the kernel's stores cannot alias them and they stay in registers.
    static void RunBlock(const void* arguments) {
        const Arguments unpacked = *static_cast<const Arguments*>(arguments);
        const dim3 size = blockDim;
        for (unsigned z = 0; z < size.z; ++z) {
            for (unsigned y = 0; y < size.y; ++y) {
                // Only x changes from one thread to the next: one store per thread.
                threadIdx.y = y;
                threadIdx.z = z;
                // The index variables are out of reach of the kernel's int stores
                // (kernel_language.h), so its index reads stay in registers; unrolling overlaps
                // several threads' work (measured: about 10% on the pass kernels, beyond 8 no gain).
#pragma GCC unroll 8
                for (unsigned x = 0; x < size.x; ++x) {
                    threadIdx.x = x;
                    std::apply(Kernel, unpacked);
                    if (BlockOnFibers()) return FinishBlockOnFibers();
                }
            }
        }
    }

    // RunBlock, abandoned when its barrier finds no fiber stacks: the launch then fails.
    static void RunBlockOrAbandon(const void* arguments) {
        try {
            RunBlock(arguments);
        } catch (const FiberStacksUnavailable&) {
            NoteFiberStacksUnavailable();
        }
    }

    // Asks for the lines of every pointer parameter at the threads' span (PrefetchThreadSpan).
    static void PrefetchThreads(const void* arguments, unsigned long long firstThread, unsigned long long threads) {
        std::apply([&](const auto&... param) { (PrefetchThreadSpan(param, firstThread, threads), ...); },
                   *static_cast<const Arguments*>(arguments));
    }

    // The current GPU thread alone, on a fiber.
    static void RunThread(const void* arguments) {
        std::apply(Kernel, *static_cast<const Arguments*>(arguments));
    }
};

// Registers an image for the life of the object, as the tool chain's start-up code does: from
// static initialisation until exit.
class DeviceCodeRegistration {
public:
    explicit DeviceCodeRegistration(const KernelImage& image);
    ~DeviceCodeRegistration();
    DeviceCodeRegistration(const DeviceCodeRegistration&) = delete;
    DeviceCodeRegistration& operator=(const DeviceCodeRegistration&) = delete;

private:
    void** handle_;
};

}  // namespace emu

// Names one kernel of the image with its device entry name.
#define DEVICE_KERNEL(kernel, entryName) \
    ::emu::KernelEntry { entryName, &::emu::KernelExecutor<&kernel>::Execute, reinterpret_cast<const void*>(&kernel) }

// Defines the program's device code image from its kernels and registers it before main runs.
#define REGISTER_DEVICE_CODE(...)                                                                     \
    static const ::emu::KernelEntry g_deviceKernels[] = {__VA_ARGS__};                                \
    static const ::emu::KernelImage g_deviceImage{g_deviceKernels,                                    \
                                                  sizeof g_deviceKernels / sizeof g_deviceKernels[0]}; \
    static const ::emu::DeviceCodeRegistration g_deviceCodeRegistration{g_deviceImage}
