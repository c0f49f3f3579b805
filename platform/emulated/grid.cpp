#include "grid.h"

#include <algorithm>

#include "block_fibers.h"
#include "device.h"

namespace emu {
namespace {

// Chunks of blocks handed to each worker per grid, on average: enough that a worker delayed by
// other load on the machine leaves its remaining blocks to the others, few enough that handing
// them out costs nothing next to the blocks' work.
constexpr long long kChunksPerWorker = 8;

// The index of block `linear` of `grid`, x fastest as CUDA numbers blocks.
uint3 BlockIndexOf(unsigned long long linear, dim3 grid) {
    const unsigned long long x = linear % grid.x;
    const unsigned long long rest = linear / grid.x;
    return uint3{static_cast<unsigned>(x), static_cast<unsigned>(rest % grid.y),
                 static_cast<unsigned>(rest / grid.y)};
}

}  // namespace

void RunGrid(dim3 grid, dim3 block, const BlockProgram& program) {
    // At most 2^31 x 2^16 x 2^16 blocks: fits a signed 64-bit loop counter.
    const long long blockCount = static_cast<long long>(grid.x) * grid.y * grid.z;
    const int workers = WorkerCount();
    const long long chunk = std::max(1LL, blockCount / (workers * kChunksPerWorker));
#pragma omp parallel num_threads(workers)
    {
        gridDim = grid;
        blockDim = block;
        UseProgramOnWorker(program);
#pragma omp for schedule(dynamic, chunk)
        for (long long b = 0; b < blockCount; ++b) {
            blockIdx = BlockIndexOf(static_cast<unsigned long long>(b), grid);
            program.runBlock(program.arguments);
        }
    }
}

}  // namespace emu
