// Device memory of the emulation device: reservation, allocation, release, warming, copies and
// pointer checks.
#include "memory.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "../fault_injection.h"
#include "address_limits.h"
#include "device.h"
#include "memory_checker.h"
#include "radix_sort.h"
#include "scan.h"
#include "streamed_stores.h"
#include "team_wake.h"

namespace emu {
namespace {

// cudaMalloc's alignment on real devices; kernels may rely on it for wide accesses.
constexpr std::size_t kAlignment = 256;
// Under the memory checker every block is followed by at least this many poisoned bytes, so that
// an access just past one block never lands unseen in the next; other builds pack blocks tight.
constexpr std::size_t kRedZoneBytes = checker::kEnabled ? kAlignment : 0;
// The smallest arena the device reserves when limits force it below kMaxDeviceMemoryBytes: the
// device arrays of the smallest program (1,000,000 elements) take 16 MB.
constexpr std::size_t kMinDeviceMemoryBytes = std::size_t{16} << 20;
// What a warming thread takes at a time: a stop waits for at most one chunk (about 1.5 ms).
constexpr std::size_t kWarmChunkBytes = std::size_t{2} << 20;
// Warming follows the host (see WarmingTarget): beyond what the host has mapped since the
// device's set-up, the scratch memory that the device's own sort and scan need besides their
// copies of the keys, and this much more, for the blocks' rounding and small blocks.
constexpr std::size_t kWarmSlackBytes = std::size_t{4} << 20;
// With one usable CPU no thread can warm beside the host, so set-up warms this much itself,
// before it returns: the device arrays and sort scratch of the largest program (10,000,000
// elements: 160 MB), with headroom.
constexpr std::size_t kSingleCpuWarmBytes = std::size_t{192} << 20;
// The share of the memory available at set-up that warming may take at most: the rest stays for
// the host.
constexpr std::size_t kWarmShareOfAvailable = 2;
// How often a warming thread that has caught up with the host looks again: a program's host
// arrays come tens of milliseconds or more before its pass (their input is generated first), and
// each look costs a wake-up and a read of the process's mapped memory.
constexpr auto kWarmPollInterval = std::chrono::milliseconds(10);
// Huge pages are asked for in steps of this much, each a change of the mapping that waits for
// every fault in flight: few steps, each covering many chunks.
constexpr std::size_t kHugePageStepBytes = std::size_t{64} << 20;
// Below this a copy is faster on one core than the start-up of a parallel region.
constexpr std::size_t kParallelCopyBytes = std::size_t{4} << 20;
// Chunks of a parallel copy, handed out in turn: many more than the workers, so that a worker
// delayed by other load on the machine leaves its remaining chunks to the others.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

// Half of the room that the address-space and data limits (both count private mappings) leave
// beside what is mapped already, so that the other half stays for the process's own memory and
// its threads' stacks; SIZE_MAX without limits.
std::size_t ReservationCap() {
    std::size_t cap = SIZE_MAX;
    for (const int resource : kAddressSpaceLimits) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
        const std::size_t room = static_cast<std::size_t>(limit.rlim_cur) - std::min<std::size_t>(limit.rlim_cur, MappedBytes());
        cap = std::min(cap, room / 2);
    }
    return cap;
}

struct Reservation {
    unsigned char* base = nullptr;
    std::size_t bytes = 0;  // 0: nothing reserved
};

// Asks the kernel to back [base, base + bytes) with transparent huge pages where it can. The sort
// and the kernels walk arrays of tens of megabytes, the sort's scatter thousands of places at a
// time: with 4 KiB pages they miss the TLB at every new page, with 2 MiB pages seldom (measured
// on two cores: the sort 5-19% faster, the whole pass 3-4%). Only for memory that is warmed ahead
// of its use: a pass that faults in its own pages pays for each huge one at once, 2 MiB zeroed
// past the caches (on one CPU, without warming, the program's pass took 250 ms against 180 ms in
// small pages, medians of 10 runs). Where the system has no transparent huge pages the request
// has no effect and the memory stays in small pages.
void AskForHugePages(void* base, std::size_t bytes) {
    madvise(base, bytes, MADV_HUGEPAGE);
}

// Reserves address space, uncommitted: kMaxDeviceMemoryBytes, halved while the limits forbid it
// or the mapping fails, down to kMinDeviceMemoryBytes; nothing when even that fails.
Reservation ReserveDeviceMemory() {
    const std::size_t cap = ReservationCap();
    std::size_t bytes = kMaxDeviceMemoryBytes;
    while (bytes > cap && bytes >= kMinDeviceMemoryBytes) bytes /= 2;
    for (; bytes >= kMinDeviceMemoryBytes; bytes /= 2) {
        if (fault::Take(fault::Site::ReserveMemory) != 0) continue;
        void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED) return Reservation{static_cast<unsigned char*>(base), bytes};
    }
    return Reservation{};
}

