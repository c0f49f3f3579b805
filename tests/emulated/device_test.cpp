// The emulation device's memory and threads: a fragmented arena, the pages it asks for, refused
// reservations and threads, and a fork while device memory is being prepared.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulated/device.h"
#include "emulated/memory.h"
#include "emulated/runtime.h"
#include "fault_injection.h"
#include "test_support.h"

namespace {

constexpr std::size_t kAlignment = 256;

class DeviceMemory : public test::FaultFreeTest {};

std::uintptr_t Address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

void* Allocate(std::size_t bytes) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess) << bytes << " bytes";
    return p;
}

// Many holes between live blocks: each request takes the smallest hole that holds it, a request
// no hole holds goes past them all, and once every block is free they merge back into one range.
TEST_F(DeviceMemory, BestFitInAFragmentedArena) {
    constexpr int kHoles = 20'000;
    std::vector<void*> live, holes;
    for (int i = 0; i < kHoles; ++i) {
        holes.push_back(Allocate(i == kHoles / 2 ? 2 * kAlignment : kAlignment));
        live.push_back(Allocate(kAlignment));
    }
    for (void* hole : holes) ASSERT_EQ(cudaFree(hole), cudaSuccess);

    void* const exact = Allocate(2 * kAlignment);  // only one hole is that large
    EXPECT_EQ(exact, holes[kHoles / 2]);
    void* const small = Allocate(1);
    EXPECT_TRUE(std::set<void*>(holes.begin(), holes.end()).count(small)) << "a one-byte block fills a hole";
    void* const large = Allocate(3 * kAlignment);
    EXPECT_GT(Address(large), Address(live.back())) << "no hole holds three units";
    EXPECT_EQ(Address(large) % kAlignment, 0u);

    for (void* p : {exact, small, large}) ASSERT_EQ(cudaFree(p), cudaSuccess);
    for (void* p : live) ASSERT_EQ(cudaFree(p), cudaSuccess);
    const std::size_t span = Address(live.back()) + kAlignment - Address(holes.front());
    void* const whole = Allocate(span);
    EXPECT_EQ(whole, holes.front()) << "the freed blocks merged into one range";
    EXPECT_EQ(cudaFree(whole), cudaSuccess);
    EXPECT_EQ(cudaFree(whole), cudaErrorInvalidDevicePointer);
}

// Blocks of odd sizes, each just past or short of the alignment, never share a byte.
TEST_F(DeviceMemory, OddSizedBlocksDoNotOverlap) {
    const std::size_t sizes[] = {1, 257, 1, 513, 3, 255};
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> blocks;  // [begin, end)
    for (const std::size_t size : sizes) {
        const std::uintptr_t begin = Address(Allocate(size));
        for (const auto& [otherBegin, otherEnd] : blocks) {
            EXPECT_TRUE(begin + size <= otherBegin || otherEnd <= begin)
                << "a block of " << size << " bytes overlaps one of " << otherEnd - otherBegin;
        }
        blocks.emplace_back(begin, begin + size);
    }
    for (const auto& block : blocks) EXPECT_EQ(cudaFree(reinterpret_cast<void*>(block.first)), cudaSuccess);
}

// A pointer into a block, not at its start, frees nothing: neither block of two neighbours goes.
TEST_F(DeviceMemory, FreeOfAPointerInsideABlockFails) {
    auto* first = static_cast<unsigned char*>(Allocate(2 * kAlignment));
    auto* second = static_cast<unsigned char*>(Allocate(kAlignment));
    for (unsigned char* inside : {first + 1, first + kAlignment, first + 2 * kAlignment - 1, second + 1}) {
        EXPECT_EQ(cudaFree(inside), cudaErrorInvalidDevicePointer) << inside - first << " bytes into the first block";
    }
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
}

