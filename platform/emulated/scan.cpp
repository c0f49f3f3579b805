#include "scan.h"

#include <omp.h>

#include <algorithm>

#include "parallel_chunks.h"

namespace emu {
namespace {

// Elements per thread in one tile: a thread's share of a tile (512 KiB) stays in its L2 between
// the summing pass and the scanning pass, so the input is read from memory once.
constexpr std::size_t kTileKeysPerThread = 1 << 17;
// Slots of tile sums in turn: a thread writes a tile's sums only after every thread has passed
// the barrier of the tile before, hence has read the sums of the tile before that.
constexpr int kSumSlots = 2;
// Below this many elements per thread, waking another thread costs more than its share saves.
constexpr std::size_t kMinKeysPerThread = 1 << 14;

// The wrapping sum of in[chunk].
std::uint32_t Sum(const std::int32_t* in, Chunk chunk) {
    std::uint32_t sum = 0;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) sum += static_cast<std::uint32_t>(in[i]);
    return sum;
}

// Writes the running sums of in[chunk], starting from `carry`, to out[chunk].
void ScanChunk(std::int32_t* out, const std::int32_t* in, Chunk chunk, std::uint32_t carry) {
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
        carry += static_cast<std::uint32_t>(in[i]);
        out[i] = static_cast<std::int32_t>(carry);
    }
}

}  // namespace

std::size_t InclusiveScanScratchBytes(int workers) {
    return sizeof(std::uint32_t) * kSumSlots * workers;
}

void InclusiveScan(std::int32_t* out, const std::int32_t* in, std::size_t n, void* scratch, int workers) {
    auto* slots = static_cast<std::uint32_t*>(scratch);
#pragma omp parallel num_threads(TeamSize(n, workers, kMinKeysPerThread))
    {
        const int team = omp_get_num_threads();
        const int me = omp_get_thread_num();
        const std::size_t tileSize = kTileKeysPerThread * team;
        std::uint32_t carry = 0;  // the sum of all tiles before this one
        for (std::size_t tile = 0, index = 0; tile < n; tile += tileSize, ++index) {
            std::uint32_t* sums = slots + index % kSumSlots * workers;
            const std::size_t tileEnd = std::min(n, tile + tileSize);
            const Chunk local = ChunkOf(me, team, tileEnd - tile);
            const Chunk chunk{tile + local.begin, tile + local.end};
            sums[me] = Sum(in, chunk);
#pragma omp barrier
            std::uint32_t before = carry;
            for (int t = 0; t < me; ++t) before += sums[t];
            for (int t = 0; t < team; ++t) carry += sums[t];
            ScanChunk(out, in, chunk, before);
        }
    }
}

}  // namespace emu