// Faults in [begin, begin + bytes) writable and leaves its contents as they are, so that it is
// safe on memory already handed out and in use; false when the kernel cannot (before Linux 5.14,
// or out of memory). The device's only access to device memory besides its callers' requests.
bool WarmPages(unsigned char* begin, std::size_t bytes) {
    return madvise(begin, bytes, MADV_POPULATE_WRITE) == 0;
}

// `bytes` rounded up to a multiple of `step`.
constexpr std::size_t RoundUp(std::size_t bytes, std::size_t step) {
    return (bytes + step - 1) / step * step;
}

// Device memory that a pass needs beyond the host arrays it mirrors: the fixed scratch of the
// plans on the device's team, and kWarmSlackBytes.
std::size_t UnmirroredBytes() {
    const int workers = WorkerCount();
    return RadixSortScratchBytes(0, workers) + InclusiveScanScratchBytes(workers) + kWarmSlackBytes;
}

// How much device memory, from the start of the arena, should be ready before the first pass, by
// what the host has mapped since the device's set-up: a program copies its host arrays in and
// out of device arrays of the same size, which it allocates inside its pass; `unmirrored` more.
std::size_t WarmingTarget(std::size_t mappedAtSetUp, std::size_t unmirrored, std::size_t limit) {
    const std::size_t mapped = MappedBytes();
    const std::size_t grown = mapped > mappedAtSetUp ? mapped - mappedAtSetUp : 0;
    return std::min(limit, unmirrored + grown);
}

// Faults in the first part of device memory, in huge pages: on the calling thread at once, or on
// a thread that follows the host's mapped memory (WarmingTarget) until the device is first used,
// so that it never runs beside a pass's own work; joined at exit.
class Warmer {
public:
    // Warms the first `bytes` from `base` on the calling thread.
    void WarmNow(unsigned char* base, std::size_t bytes) {
        AskForHugePages(base, bytes);
        for (std::size_t offset = 0; offset < bytes; offset += kWarmChunkBytes) {
            if (!WarmPages(base + offset, std::min(kWarmChunkBytes, bytes - offset))) return;
        }
    }

    // Starts the thread that warms from `base`, at most `limit` bytes; none when the system
    // refuses to start it.
    void Start(unsigned char* base, std::size_t limit) {
        const std::lock_guard lock(mutex_);
        base_ = base;
        limit_ = limit;
        // The first blocks ask for huge pages from set-up on, warmed yet or not.
        const std::size_t unmirrored = UnmirroredBytes();
        const std::size_t hugeEnd = std::min(limit, RoundUp(unmirrored, kHugePageStepBytes));
        AskForHugePages(base, hugeEnd);
        if (fault::Take(fault::Site::StartWarming) != 0) return;
        try {
            // What the host maps from now on; the thread's own stack is mapped before it.
            thread_ = std::thread([this, mapped = MappedBytes(), unmirrored, hugeEnd] { Run(mapped, unmirrored, hugeEnd); });
        } catch (const std::system_error&) {
        }
    }