// A copy with a side of device memory that is not inside one live block fails; a copy that ends
// at the last byte of a block is fine.
TEST_F(DeviceMemory, CopiesOutsideALiveBlockFail) {
    constexpr std::size_t kBytes = 64;
    auto* block = static_cast<unsigned char*>(Allocate(kBytes));
    auto* other = static_cast<unsigned char*>(Allocate(kBytes));
    unsigned char host[2 * kBytes] = {};
    ASSERT_EQ(cudaMemcpy(block, host, kBytes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(other + kBytes - 8, block + kBytes - 8, 8, cudaMemcpyDeviceToDevice), cudaSuccess);
    const struct {
        const char* what;
        void* dst;
        const void* src;
        std::size_t count;
        cudaMemcpyKind kind;
    } cases[] = {
        {"device to device from a host buffer", other, host, kBytes, cudaMemcpyDeviceToDevice},
        {"device to device from past the source's end", other, block + 8, kBytes, cudaMemcpyDeviceToDevice},
        {"device to device to past the destination's end", other + 8, block, kBytes, cudaMemcpyDeviceToDevice},
        {"device to device to a host buffer", host, block, kBytes, cudaMemcpyDeviceToDevice},
        {"host to device past the block's end", block + 1, host, kBytes, cudaMemcpyHostToDevice},
        {"device to host from past the block's end", host, block + 1, kBytes, cudaMemcpyDeviceToHost},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), cudaErrorInvalidValue) << c.what;
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << c.what;
    }
    EXPECT_EQ(cudaFree(block), cudaSuccess);
    EXPECT_EQ(cudaFree(other), cudaSuccess);
}

std::size_t TotalGlobalMem() {
    cudaDeviceProp prop{};
    if (cudaGetDeviceProperties(&prop, 0) != cudaSuccess) std::exit(3);
    return prop.totalGlobalMem;
}

// Each case runs in a fresh process (a death test), where the device is set up for the first
// time: exit status 0 says that every check held.
[[noreturn]] void ExitWith(bool held) {
    std::exit(held ? 0 : 1);
}

TEST_F(DeviceMemory, RefusedReservationIsHalvedDeathTest) {
    EXPECT_EXIT(
        {
            fault::Inject(fault::Site::ReserveMemory, 1, 1);
            void* p = nullptr;
            ExitWith(TotalGlobalMem() == emu::kMaxDeviceMemoryBytes / 2 && cudaMalloc(&p, 1000) == cudaSuccess &&
                     cudaFree(p) == cudaSuccess);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DeviceMemory, NoReservationAtAllLeavesNoDeviceMemoryDeathTest) {
    EXPECT_EXIT(
        {
            fault::InjectEvery(fault::Site::ReserveMemory, 1);
            void* p = nullptr;
            ExitWith(TotalGlobalMem() == 0 && cudaMalloc(&p, 1) == cudaErrorMemoryAllocation &&
                     cudaGetLastError() == cudaErrorMemoryAllocation);
        },
        testing::ExitedWithCode(0), "");
}

// Workers that cannot start make every later runtime call fail: the program reports its first
// failing call instead of the OpenMP runtime ending the process.
TEST_F(DeviceMemory, WorkersThatCannotStartFailTheDeviceDeathTest) {
    EXPECT_EXIT(
        {
            fault::InjectEvery(fault::Site::StartWorkers, 1);
            void* p = nullptr;
            int host = 0;
            ExitWith(cudaSetDevice(0) == cudaErrorInitializationError &&
                     cudaMalloc(&p, 4) == cudaErrorInitializationError &&
                     cudaMemcpy(&host, &host, 4, cudaMemcpyHostToHost) == cudaErrorInitializationError &&
                     cudaFree(nullptr) == cudaErrorInitializationError &&
                     cudaGetLastError() == cudaErrorInitializationError);
        },
        testing::ExitedWithCode(0), "");
}

// Whether the system hands out transparent huge pages at all (to every mapping, or to those that
// ask for them).
bool SystemHasHugePages() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    return std::getline(mode, line) && line.find("[never]") == std::string::npos;
}

// Whether the kernel may back the mapping that holds `p` with huge pages, as /proc/self/smaps
// says; none when it does not say.
std::optional<bool> HugePagesEligible(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    bool inMapping = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        if (std::istringstream(line) >> std::hex >> begin >> dash >> end && dash == '-') {
            inMapping = begin <= Address(p) && Address(p) < end;
        } else if (inMapping && line.rfind("THPeligible:", 0) == 0) {
            return line.find('1') != std::string::npos;
        }
    }
    return std::nullopt;
}

// Keeps the process on the first `count` CPUs of its affinity mask; false when it has fewer.
bool KeepFirstCpus(int count) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < count) return false;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    for (int cpu = 0, taken = 0; taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) CPU_SET(cpu, &kept), ++taken;
    }
    return sched_setaffinity(0, sizeof kept, &kept) == 0;
}

