#include "scan.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device.h"
#include "parallel_chunks.h"
#include "primitives_tuning.h"
#include "streamed_stores.h"
#include "team_wake.h"

namespace emu {
namespace {

// Elements per tile at most.
constexpr std::size_t kTileElements = tuning::kScanTileElements;
// Most tiles a scan splits into (the status words in its scratch); longer arrays take longer tiles.
constexpr std::size_t kMaxTiles = 1024;
// Below this many elements per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinElementsPerThread = 1 << 14;

// The wrapping sum of in[chunk].
std::uint32_t Sum(const std::int32_t* in, Chunk chunk) {
    std::uint32_t sum = 0;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) sum += static_cast<std::uint32_t>(in[i]);
    return sum;
}

// Writes the running sums of in[begin, end), starting from `carry`, to out[begin, end), one at
// a time; returns the last.
std::uint32_t ScanEach(std::int32_t* out, const std::int32_t* in, std::size_t begin, std::size_t end,
                       std::uint32_t carry) {
    for (std::size_t i = begin; i < end; ++i) {
        carry += static_cast<std::uint32_t>(in[i]);
        out[i] = static_cast<std::int32_t>(carry);
    }
    return carry;
}

// Writes the running sums of in[chunk], starting from `carry`, to out[chunk]; Streamed stores
// them around the caches. Four elements at a time where the processor has SSE2: their sums
// within a register, then the carry added, so that the chain from one element to the next is
// one add per four elements, not one per element.
template <bool Streamed>
void ScanChunk(std::int32_t* out, const std::int32_t* in, Chunk chunk, std::uint32_t carry) {
    std::size_t i = chunk.begin;
#if defined(__SSE2__)
    constexpr std::size_t kLanes = 4;
    if constexpr (Streamed) {  // one at a time up to the first boundary of out that streamed stores take
        const std::size_t head = BytesToAlignment(out + i, sizeof(__m128i)) / sizeof(*out);
        const std::size_t headEnd = std::min(chunk.end, i + head);
        carry = ScanEach(out, in, i, headEnd, carry);
        i = headEnd;
    }
    __m128i carries = _mm_set1_epi32(static_cast<int>(carry));
    for (; i + kLanes <= chunk.end; i += kLanes) {
        __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 4));
        sums = _mm_add_epi32(sums, _mm_slli_si128(sums, 8));
        sums = _mm_add_epi32(sums, carries);
        if constexpr (Streamed) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), sums);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), sums);
        }
        carries = _mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 3, 3, 3));
    }
    carry = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carries));
#endif
    if constexpr (Streamed) FenceStreamedStores();  // the sums are visible before the scan ends
    ScanEach(out, in, i, chunk.end, carry);
}

// ScanChunk, around the caches when `streamed`.
void ScanChunkOf(std::int32_t* out, const std::int32_t* in, Chunk chunk, std::uint32_t carry, bool streamed) {
    if (streamed) return ScanChunk<true>(out, in, chunk, carry);
    ScanChunk<false>(out, in, chunk, carry);
}

// Tiles for n elements on `team` workers: whole rounds of one tile per worker, so that every worker
// owns as many tiles as the others, with as few rounds as keep a tile within kTileElements.
std::size_t TileCount(std::size_t n, std::size_t team) {
    const std::size_t rounds = (n + kTileElements * team - 1) / (kTileElements * team);
    return team * std::clamp<std::size_t>(rounds, 1, kMaxTiles / team);
}

// What a tile's status word says, in its upper half; the lower half holds the sum it names.
constexpr std::uint64_t kUnclaimed = 0;
constexpr std::uint64_t kClaimed = std::uint64_t{1} << 32;    // a worker is summing the tile
constexpr std::uint64_t kTileSum = std::uint64_t{2} << 32;    // the sum of the tile alone
constexpr std::uint64_t kPrefixSum = std::uint64_t{3} << 32;  // the sum of the tile and all before it
constexpr std::uint64_t kKind = ~std::uint64_t{0xFFFFFFFF};
// How long a waiting worker polls before it yields its core between polls, when each worker can
// have a core of its own. The tile it waits for is being summed, which takes a few tens of
// microseconds on a worker that runs; a longer wait means that worker has been preempted.
// Yielding sooner costs more: on a core shared with another process, the yield hands the core
// over for a whole scheduler tick (milliseconds). With more workers than cores, the awaited
// worker may be waiting for the waiter's own core, so the waiter yields at once.
constexpr std::chrono::microseconds kSpinBeforeYield{50};
// Polls between two reads of the clock while waiting.
constexpr int kPollsPerClockRead = 64;

using Status = std::atomic_ref<std::uint64_t>;

// Claims tile t for the calling worker; false when another worker has.
bool TryClaim(std::uint64_t* status, std::size_t t) {
    std::uint64_t unclaimed = kUnclaimed;
    return Status(status[t]).load(std::memory_order_relaxed) == kUnclaimed &&
           Status(status[t]).compare_exchange_strong(unclaimed, kClaimed, std::memory_order_relaxed);
}

