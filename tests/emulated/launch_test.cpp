// Kernel launch and registration on the emulation device: the launch checks, the registry of
// device code images, and grid execution with barriers, including threads that end early.
#include <gtest/gtest.h>
#include <omp.h>

#include <alloca.h>
#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device_ints.h"
#include "emulated/kernel_image.h"
#include "emulated/sanitizers.h"
#include "emulated/testing_registry.h"
#include "fault_injection.h"
#include "launch.h"
#include "test_support.h"
#include "unique.h"

namespace {

using Ints = std::vector<int>;

// The linear index of the running thread in its block and of its block in the grid.
__device__ int ThreadInBlock() {
    return static_cast<int>(threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z));
}
__device__ int BlockInGrid() {
    return static_cast<int>(blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z));
}
__device__ int ThreadsPerBlock() {
    return static_cast<int>(blockDim.x * blockDim.y * blockDim.z);
}

// A value that differs for every thread of every block, so a read of a slot that a previous
// block left behind (shared storage outlives its block on a worker) shows.
__device__ int Stamp(int block, int thread) {
    return block * 10'000 + thread;
}

// Each thread writes its own shared slot and, after the barrier, reads its neighbour's: without
// the barrier a thread would read the slot before its neighbour wrote it.
__global__ void Kernel_ReadNeighbourAfterBarrier(int* out) {
    __shared__ int slots[1024];
    const int t = ThreadInBlock();
    const int n = ThreadsPerBlock();
    slots[t] = Stamp(BlockInGrid(), t);
    __syncthreads();
    out[BlockInGrid() * n + t] = slots[(t + 1) % n];
}

// Threads whose index is a multiple of 4 (thread 0 among them) end at once; the others pass a
// value two slots of their class on, across two barriers. Ended threads must not hold the
// barriers up, and the second barrier must hold: a thread reads `relay[t + 4]` only after
// thread t + 4 has written it.
__global__ void Kernel_RelayPastEndedThreads(int* out) {
    __shared__ int stamps[1024];
    __shared__ int relay[1024];
    const int t = ThreadInBlock();
    const int n = ThreadsPerBlock();
    if (t % 4 == 0) return;
    stamps[t] = Stamp(BlockInGrid(), t);
    __syncthreads();
    relay[t] = stamps[(t + 4) % n];
    __syncthreads();
    out[BlockInGrid() * n + t] = relay[(t + 4) % n];
}

// Uses `bytes` of stack below the caller's frame, writing all of it; each frame is read again
// after the call below it, so that no compiler can reuse it for the next.
__device__ int UseStack(std::size_t bytes) {
    constexpr std::size_t kFrame = 1024;
    auto* frame = static_cast<volatile unsigned char*>(alloca(kFrame));
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<unsigned char>(i);
    const int below = bytes <= kFrame ? 0 : UseStack(bytes - kFrame);
    return frame[kFrame - 1] + frame[below % kFrame];
}

// The last thread of the block, on the last fiber, runs over its stack into the stacks of the
// fibers below it between two barriers.
__global__ void Kernel_OverflowOneFiber(int* out, unsigned bytes) {
    __syncthreads();
    if (ThreadInBlock() + 1 == ThreadsPerBlock()) out[0] = UseStack(bytes);
    __syncthreads();
}

// Not in any image: launching it must fail.
__global__ void Kernel_NeverRegistered(int* out) {
    out[0] = 1;
}

// Pointer parameters that are no arrays indexed by the thread: one element, one struct, no
// memory at all, untyped. The workers ask for lines far past each of them.
struct Pair {
    int a, b;
};
__global__ void Kernel_SumPairFromTheLastThread(int* out, const Pair* pair, const int* none, void* untyped) {
    if (BlockInGrid() + 1 == static_cast<int>(gridDim.x) && ThreadInBlock() + 1 == ThreadsPerBlock()) {
        out[0] = pair->a + pair->b + (none == nullptr) + (untyped == nullptr);
    }
}