    // Makes the thread end after the chunk it is on, without waiting for it.
    void Cease() { stopping_.store(true, std::memory_order_relaxed); }

    // Stops and joins the thread; it first finishes the chunk it is on.
    void Stop() {
        const std::lock_guard lock(mutex_);
        StopLocked();
    }

    // Fork handlers: no warming thread runs across a fork, so that the child has no thread it
    // cannot join; warming ends with the fork, and later pages are faulted in by their first use.
    void StopForFork() {
        mutex_.lock();
        StopLocked();
    }
    void UnlockAfterFork() { mutex_.unlock(); }

private:
    // Warms chunk after chunk up to the target (WarmingTarget), and waits for the host while it is
    // there; huge pages are asked for below `hugeEnd`.
    void Run(std::size_t mappedAtSetUp, std::size_t unmirrored, std::size_t hugeEnd) {
        for (std::size_t offset = 0; offset < limit_ && !stopping_.load(std::memory_order_relaxed);) {
            const std::size_t target = WarmingTarget(mappedAtSetUp, unmirrored, limit_);
            if (offset >= target) {
                std::unique_lock lock(waitMutex_);
                wake_.wait_for(lock, kWarmPollInterval, [this] { return stopping_.load(std::memory_order_relaxed); });
                continue;
            }
            if (target > hugeEnd) {
                const std::size_t end = std::min(limit_, RoundUp(target, kHugePageStepBytes));
                AskForHugePages(base_ + hugeEnd, end - hugeEnd);
                hugeEnd = end;
            }
            for (; offset < target && !stopping_.load(std::memory_order_relaxed); offset += kWarmChunkBytes) {
                if (!WarmPages(base_ + offset, std::min(kWarmChunkBytes, limit_ - offset))) return;
            }
        }
    }

    void StopLocked() {
        {
            const std::lock_guard lock(waitMutex_);
            stopping_.store(true, std::memory_order_relaxed);
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::mutex mutex_;  // guards thread_
    unsigned char* base_ = nullptr;
    std::size_t limit_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex waitMutex_;  // for the thread's waits for the host
    std::condition_variable wake_;
    std::thread thread_;
};

// The free ranges of the arena, by offset (to merge neighbours) and by size (to find the best
// fit): allocation and release take logarithmic time in the number of ranges.
class FreeRanges {
public:
    // Adds [offset, offset + size), merged with the free ranges right before and after it.
    void Add(std::size_t offset, std::size_t size) {
        auto next = byOffset_.lower_bound(offset);
        if (next != byOffset_.end() && offset + size == next->first) {
            size += next->second;
            next = Erase(next);
        }
        if (next != byOffset_.begin()) {
            const auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                offset = previous->first;
                size += previous->second;
                Erase(previous);
            }
        }
        Insert(offset, size);
    }

    // Takes `size` bytes from the start of the smallest free range that holds them (the lowest
    // of equal ones) and returns their offset; nullopt when no range holds them.
    std::optional<std::size_t> Take(std::size_t size) {
        const auto fit = bySize_.lower_bound({size, 0});
        if (fit == bySize_.end()) return std::nullopt;
        const auto [rangeSize, offset] = *fit;
        Erase(byOffset_.find(offset));
        if (rangeSize > size) Insert(offset + size, rangeSize - size);
        return offset;
    }

private:
    using ByOffset = std::map<std::size_t, std::size_t>;  // offset -> bytes

    void Insert(std::size_t offset, std::size_t size) {
        byOffset_.emplace(offset, size);
        bySize_.emplace(size, offset);
    }

    ByOffset::iterator Erase(ByOffset::iterator range) {
        bySize_.erase({range->second, range->first});
        return byOffset_.erase(range);
    }

    ByOffset byOffset_;
    std::set<std::pair<std::size_t, std::size_t>> bySize_;  // (bytes, offset)
};

// One reservation of address space, handed out best-fit in aligned blocks.
class Arena {
public:
    Arena() : reservation_(ReserveDeviceMemory()) {
        if (reservation_.bytes != 0) free_.Add(0, reservation_.bytes);
        checker::ArenaReserved(reservation_.base, reservation_.bytes);
    }

