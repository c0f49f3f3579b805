#include "grid.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "block_fibers.h"
#include "device.h"
#include "parallel_chunks.h"
#include "team_wake.h"

namespace emu {
namespace {

// Chunks in each worker's share of a grid: enough that a worker delayed by other load on the
// machine leaves the rest of its share to the others, few enough that handing them out costs
// nothing next to the blocks' work.
constexpr std::uint64_t kChunksPerShare = 8;
// Blocks ahead of the one it runs whose lines a worker asks for: a kernel that reads one element
// in a hundred (the scatter of marked elements) otherwise waits on memory at each, as no
// prefetcher sees its reads coming (1, 2, 4 and 8 blocks ahead measured alike).
constexpr std::uint64_t kPrefetchBlocksAhead = 4;

// The index of block `linear` of `grid`, x fastest as CUDA numbers blocks.
uint3 BlockIndexOf(unsigned long long linear, dim3 grid) {
    const unsigned long long x = linear % grid.x;
    const unsigned long long rest = linear / grid.x;
    return uint3{static_cast<unsigned>(x), static_cast<unsigned>(rest % grid.y),
                 static_cast<unsigned>(rest / grid.y)};
}

// One worker's share of a grid's blocks, contiguous, so that each launch of a grid of the same size
// hands every worker the same blocks, whose data are still in its caches from the launch before.
// Its owner takes its chunks from the front, and a worker whose own share is done takes them from
// the back; on a cache line of its own, as the word of untaken chunks is written by each take.
struct alignas(64) Share {
    Chunk blocks;
    std::atomic<std::uint64_t> untaken;  // chunks [front, back) as back << 32 | front
};

constexpr std::uint64_t Untaken(std::uint64_t front, std::uint64_t back) {
    return back << 32 | front;
}

// Takes the chunk at the front of `share` (or at its back) and returns its blocks; none when no
// chunk is left.
std::optional<Chunk> TakeChunk(Share& share, bool fromFront) {
    std::uint64_t word = share.untaken.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t front = word & 0xFFFFFFFF;
        const std::uint64_t back = word >> 32;
        if (front == back) return std::nullopt;
        const std::uint64_t taken = fromFront ? front : back - 1;
        const std::uint64_t left = fromFront ? Untaken(front + 1, back) : Untaken(front, back - 1);
        if (share.untaken.compare_exchange_weak(word, left, std::memory_order_relaxed)) {
            const Chunk chunk = ChunkOf(taken, kChunksPerShare, share.blocks.end - share.blocks.begin);
            return Chunk{share.blocks.begin + chunk.begin, share.blocks.begin + chunk.end};
        }
    }
}

}  // namespace

void RunGrid(dim3 grid, dim3 block, const BlockProgram& program) {
    // At most 2^31 x 2^16 x 2^16 blocks: fits 64 bits.
    const std::uint64_t blockCount = std::uint64_t{grid.x} * grid.y * grid.z;
    const std::uint64_t threadsPerBlock = std::uint64_t{block.x} * block.y * block.z;
    const int workers = WorkerCount();
    std::vector<Share> shares(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) {
        shares[w].blocks = ChunkOf(w, workers, blockCount);
        shares[w].untaken.store(Untaken(0, kChunksPerShare), std::memory_order_relaxed);
    }
    const TeamWake wake(workers);
#pragma omp parallel num_threads(workers)
    {
        wake.Join();
        gridDim = grid;
        blockDim = block;
        UseProgramOnWorker(program);
        // Its own share first, then what is left of the others', starting from the next.
        const int me = omp_get_thread_num();
        for (int looked = 0, w = me; looked < workers; ++looked, w = (w + 1) % workers) {
            while (const std::optional<Chunk> chunk = TakeChunk(shares[w], w == me)) {
                const std::uint64_t ahead = std::min<std::uint64_t>(kPrefetchBlocksAhead, chunk->end - chunk->begin);
                program.prefetchThreads(program.arguments, chunk->begin * threadsPerBlock, ahead * threadsPerBlock);
                for (std::size_t b = chunk->begin; b < chunk->end; ++b) {
                    if (b + ahead < chunk->end) {
                        program.prefetchThreads(program.arguments, (b + ahead) * threadsPerBlock, threadsPerBlock);
                    }
                    blockIdx = BlockIndexOf(b, grid);
                    program.runBlock(program.arguments);
                }
            }
        }
    }
}

}  // namespace emu