// Memory that the device warms ahead of its use asks for huge pages, and only that: the first
// blocks, on one CPU as on more, but not a block far past what the device warms, which a pass
// faults in itself, in small pages.
TEST_F(DeviceMemory, HugePagesWhereMemoryIsWarmedDeathTest) {
    if (!SystemHasHugePages()) GTEST_SKIP() << "the system gives no transparent huge pages";
    constexpr std::size_t kFarPastWarming = std::size_t{1} << 30;
    for (const int cpus : {1, 2}) {
        EXPECT_EXIT(
            {
                if (!KeepFirstCpus(cpus)) std::exit(0);  // a machine without that many CPUs
                void* first = nullptr;
                void* filler = nullptr;
                void* far = nullptr;
                const bool allocated = cudaMalloc(&first, 1000) == cudaSuccess &&
                                       cudaMalloc(&filler, kFarPastWarming) == cudaSuccess &&
                                       cudaMalloc(&far, 1000) == cudaSuccess;
                ExitWith(allocated && HugePagesEligible(first) == true && HugePagesEligible(far) == false);
            },
            testing::ExitedWithCode(0), "")
            << cpus << " CPUs";
    }
}

// A copy larger than the last-level cache is stored around the caches in whole lines, with the
// bytes before the first and after the last line boundary copied plainly: every byte arrives,
// to and from device memory at an odd offset, and between two device arrays.
TEST_F(DeviceMemory, CopiesLargerThanTheCachesArriveWhole) {
    if (emu::LastLevelCacheBytes() > test::kMostExceededCacheBytes) GTEST_SKIP() << "a cache too large to exceed here";
    constexpr std::size_t kOffset = 5;
    const std::size_t bytes = emu::LastLevelCacheBytes() + 77;
    std::vector<unsigned char> in(bytes);
    for (std::size_t i = 0; i < bytes; ++i) in[i] = static_cast<unsigned char>(i * 131 + i / 251);
    std::vector<unsigned char> out(bytes);
    auto* first = static_cast<unsigned char*>(Allocate(bytes + kOffset));
    auto* second = static_cast<unsigned char*>(Allocate(bytes + kOffset));
    ASSERT_EQ(cudaMemcpy(first + kOffset, in.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(second + 1, first + kOffset, bytes, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(out.data(), second + 1, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_TRUE(out == in);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
}

// Without its warming threads the device works all the same: pages fault in on first use.
TEST_F(DeviceMemory, WarmingThatCannotStartLeavesAWorkingDeviceDeathTest) {
    EXPECT_EXIT(
        {
            fault::InjectEvery(fault::Site::StartWarming, 1);
            const std::vector<int> in(1 << 20, 7);
            std::vector<int> out(in.size());
            const std::size_t bytes = in.size() * sizeof(int);
            void* d = nullptr;
            ExitWith(cudaSetDevice(0) == cudaSuccess && cudaMalloc(&d, bytes) == cudaSuccess &&
                     cudaMemcpy(d, in.data(), bytes, cudaMemcpyHostToDevice) == cudaSuccess &&
                     cudaMemcpy(out.data(), d, bytes, cudaMemcpyDeviceToHost) == cudaSuccess && out == in &&
                     cudaFree(d) == cudaSuccess);
        },
        testing::ExitedWithCode(0), "");
}

// Device memory in a child that the process forks right after the device set-up, while device
// memory is being warmed, answers at once: the fork ends the warming, and no thread of the device
// is left in the child to wait for or to leak.
constexpr auto kForkedChildTimeLimit = std::chrono::seconds(30);

int RunForkedChild() {
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        int value = 42, back = 0;
        void* d = nullptr;
        const bool held = cudaMalloc(&d, sizeof value) == cudaSuccess &&
                          cudaMemcpy(d, &value, sizeof value, cudaMemcpyHostToDevice) == cudaSuccess &&
                          cudaMemcpy(&back, d, sizeof back, cudaMemcpyDeviceToHost) == cudaSuccess && back == 42 &&
                          cudaFree(d) == cudaSuccess;
        _exit(held ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + kForkedChildTimeLimit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST_F(DeviceMemory, ForkedChildGetsDeviceMemoryDeathTest) {
    EXPECT_EXIT(
        {
            if (cudaSetDevice(0) != cudaSuccess) std::exit(6);
            std::exit(RunForkedChild());
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
