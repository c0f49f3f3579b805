#include "grid.h"

#include "block_fibers.h"
#include "device.h"

namespace emu {
namespace {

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
#pragma omp parallel num_threads(WorkerCount())
    {
        gridDim = grid;
        blockDim = block;
        UseProgramOnWorker(program);
        // Blocks of one grid do equal work; a static split costs no hand-out between them.
#pragma omp for schedule(static)
        for (long long b = 0; b < blockCount; ++b) {
            blockIdx = BlockIndexOf(static_cast<unsigned long long>(b), grid);
            program.runBlock(program.arguments);
        }
    }
}

}  // namespace emu
