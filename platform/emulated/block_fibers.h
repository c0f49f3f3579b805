// The fibers behind the barrier of the emulation device, as grid execution sets them up on each
// worker (internal).
#pragma once

#include "grid.h"

namespace emu {

// Thrown on a worker, out of the barrier of a block, when the system refuses the stacks of the
// block's fibers; the block is abandoned and the launch fails.
struct FiberStacksUnavailable {};

// Records, from any worker, that a block of the running grid was abandoned for want of fibers.
void NoteFiberStacksUnavailable();

// Whether a block of the grid that has just run was abandoned for want of fibers; clears the note.
bool TakeFiberStacksUnavailable();

// Makes `program` the one whose threads the calling worker's fibers run, for the blocks it runs
// next; `program` must outlive them.
void UseProgramOnWorker(const BlockProgram& program);

}  // namespace emu
