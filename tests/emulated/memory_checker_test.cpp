// Device memory checking in the AddressSanitizer build: a kernel's stray access into device
// memory that is not live stops the run with the sanitizer's report, which names the kernel's
// line; blocks that are handed out again are fully usable.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "device_ints.h"
#include "emulated/memory_checker.h"
#include "launch.h"
#include "test_support.h"

namespace {

using Ints = std::vector<int>;

constexpr unsigned kThreadsPerBlock = 256;
const char* const kThisFile = __FILE__;

__device__ int GlobalThread() {
    return static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
}

// Writes each thread's index to out[0, n], one element too many: the bound is off by one.
__global__ void Kernel_WriteThroughBound(int* out, int n) {
    const int i = GlobalThread();
    if (i <= n) out[i] = i;  // stray: one past the end
}

// The same after a barrier: the block's threads run on fibers.
__global__ void Kernel_WriteThroughBoundAfterBarrier(int* out, int n) {
    __syncthreads();
    const int i = GlobalThread();
    if (i <= n) out[i] = i;  // stray: past the end after a barrier
}

// Writes each thread's index to its element, with no bound at all: whole blocks of threads.
__global__ void Kernel_WriteWholeBlocks(int* out) {
    out[GlobalThread()] = GlobalThread();  // stray: past the end, inside the block's rounding
}

// Copies n elements.
__global__ void Kernel_Copy(const int* in, int* out, int n) {
    const int i = GlobalThread();
    if (i < n) out[i] = in[i];  // stray: in was freed
}

REGISTER_DEVICE_CODE(DEVICE_KERNEL(Kernel_WriteThroughBound, "test_write_through_bound"),
                     DEVICE_KERNEL(Kernel_WriteThroughBoundAfterBarrier, "test_write_through_bound_after_barrier"),
                     DEVICE_KERNEL(Kernel_WriteWholeBlocks, "test_write_whole_blocks"),
                     DEVICE_KERNEL(Kernel_Copy, "test_copy"));

unsigned BlocksFor(int threads) {
    return (static_cast<unsigned>(threads) + kThreadsPerBlock - 1) / kThreadsPerBlock;
}

// The sanitizer's report on a stray `access` ("READ" or "WRITE") of one int by `kernel`, from its
// line marked "stray: <what>".
std::string StrayReport(const char* access, const char* kernel, const char* what) {
    const int line = test::SourceLine(kThisFile, std::string("// stray: ") + what);
    return std::string("ERROR: AddressSanitizer: use-after-poison on address .*\n") + access +
           " of size 4 at .*\nSUMMARY: AddressSanitizer: use-after-poison " + test::EscapeRegex(kThisFile) + ":" +
           std::to_string(line) + " in " + kernel + "\n";
}

// Checks that need the checker skip themselves in builds without it.
class MemoryCheckerDeathTest : public test::FaultFreeTest {
protected:
    void SetUp() override {
        test::FaultFreeTest::SetUp();
        if (!emu::checker::kEnabled) GTEST_SKIP() << "device memory is checked only in the AddressSanitizer build";
    }
};

using BoundedKernel = void (*)(int*, int);

// Runs `kernel` over an array of `n` elements; with `followed`, another live block is handed out
// right after it.
void RunOverArray(BoundedKernel kernel, int n, bool followed) {
    test::DeviceInts out(Ints(n, 0));
    const test::DeviceInts next(Ints(followed ? n : 0, 0));
    launch::LaunchKernel(kernel, dim3(BlocksFor(n + 1)), dim3(kThreadsPerBlock), out.get(), n);
}

struct OnePast {
    BoundedKernel kernel;
    const char* name;
    const char* stray;  // what marks its stray line
    int n;
    bool followed;  // another live block comes next in device memory
};

// One past an array that fills its 256-byte rounding exactly: the next byte is never-used memory,
// or the poisoned gap before the next live block.
TEST_F(MemoryCheckerDeathTest, KernelOnePastItsArray) {
    const OnePast cases[] = {
        {Kernel_WriteThroughBound, "Kernel_WriteThroughBound", "one past the end", 1024, false},
        {Kernel_WriteThroughBound, "Kernel_WriteThroughBound", "one past the end", 1024, true},
        // beyond the first step of the poisoned frontier
        {Kernel_WriteThroughBound, "Kernel_WriteThroughBound", "one past the end", 12 << 20, false},
        // the report comes from a fiber's stack
        {Kernel_WriteThroughBoundAfterBarrier, "Kernel_WriteThroughBoundAfterBarrier", "past the end after a barrier",
         1024, true},
    };
    for (const OnePast& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " over " + std::to_string(c.n) + (c.followed ? ", followed" : ""));
        EXPECT_DEATH(RunOverArray(c.kernel, c.n, c.followed), StrayReport("WRITE", c.name, c.stray));
    }
}

// The write lands inside the array's 256-byte rounding, which is device memory the arena owns
// but did not hand out.
TEST_F(MemoryCheckerDeathTest, KernelWritingIntoTheRoundingPadding) {
    const auto writeWholeBlocks = [] {
        constexpr int kElements = 1001;  // 4004 bytes: the block is rounded to 4096
        test::DeviceInts out(Ints(kElements, 0));
        launch::LaunchKernel(Kernel_WriteWholeBlocks, dim3(BlocksFor(kElements)), dim3(kThreadsPerBlock),
                             out.get());
    };
    EXPECT_DEATH(writeWholeBlocks(), StrayReport("WRITE", "Kernel_WriteWholeBlocks", "past the end, inside"));
}

TEST_F(MemoryCheckerDeathTest, KernelReadingAFreedBlock) {
    const auto readFreed = [] {
        constexpr int kElements = 512;
        int* in = nullptr;
        cudaMalloc(reinterpret_cast<void**>(&in), kElements * sizeof(int));
        test::DeviceInts out(Ints(kElements, 0));
        cudaFree(in);
        launch::LaunchKernel(Kernel_Copy, dim3(BlocksFor(kElements)), dim3(kThreadsPerBlock), in, out.get(),
                             kElements);
    };
    EXPECT_DEATH(readFreed(), StrayReport("READ", "Kernel_Copy", "in was freed"));
}

// A freed block is live again, all of its requested bytes, once it is handed out again: whole,
// or cut from a larger freed block; in every build.
TEST(MemoryChecker, BlocksHandedOutAgainAreLive) {
    constexpr int kFreedElements = 1000;
    for (const int n : {kFreedElements, kFreedElements / 3}) {
        SCOPED_TRACE(n);
        { test::DeviceInts freed(Ints(kFreedElements, 0)); }
        test::DeviceInts out(Ints(n, -1));
        Ints values(n);
        for (int i = 0; i < n; ++i) values[i] = i;
        test::DeviceInts in(values);
        ASSERT_EQ(launch::LaunchKernel(Kernel_Copy, dim3(BlocksFor(n)), dim3(kThreadsPerBlock), in.get(),
                                       out.get(), n),
                  cudaSuccess);
        EXPECT_EQ(out.Read(), values);
    }
}

}  // namespace