// Waits until tile t's status gives a sum, and returns it; polls for `spin` before it yields.
std::uint64_t Published(std::uint64_t* status, std::size_t t, std::chrono::microseconds spin) {
    std::chrono::steady_clock::time_point spinStart;
    for (int polls = 1;; ++polls) {
        const std::uint64_t word = Status(status[t]).load(std::memory_order_acquire);
        if ((word & kKind) >= kTileSum) return word;
        if (polls % kPollsPerClockRead != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (polls == kPollsPerClockRead) {
            spinStart = now;
        } else if (now - spinStart >= spin) {
            std::this_thread::yield();
        }
    }
}

// The sum of all tiles before tile t: the sums published by the tiles before it, back to the
// first that has published its prefix sum.
std::uint32_t SumBefore(std::uint64_t* status, std::size_t t, std::chrono::microseconds spin) {
    std::uint32_t before = 0;
    while (t-- > 0) {
        const std::uint64_t word = Published(status, t, spin);
        before += static_cast<std::uint32_t>(word);
        if ((word & kKind) == kPrefixSum) break;
    }
    return before;
}

// The tiles one worker takes, in order. Tile t belongs to worker t % team, so that each call of
// the scan hands every worker the same parts of the array, still in its caches from the call
// before; a worker takes another's tile only when that one is late: when the tile is of an
// earlier round than the worker's own next one and still unclaimed, or when its own are done.
class TileClaims {
public:
    TileClaims(std::uint64_t* status, std::size_t tileCount, std::size_t team, std::size_t me)
        : status_(status), tileCount_(tileCount), team_(team), me_(me), own_(me) {}

    // Claims the worker's next tile and returns it; tileCount when every tile is claimed.
    std::size_t Next() {
        std::size_t t = tileCount_;
        for (; own_ < tileCount_; own_ += team_) {
            if (ClaimLeftBefore(own_ - me_, &t)) return t;
            if (TryClaim(status_, own_)) {
                t = own_;
                own_ += team_;
                return t;
            }
        }
        ClaimLeftBefore(tileCount_, &t);
        return t;
    }

private:
    // Claims the first unclaimed tile before `end` into *t; false when there is none.
    bool ClaimLeftBefore(std::size_t end, std::size_t* t) {
        for (; left_ < end; ++left_) {
            if (TryClaim(status_, left_)) {
                *t = left_++;
                return true;
            }
        }
        return false;
    }

    std::uint64_t* status_;
    std::size_t tileCount_;
    std::size_t team_;
    std::size_t me_;
    std::size_t own_;       // the worker's next own tile
    std::size_t left_ = 0;  // all tiles before it are claimed
};

}  // namespace

std::size_t InclusiveScanScratchBytes(int /*workers*/) {
    return sizeof(std::uint64_t) * kMaxTiles;
}

// One read of the input: each worker sums its next tile, publishes the sum, adds up the sums
// published before it (decoupled look-back), publishes the tile's prefix sum and scans the tile,
// which is still in its caches. A worker waits only for tiles before its own, which are claimed
// and being summed or claimed as soon as a worker comes free; none waits for a later tile.
void InclusiveScan(std::int32_t* out, const std::int32_t* in, std::size_t n, void* scratch, int workers) {
    // At most one tile per worker in a round.
    const int team = std::min<int>(TeamSize(n, workers, kMinElementsPerThread), kMaxTiles);
    // An output larger than the caches goes around them: its readers would find none of it
    // there, and the stores skip reading each line before writing it.
    const bool streamed = n * sizeof(*out) > LastLevelCacheBytes();
    if (team == 1) {  // no tile sums
        ScanChunkOf(out, in, {0, n}, 0, streamed);
        return;
    }
    auto* status = static_cast<std::uint64_t*>(scratch);
    const std::size_t tileCount = TileCount(n, team);
    std::fill_n(status, tileCount, kUnclaimed);
    const auto spin = team > UsableCpuCount() ? std::chrono::microseconds{0} : kSpinBeforeYield;
    const TeamWake wake(team);
#pragma omp parallel num_threads(team)
    {
        wake.Join();
        TileClaims claims(status, tileCount, omp_get_num_threads(), omp_get_thread_num());
        for (std::size_t t = claims.Next(); t < tileCount; t = claims.Next()) {
            const Chunk chunk = ChunkOf(t, tileCount, n);
            const std::uint32_t sum = Sum(in, chunk);
            if (t > 0) Status(status[t]).store(kTileSum | sum, std::memory_order_release);
            const std::uint32_t before = SumBefore(status, t, spin);
            Status(status[t]).store(kPrefixSum | static_cast<std::uint32_t>(before + sum), std::memory_order_release);
            ScanChunkOf(out, in, chunk, before, streamed);
        }
    }
}

}  // namespace emu
