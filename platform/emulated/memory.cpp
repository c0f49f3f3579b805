// Device memory of the emulation device: allocation, release, copies and pointer checks.
#include "memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "../fault_injection.h"
#include "device.h"

namespace emu {
namespace {

// cudaMalloc's alignment on real devices; kernels may rely on it for wide accesses.
constexpr std::size_t kAlignment = 256;
// Faulting fresh pages scales to about four cores; more threads only contend in the kernel.
constexpr unsigned kMaxWarmingThreads = 4;
constexpr std::size_t kPageBytes = 4096;
// Below this a copy is faster on one core than the start-up of a parallel region.
constexpr std::size_t kParallelCopyBytes = std::size_t{4} << 20;
// Chunks of a parallel copy, handed out in turn: many more than the workers, so that a worker
// delayed by other load on the machine leaves its remaining chunks to the others.
constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

// One reservation of address space, handed out first-fit in aligned blocks.
class Arena {
public:
    Arena() {
        void* base = mmap(nullptr, kDeviceMemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<unsigned char*>(base);
        if (base_ != nullptr) free_[0] = kDeviceMemoryBytes;
        std::thread([this] { Warm(); }).detach();
    }

    // A block of `bytes` (> 0), or nullptr when no free block is large enough.
    void* Allocate(std::size_t bytes) {
        WaitUntilWarm();
        const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
        const std::lock_guard lock(mutex_);
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->second < rounded) continue;
            const auto [offset, size] = *it;
            free_.erase(it);
            if (size > rounded) free_[offset + rounded] = size - rounded;
            used_[offset] = Block{rounded, bytes};
            return base_ + offset;
        }
        return nullptr;
    }

    // Releases the block that starts at p; false when no block starts there.
    bool Release(const void* p) {
        const std::lock_guard lock(mutex_);
        const auto it = InArena(p) ? used_.find(OffsetOf(p)) : used_.end();
        if (it == used_.end()) return false;
        const std::size_t offset = it->first;
        const std::size_t size = it->second.rounded;
        used_.erase(it);
        AddFree(offset, size);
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

private:
    struct Block {
        std::size_t rounded;    // bytes taken from the arena
        std::size_t requested;  // bytes the caller may touch
    };

    bool InArena(const void* p) const {
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        const auto base = reinterpret_cast<std::uintptr_t>(base_);
        return base_ != nullptr && address >= base && address < base + kDeviceMemoryBytes;
    }

    std::size_t OffsetOf(const void* p) const {
        return static_cast<std::size_t>(static_cast<const unsigned char*>(p) - base_);
    }

    // Returns [offset, offset + size) to the free list, merged with its free neighbours.
    void AddFree(std::size_t offset, std::size_t size) {
        auto next = free_.lower_bound(offset);
        if (next != free_.end() && offset + size == next->first) {
            size += next->second;
            next = free_.erase(next);
        }
        if (next != free_.begin()) {
            const auto previous = std::prev(next);
            if (previous->first + previous->second == offset) {
                previous->second += size;
                return;
            }
        }
        free_[offset] = size;
    }

    // Faults in the warm part of the arena, one write per page, on a few threads; one core stays
    // free for the host thread, which meanwhile runs the CPU pass.
    void Warm() {
        if (base_ != nullptr) {
            const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
            const unsigned warmers = std::clamp(cores - 1, 1u, kMaxWarmingThreads);
            std::vector<std::thread> threads;
            const std::size_t share = kWarmDeviceMemoryBytes / warmers;
            for (unsigned t = 0; t < warmers; ++t) {
                threads.emplace_back([this, t, share] {
                    for (std::size_t page = t * share; page < (t + 1) * share; page += kPageBytes) base_[page] = 0;
                });
            }
            for (std::thread& thread : threads) thread.join();
        }
        warm_.store(true, std::memory_order_release);
        warm_.notify_all();
    }

    void WaitUntilWarm() const {
        warm_.wait(false, std::memory_order_acquire);
    }

    unsigned char* base_ = nullptr;
    std::atomic<bool> warm_{false};
    std::mutex mutex_;
    std::map<std::size_t, std::size_t> free_;  // offset -> bytes
    std::map<std::size_t, Block> used_;        // offset -> block
};

// The device's one arena, made (and warmed) on first use; never destroyed, since the warming
// thread may still run at process exit.
Arena& TheArena() {
    static Arena* arena = new Arena;
    return *arena;
}

// Copies `count` bytes, in parallel when the copy is large enough to gain from it.
void Copy(void* dst, const void* src, std::size_t count) {
    if (count < kParallelCopyBytes) {
        std::memcpy(dst, src, count);
        return;
    }
    const auto chunks = static_cast<std::int64_t>((count + kCopyChunkBytes - 1) / kCopyChunkBytes);
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t begin = static_cast<std::size_t>(chunk) * kCopyChunkBytes;
        const std::size_t bytes = std::min(kCopyChunkBytes, count - begin);
        std::memcpy(static_cast<unsigned char*>(dst) + begin, static_cast<const unsigned char*>(src) + begin, bytes);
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

void PrepareDeviceMemory() {
    TheArena();
}

bool IsDeviceRange(const void* p, std::size_t bytes) {
    return TheArena().Contains(p, bytes);
}

}  // namespace emu

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    if (const int injected = fault::Take(fault::Site::Malloc)) return emu::Fail(cudaError_t(injected));
    if (devPtr == nullptr) return emu::Fail(cudaErrorInvalidValue);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    void* block = size <= emu::kDeviceMemoryBytes ? emu::TheArena().Allocate(size) : nullptr;
    if (block == nullptr) return emu::Fail(cudaErrorMemoryAllocation);
    *devPtr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    if (const int injected = fault::Take(fault::Site::Free)) return emu::Fail(cudaError_t(injected));
    if (devPtr == nullptr) return cudaSuccess;
    return emu::TheArena().Release(devPtr) ? cudaSuccess : emu::Fail(cudaErrorInvalidDevicePointer);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (const int injected = fault::Take(fault::Site::Memcpy)) return emu::Fail(cudaError_t(injected));
    if (count == 0) return cudaSuccess;
    if (const cudaError_t error = emu::CheckCopy(dst, src, count, kind); error != cudaSuccess) return emu::Fail(error);
    emu::Copy(dst, src, count);
    return cudaSuccess;
}