    std::size_t Bytes() const { return reservation_.bytes; }

    // Prepares device memory ahead of its first use: with one usable CPU the calling thread warms
    // the first kSingleCpuWarmBytes now; with more, a thread on a spare CPU follows the host.
    void StartWarming(int cpus) {
        const std::size_t limit = std::min(reservation_.bytes, AvailableMemoryBytes() / kWarmShareOfAvailable);
        if (cpus <= 1) {
            warmer_.WarmNow(reservation_.base, std::min(limit, kSingleCpuWarmBytes));
        } else {
            warmer_.Start(reservation_.base, limit);
        }
    }

    void StopWarming() { warmer_.Stop(); }

    // A block of `bytes` (> 0), or nullptr when no free range is large enough. The device is in
    // use from now on, so warming ends.
    void* Allocate(std::size_t bytes) {
        warmer_.Cease();
        if (bytes > reservation_.bytes) return nullptr;
        const std::size_t rounded = (bytes + kRedZoneBytes + kAlignment - 1) / kAlignment * kAlignment;
        const std::lock_guard lock(mutex_);
        const std::optional<std::size_t> offset = free_.Take(rounded);
        if (!offset) return nullptr;
        used_[*offset] = Block{rounded, bytes};
        checker::BlockHandedOut(reservation_.base + *offset, bytes, rounded);
        return reservation_.base + *offset;
    }

    // Releases the block that starts at p; false when no block starts there.
    bool Release(const void* p) {
        const std::lock_guard lock(mutex_);
        const auto it = InArena(p) ? used_.find(OffsetOf(p)) : used_.end();
        if (it == used_.end()) return false;
        const std::size_t offset = it->first;
        const std::size_t rounded = it->second.rounded;
        used_.erase(it);
        free_.Add(offset, rounded);
        checker::BlockReleased(reservation_.base + offset, rounded);
        return true;
    }

    // True when [p, p + bytes) lies inside one live block.
    bool Contains(const void* p, std::size_t bytes) {
        const std::lock_guard lock(mutex_);
        if (!InArena(p)) return false;
        const std::size_t offset = OffsetOf(p);
        auto it = used_.upper_bound(offset);
        if (it == used_.begin()) return false;
        --it;
        return offset - it->first <= it->second.requested && bytes <= it->second.requested - (offset - it->first);
    }

    // Fork handlers: no lock of the arena is held by another thread, and no warming thread runs,
    // while the process forks.
    void LockForFork() {
        mutex_.lock();
        warmer_.StopForFork();
    }
    void UnlockAfterFork() {
        warmer_.UnlockAfterFork();
        mutex_.unlock();
    }

private:
    struct Block {
        std::size_t rounded;    // bytes taken from the arena
        std::size_t requested;  // bytes the caller may touch
    };

    bool InArena(const void* p) const {
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        const auto base = reinterpret_cast<std::uintptr_t>(reservation_.base);
        return reservation_.bytes != 0 && address >= base && address < base + reservation_.bytes;
    }

    std::size_t OffsetOf(const void* p) const {
        return static_cast<std::size_t>(static_cast<const unsigned char*>(p) - reservation_.base);
    }

