// The fibers behind the barrier of the emulation device, as grid execution sets them up on each
// worker (internal).
#pragma once

#include "grid.h"

namespace emu {

// Makes `program` the one whose threads the calling worker's fibers run, for the blocks it runs
// next; `program` must outlive them.
void UseProgramOnWorker(const BlockProgram& program);

}  // namespace emu