REGISTER_DEVICE_CODE(DEVICE_KERNEL(Kernel_ReadNeighbourAfterBarrier, "test_read_neighbour_after_barrier"),
                     DEVICE_KERNEL(Kernel_RelayPastEndedThreads, "test_relay_past_ended_threads"),
                     DEVICE_KERNEL(Kernel_OverflowOneFiber, "test_overflow_one_fiber"),
                     DEVICE_KERNEL(Kernel_SumPairFromTheLastThread, "test_sum_pair_from_the_last_thread"));

constexpr int kUnwritten = -1;

unsigned Count(dim3 d) {
    return d.x * d.y * d.z;
}

struct Shape {
    std::string name;
    dim3 grid;
    dim3 block;
};

// Names a case in test output instead of dumping its bytes (likewise for each case type below).
void PrintTo(const Shape& c, std::ostream* os) {
    *os << c.name;
}

class BarrierTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override { cudaGetLastError(); }

    // Runs `kernel` over the shape and returns its output, one slot per thread.
    Ints Run(void (*kernel)(int*)) {
        const Shape& s = GetParam();
        test::DeviceInts d_out(Ints(Count(s.grid) * Count(s.block), kUnwritten));
        EXPECT_EQ(launch::LaunchKernel(kernel, s.grid, s.block, d_out.get()), cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        return d_out.Read();
    }
};

TEST_P(BarrierTest, EveryThreadSeesItsNeighbourWrittenBeforeTheBarrier) {
    const Shape& s = GetParam();
    const int n = static_cast<int>(Count(s.block));
    Ints expected;
    for (int b = 0; b < static_cast<int>(Count(s.grid)); ++b) {
        for (int t = 0; t < n; ++t) expected.push_back(Stamp(b, (t + 1) % n));
    }
    EXPECT_EQ(Run(&Kernel_ReadNeighbourAfterBarrier), expected);
}

TEST_P(BarrierTest, EndedThreadsDoNotHoldTwoBarriersUp) {
    const Shape& s = GetParam();
    const int n = static_cast<int>(Count(s.block));
    Ints expected;
    for (int b = 0; b < static_cast<int>(Count(s.grid)); ++b) {
        for (int t = 0; t < n; ++t) expected.push_back(t % 4 == 0 ? kUnwritten : Stamp(b, (t + 8) % n));
    }
    EXPECT_EQ(Run(&Kernel_RelayPastEndedThreads), expected);
}

// One thread alone; threads in all three dimensions, whose indices must be set on every switch;
// the largest block, each thread on a fiber of its own; more blocks than workers.
INSTANTIATE_TEST_SUITE_P(Shapes, BarrierTest,
                         ::testing::Values(Shape{"OneThread", dim3(2), dim3(1)},
                                           Shape{"ThreeDimensions", dim3(3, 2, 2), dim3(8, 4, 2)},
                                           Shape{"LargestBlock", dim3(2), dim3(1024)},
                                           Shape{"ManyBlocks", dim3(200), dim3(64)}),
                         [](const auto& info) { return info.param.name; });

// Many workers, each with a full block on fibers at once: every worker's stacks take a few
// mappings however many fibers it has, so the count of workers is not bounded by the kernel's
// limit on mappings (with a guard page per stack, 32 workers passed it).
constexpr int kManyWorkers = 40;
constexpr int kBlocksPerWorker = 4;

class ManyWorkers : public test::FaultFreeTest {
protected:
    void SetUp() override {
        FaultFreeTest::SetUp();
        cudaGetLastError();
        previous_ = omp_get_max_threads();
    }
    void TearDown() override {
        omp_set_num_threads(previous_);
        FaultFreeTest::TearDown();
    }

    // Runs the barrier kernel over `blocks` blocks of 1024 threads; true when every thread saw
    // its neighbour's slot.
    static bool RunsRight(int blocks, cudaError_t expected) {
        const int n = 1024;
        test::DeviceInts d_out(Ints(blocks * n, kUnwritten));
        const cudaError_t launched = launch::LaunchKernel(&Kernel_ReadNeighbourAfterBarrier, dim3(blocks), dim3(n),
                                                          d_out.get());
        EXPECT_EQ(launched, expected);
        EXPECT_EQ(cudaGetLastError(), expected);
        const Ints out = d_out.Read();
        for (int b = 0; b < blocks; ++b) {
            for (int t = 0; t < n; ++t) {
                if (out[b * n + t] != Stamp(b, (t + 1) % n)) return false;
            }
        }
        return true;
    }

private:
    int previous_ = 1;
};

