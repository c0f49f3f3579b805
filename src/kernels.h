// The program's kernels as every layer names them: the one list of their device entry names
// (the compiler's mangled names, which nvcc gives the device code and g++ the host symbol) and
// their parameter types, and the block size they run with. The emulated registration
// (src/unique.cu), the cuda stand-in's host versions, .ci/cuda.sh's resource check and the
// tests all read this list, so that a kernel is added or renamed here alone. Plain C++, no
// runtime: code of either backend may include it. Scripts read one kernel per line of the
// list, in the form below.
#pragma once

// Threads per block of the pass kernels; Kernel_MarkUnique2's shared tile holds one more element.
constexpr int BLOCK_SIZE = 256;

// Expands KERNEL(kernel, "device entry name", (parameter types)) for each of the program's kernels.
#define UNIQUE_KERNELS(KERNEL)                                                                  \
    KERNEL(Kernel_MarkUnique, "_Z17Kernel_MarkUniquePiS_i", (int*, int*, int))                 \
    KERNEL(Kernel_MarkUnique2, "_Z18Kernel_MarkUnique2PiS_i", (int*, int*, int))               \
    KERNEL(Kernel_Scatter, "_Z14Kernel_ScatterPiS_S_iS_i", (int*, int*, int*, int, int*, int))
