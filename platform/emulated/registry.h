// The kernels registered on the emulation device, as launches look them up (internal).
#pragma once

#include "kernel_image.h"

namespace emu {

// The kernel bound to host key `hostFun` in an image that is still registered, or nullptr.
const KernelEntry* FindKernel(const void* hostFun);

}  // namespace emu
