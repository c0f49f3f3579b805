// What the emulation device learns about the host: the affinity mask's CPU count, the probe that
// its threads can start, the last-level cache size from sysfs, the process's mapped and the
// system's available memory from procfs, and glibc's heap policy under address-space limits.
#include "host.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../fault_injection.h"
#include "address_limits.h"

namespace emu {
namespace {

// The CPUs in the affinity mask of the calling thread, or 0 when the mask cannot be read.
int AffinityCpuCount() {
    // The mask is as large as the kernel's CPU numbers; grow it until it holds them all.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, mask) == 0;
        const int count = read ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (read || errno != EINVAL) return count;
    }
    return 0;
}

// The number in the file at `path`, or `otherwise` when it cannot be read.
long long NumberIn(const char* path, long long otherwise) {
    std::ifstream file(path);
    long long number = 0;
    return file >> number ? number : otherwise;
}

// The most threads that the kernel runs at once, in all processes: its thread limit, and the
// process ids that each thread takes one of.
long long KernelThreadLimit() {
    return std::min(NumberIn("/proc/sys/kernel/threads-max", INT64_MAX), NumberIn("/proc/sys/kernel/pid_max", INT64_MAX));
}

// Where the kernel lists no caches (some containers): the L3 that one core of a current server
// chip reaches, and an L2 as small as current server cores have.
constexpr std::size_t kUnlistedCacheBytes = std::size_t{32} << 20;
constexpr std::size_t kUnlistedCoreCacheBytes = std::size_t{512} << 10;
// Cache entries of a CPU that the kernel may list (index0, index1, ...).
constexpr int kMaxCacheEntries = 8;
// Stands for the highest level in ListedCacheBytes.
constexpr int kHighestLevel = 0;

// Bytes of CPU 0's data or unified cache of `level` that the kernel lists ("1024K"), or of its
// highest-level one for kHighestLevel; 0 when it lists none. The C library's own figures may count
// the caches of the whole package.
std::size_t ListedCacheBytes(int level) {
    int highest = 0;
    std::size_t bytes = 0;
    for (int entry = 0; entry < kMaxCacheEntries; ++entry) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(entry) + "/";
        std::ifstream levelFile(dir + "level");
        std::ifstream sizeFile(dir + "size");
        std::ifstream typeFile(dir + "type");
        int listedLevel = 0;
        std::size_t kib = 0;
        char unit = 0;
        std::string type;
        if (!(levelFile >> listedLevel) || !(sizeFile >> kib >> unit) || unit != 'K' || !(typeFile >> type)) continue;
        if (type == "Instruction") continue;
        if (level == kHighestLevel ? listedLevel > highest : listedLevel == level) {
            highest = listedLevel;
            bytes = kib << 10;
        }
    }
    return bytes;
}

// The listed size of the cache of `level`, else `unlisted`.
std::size_t CacheBytesOr(int level, std::size_t unlisted) {
    const std::size_t listed = ListedCacheBytes(level);
    return listed > 0 ? listed : unlisted;
}

}  // namespace

int UsableCpuCount() {
    const int cpus = AffinityCpuCount();
    return cpus > 0 ? cpus : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool CanStartThreads(long long count) {
    if (count > 0 && fault::Take(fault::Site::StartWorkers) != 0) return false;
    if (count >= KernelThreadLimit()) return false;
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    bool started = true;
    try {
        for (long long t = 0; t < count; ++t) threads.emplace_back([&release] { release.wait(false); });
    } catch (const std::system_error&) {
        started = false;
    }
    release.store(true);
    release.notify_all();
    for (std::thread& thread : threads) thread.join();
    return started;
}

std::size_t LastLevelCacheBytes() {
    static const std::size_t bytes = CacheBytesOr(kHighestLevel, kUnlistedCacheBytes);
    return bytes;
}

namespace {

// The L2 size that tests assume in place of the listed one; 0 for none (testing::AssumeCoreCacheBytes).
std::atomic<std::size_t> assumedCoreCacheBytes{0};

}  // namespace

std::size_t CoreCacheBytes() {
    static const std::size_t listed = CacheBytesOr(2, kUnlistedCoreCacheBytes);
    const std::size_t assumed = assumedCoreCacheBytes.load(std::memory_order_relaxed);
    return assumed != 0 ? assumed : listed;
}

namespace testing {

void AssumeCoreCacheBytes(std::size_t bytes) {
    assumedCoreCacheBytes.store(bytes, std::memory_order_relaxed);
}

}  // namespace testing

std::size_t MappedBytes() {
    // Read without the C library's streams, which would give a calling thread a heap of its own
    // (64 MiB of address space), which this figure would then count.
    const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return 0;
    char text[64];
    const ssize_t length = read(statm, text, sizeof text - 1);
    close(statm);
    if (length <= 0) return 0;
    text[length] = '\0';
    return std::strtoull(text, nullptr, 10) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t AvailableMemoryBytes() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
        std::size_t kib = 0;
        if (name == "MemAvailable:" && meminfo >> kib) return kib << 10;
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return SIZE_MAX;
}

// By default each thread that allocates gets a heap of its own, which reserves 64 MiB of address
// space, and the device's workers and warming threads would then take the room that the device
// leaves for the program's own arrays (`unique_10m` under `ulimit -v 650000` failed to start an
// OpenMP worker). The device's threads allocate little and seldom, so one heap costs them
// nothing measurable.
void ShareHostHeapUnderLimits() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool userChose = std::getenv("MALLOC_ARENA_MAX") != nullptr ||
                           (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr);
    if (!userChose && UnderAddressSpaceLimit()) mallopt(M_ARENA_MAX, 1);
}

}  // namespace emu