    const Reservation reservation_;
    Warmer warmer_;
    std::mutex mutex_;
    FreeRanges free_;
    std::map<std::size_t, Block> used_;  // offset -> block
};

Arena& TheArena();

void LockArenaForFork() {
    TheArena().LockForFork();
}
void UnlockArenaAfterFork() {
    TheArena().UnlockAfterFork();
}

// The device's one arena, reserved on first use; never destroyed, so that device memory stays
// valid for whatever runs at exit.
Arena& TheArena() {
    static Arena* arena = [] {
        auto* made = new Arena;
        pthread_atfork(&LockArenaForFork, &UnlockArenaAfterFork, &UnlockArenaAfterFork);
        return made;
    }();
    return *arena;
}

// Copies `count` bytes, in parallel when the copy is large enough to gain from it, and around
// the caches when the destination is larger than they are: its readers would find none of it
// there, and the stores skip reading each line before writing it.
void Copy(void* dst, const void* src, std::size_t count) {
    if (count < kParallelCopyBytes) {
        std::memcpy(dst, src, count);
        return;
    }
    const bool streamed = count > LastLevelCacheBytes();
    const auto chunks = static_cast<std::int64_t>((count + kCopyChunkBytes - 1) / kCopyChunkBytes);
    const int team = WorkerCount();
    const TeamWake wake(team);
#pragma omp parallel num_threads(team)
    {
        wake.Join();
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
            const std::size_t begin = static_cast<std::size_t>(chunk) * kCopyChunkBytes;
            const std::size_t bytes = std::min(kCopyChunkBytes, count - begin);
            void* to = static_cast<unsigned char*>(dst) + begin;
            const void* from = static_cast<const unsigned char*>(src) + begin;
            if (streamed) {
                StreamBytes(to, from, bytes);
                FenceStreamedStores();  // the chunk is visible before the barrier that ends the copy
            } else {
                std::memcpy(to, from, bytes);
            }
        }
    }
}

// The error of a copy of `count` bytes of the given kind, or cudaSuccess.
cudaError_t CheckCopy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    const bool dstOnDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool srcOnDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind != cudaMemcpyHostToHost && !dstOnDevice && !srcOnDevice) return cudaErrorInvalidMemcpyDirection;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    if (dstOnDevice && !IsDeviceRange(dst, count)) return cudaErrorInvalidValue;
    if (srcOnDevice && !IsDeviceRange(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

}  // namespace

std::size_t DeviceMemoryBytes() {
    return TheArena().Bytes();
}

void PrepareDeviceMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        TheArena().StartWarming(UsableCpuCount());
        // No warming thread outlives the process's use of the device unjoined.
        std::atexit([] { TheArena().StopWarming(); });
    });
}

bool IsDeviceRange(const void* p, std::size_t bytes) {
    return TheArena().Contains(p, bytes);
}

}  // namespace emu

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (const int injected = fault::Take(fault::Site::Malloc)) return emu::Fail(cudaError_t(injected));
    if (const cudaError_t error = emu::SetUpDevice(); error != cudaSuccess) return emu::Fail(error);
    if (devPtr == nullptr) return emu::Fail(cudaErrorInvalidValue);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    void* block = emu::TheArena().Allocate(size);
    if (block == nullptr) return emu::Fail(cudaErrorMemoryAllocation);
    *devPtr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (const int injected = fault::Take(fault::Site::Free)) return emu::Fail(cudaError_t(injected));
    if (const cudaError_t error = emu::SetUpDevice(); error != cudaSuccess) return emu::Fail(error);
    if (devPtr == nullptr) return cudaSuccess;
    return emu::TheArena().Release(devPtr) ? cudaSuccess : emu::Fail(cudaErrorInvalidDevicePointer);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (const int injected = fault::Take(fault::Site::Memcpy)) return emu::Fail(cudaError_t(injected));
    if (const cudaError_t error = emu::SetUpDevice(); error != cudaSuccess) return emu::Fail(error);
    if (count == 0) return cudaSuccess;
    if (const cudaError_t error = emu::CheckCopy(dst, src, count, kind); error != cudaSuccess) return emu::Fail(error);
    emu::Copy(dst, src, count);
    return cudaSuccess;
}