TEST_F(ManyWorkers, BarrierBlocksOfTheLargestSize) {
    omp_set_num_threads(kManyWorkers);
    EXPECT_TRUE(RunsRight(kManyWorkers * kBlocksPerWorker, cudaSuccess));
}

// As many workers as a large server has, each with its own fiber stacks.
TEST_F(ManyWorkers, BarrierBlocksWith256Workers) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot map the shadow stacks of 256 workers and their fibers";
#endif
    omp_set_num_threads(256);
    EXPECT_TRUE(RunsRight(256 * kBlocksPerWorker, cudaSuccess));
}

// Stacks that the system refuses fail the launch, and the next launch finds them again.
TEST_F(ManyWorkers, RefusedFiberStacksFailTheLaunch) {
    fault::Inject(fault::Site::FiberStacks, 1, 1);
    RunsRight(2, cudaErrorLaunchOutOfResources);
    EXPECT_TRUE(RunsRight(2, cudaSuccess));
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer sees the first write into a neighbour's stack, before any switch.
constexpr const char* kOverflowReport = "AddressSanitizer: stack-buffer-overflow";
#else
constexpr const char* kOverflowReport = "emulation device: a GPU thread overflowed its [0-9]+-byte fiber stack";
#endif

TEST(FiberStackDeathTest, OverflowIsReportedAtTheNextSwitch) {
    test::DeviceInts d_out(Ints{0});
    // More than the largest fiber stack of any build (256 KiB under the sanitizers), and less than
    // the six stacks below the last fiber's in any build (64 KiB each at least).
    constexpr unsigned kOverflowBytes = 300 * 1024;
    EXPECT_DEATH(
        {
            test::DetachStdin();
            launch::LaunchKernel(&Kernel_OverflowOneFiber, dim3(1), dim3(8), d_out.get(), kOverflowBytes);
        },
        kOverflowReport);
}

// Kernel_MarkUnique with one element writes out[0] = 1 from thread 0 of block 0 only: whether
// anything of a launch ran shows in out[0].
class LaunchTest : public test::FaultFreeTest {
protected:
    void SetUp() override {
        FaultFreeTest::SetUp();
        cudaGetLastError();
    }

    cudaError_t LaunchMark(dim3 grid, dim3 block, std::size_t sharedMem = 0) {
        if (cudaError_t e = cudaConfigureCall(grid, block, sharedMem, 0)) return e;
        return SetupAndLaunch();
    }

    // Hands over the three arguments and launches Kernel_MarkUnique.
    cudaError_t SetupAndLaunch() {
        int* inArg = in.get();
        int* outArg = out.get();
        const int count = 1;
        constexpr auto offsets = launch::ArgumentOffsets<int*, int*, int>();
        if (cudaError_t e = cudaSetupArgument(&inArg, sizeof inArg, offsets[0])) return e;
        if (cudaError_t e = cudaSetupArgument(&outArg, sizeof outArg, offsets[1])) return e;
        if (cudaError_t e = cudaSetupArgument(&count, sizeof count, offsets[2])) return e;
        return cudaLaunch(reinterpret_cast<const void*>(&Kernel_MarkUnique));
    }

    bool Ran() const { return out.Read()[0] != kUnwritten; }

    test::DeviceInts in{Ints{42}};
    test::DeviceInts out{Ints{kUnwritten}};
};

TEST_F(LaunchTest, RunsAGoodConfiguration) {
    EXPECT_EQ(LaunchMark(dim3(1), dim3(BLOCK_SIZE)), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(Ran());
}

struct BadConfiguration {
    std::string name;
    dim3 grid;
    dim3 block;
    std::size_t sharedMem;
};

void PrintTo(const BadConfiguration& c, std::ostream* os) {
    *os << c.name;
}

class BadConfigurationTest : public LaunchTest, public ::testing::WithParamInterface<BadConfiguration> {};

TEST_P(BadConfigurationTest, RunsNothingAndReportsInvalidConfiguration) {
    const BadConfiguration& c = GetParam();
    EXPECT_EQ(LaunchMark(c.grid, c.block, c.sharedMem), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_FALSE(Ran());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigurationTest,
    ::testing::Values(BadConfiguration{"BlockOf2048", dim3(1), dim3(2048), 0},
                      // Each extent within its limit, the product beyond the block limit.
                      BadConfiguration{"BlockOf2048InTwoDimensions", dim3(1), dim3(64, 32), 0},
                      BadConfiguration{"BlockDepthBeyondLimit", dim3(1), dim3(1, 1, 65), 0},
                      BadConfiguration{"ZeroBlockExtent", dim3(1), dim3(BLOCK_SIZE, 0), 0},
                      BadConfiguration{"ZeroGrid", dim3(0), dim3(BLOCK_SIZE), 0},
                      BadConfiguration{"GridTooLarge", dim3(1, 65'536), dim3(BLOCK_SIZE), 0},
                      BadConfiguration{"GridBeyondIntRange", dim3(2'147'483'648u), dim3(BLOCK_SIZE), 0},
                      BadConfiguration{"SharedMemoryBeyondLimit", dim3(1), dim3(BLOCK_SIZE), 48 * 1024 + 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(LaunchTest, LaunchWithoutConfigurationFails) {
    EXPECT_EQ(LaunchMark(dim3(1), dim3(1)), cudaSuccess);
    // The configuration was consumed by that launch.
    EXPECT_EQ(cudaLaunch(reinterpret_cast<const void*>(&Kernel_MarkUnique)), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST_F(LaunchTest, ArgumentBeyondTheArgumentBlockAbandonsTheLaunch) {
    const int value = 0;
    for (const std::size_t offset : {emu::kArgumentBlockBytes - 3, emu::kArgumentBlockBytes, SIZE_MAX}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1), 0, 0), cudaSuccess);
        EXPECT_EQ(cudaSetupArgument(&value, sizeof value, offset), cudaErrorInvalidValue);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_EQ(SetupAndLaunch(), cudaErrorInvalidConfiguration);
        EXPECT_FALSE(Ran());
    }
    // The last slot of the block still takes an argument.
    ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1), 0, 0), cudaSuccess);
    EXPECT_EQ(cudaSetupArgument(&value, sizeof value, emu::kArgumentBlockBytes - sizeof value), cudaSuccess);
}

TEST_F(LaunchTest, UnregisteredKernelRunsNothing) {
    ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1), 0, 0), cudaSuccess);
    int* outArg = out.get();
    ASSERT_EQ(cudaSetupArgument(&outArg, sizeof outArg, 0), cudaSuccess);
    EXPECT_EQ(cudaLaunch(reinterpret_cast<const void*>(&Kernel_NeverRegistered)), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
    EXPECT_FALSE(Ran());
}

struct InjectedFault {
    std::string name;
    fault::Site site;
    int nthCall;
};

void PrintTo(const InjectedFault& c, std::ostream* os) {
    *os << c.name;
}

class InjectedFaultTest : public LaunchTest, public ::testing::WithParamInterface<InjectedFault> {};

TEST_P(InjectedFaultTest, FailingCallReportsTheFaultAndNothingRuns) {
    const InjectedFault& f = GetParam();
    fault::Inject(f.site, f.nthCall, cudaErrorLaunchFailure);
    EXPECT_EQ(LaunchMark(dim3(1), dim3(1)), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_FALSE(Ran());
}

INSTANTIATE_TEST_SUITE_P(Sites, InjectedFaultTest,
                         ::testing::Values(InjectedFault{"ConfigureCall", fault::Site::ConfigureCall, 1},
                                           InjectedFault{"SecondArgument", fault::Site::SetupArgument, 2},
                                           InjectedFault{"Launch", fault::Site::Launch, 1}),
                         [](const auto& info) { return info.param.name; });

// The symbol that the compiler gave the function at `address`, as the program's exported symbols
// name it (the test program exports them all); nullptr when none is known.
const char* CompiledSymbol(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 && info.dli_saddr == address ? info.dli_sname : nullptr;
}

// The entry names in kernels.h are the compiler's own mangled names of the kernels, which nvcc
// gives their device code too, and the registration binds each kernel to its name.
TEST(Registration, BindsTheProgramsKernelsToTheirCompiledNames) {
    struct Listed {
        const char* kernel;
        const void* hostFun;
        const char* entryName;
    };
#define UNIQUE_LISTED(kernel, entryName, parameters) Listed{#kernel, reinterpret_cast<const void*>(&kernel), entryName},
    const Listed listed[] = {UNIQUE_KERNELS(UNIQUE_LISTED)};
#undef UNIQUE_LISTED
    for (const Listed& k : listed) {
        SCOPED_TRACE(k.kernel);
        const char* compiled = CompiledSymbol(k.hostFun);
        ASSERT_NE(compiled, nullptr);
        EXPECT_STREQ(k.entryName, compiled);
        EXPECT_STREQ(emu::testing::RegisteredKernelName(k.hostFun), compiled);
    }
    EXPECT_EQ(emu::testing::RegisteredKernelName(reinterpret_cast<const void*>(&Kernel_NeverRegistered)), nullptr);
}

TEST(GridExecution, PointerParametersThatAreNoArraysRunOverALargeGrid) {
    cudaGetLastError();
    test::DeviceInts out(Ints{kUnwritten});
    Pair* pair = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&pair), sizeof(Pair)), cudaSuccess);
    const Pair host{40, 0};
    ASSERT_EQ(cudaMemcpy(pair, &host, sizeof host, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(launch::LaunchKernel(&Kernel_SumPairFromTheLastThread, dim3(4096), dim3(256), out.get(),
                                   static_cast<const Pair*>(pair), static_cast<const int*>(nullptr),
                                   static_cast<void*>(nullptr)),
              cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.Read(), Ints{42});
    cudaFree(pair);
}

// An image of its own, registered and unregistered by hand as the tool chain's code does.
__global__ void Kernel_WriteOne(int* out) {
    if (blockIdx.x == 0 && threadIdx.x == 0) out[0] = 1;
}

TEST(Registration, UnregisteredImageNoLongerLaunches) {
    const emu::KernelEntry entries[] = {DEVICE_KERNEL(Kernel_WriteOne, "test_write_one")};
    emu::KernelImage image{entries, 1};
    const void* key = reinterpret_cast<const void*>(&Kernel_WriteOne);
    char entryName[] = "test_write_one";
    char unknownName[] = "test_not_in_image";

    void** handle = __cudaRegisterFatBinary(&image);
    __cudaRegisterFunction(handle, static_cast<const char*>(key), unknownName, unknownName, -1, nullptr, nullptr,
                           nullptr, nullptr, nullptr);
    EXPECT_EQ(emu::testing::RegisteredKernelName(key), nullptr);  // a name the image lacks binds nothing
    __cudaRegisterFunction(handle, static_cast<const char*>(key), entryName, entryName, -1, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
    EXPECT_STREQ(emu::testing::RegisteredKernelName(key), "test_write_one");

    test::DeviceInts out(Ints{kUnwritten});
    cudaGetLastError();
    EXPECT_EQ(launch::LaunchKernel(&Kernel_WriteOne, dim3(1), dim3(1), out.get()), cudaSuccess);
    EXPECT_EQ(out.Read(), Ints{1});

    __cudaUnregisterFatBinary(handle);
    EXPECT_EQ(emu::testing::RegisteredKernelName(key), nullptr);
    test::DeviceInts again(Ints{kUnwritten});
    EXPECT_EQ(launch::LaunchKernel(&Kernel_WriteOne, dim3(1), dim3(1), again.get()),
              cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(again.Read(), Ints{kUnwritten});
    // The program's own image is untouched.
    EXPECT_NE(emu::testing::RegisteredKernelName(reinterpret_cast<const void*>(&Kernel_MarkUnique)), nullptr);
}

}  // namespace
