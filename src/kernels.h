// The one list of the program's kernels: each kernel's device entry name (the compiler's mangled
// name, which g++ gives its host symbol and nvcc its device code) and parameter types, beside the
// block size they run with. The emulated registration (src/unique.cu), the cuda stand-in's host
// versions and layouts, .ci/cuda.sh's resource check and the tests all read it. The names are
// checked against the compilers' own: launch_test against the symbols g++ emitted, .ci/cuda.sh
// against nvcc's report; src/unique.cu asserts the parameter types. Plain C++ without a runtime,
// so that code of either backend may include it; scripts read one KERNEL(...) line per kernel.
#pragma once

// Threads per block of the pass kernels; Kernel_MarkUnique2's shared tile holds one more element.
constexpr int BLOCK_SIZE = 256;

// Expands KERNEL(kernel, "device entry name", (parameter types)) for each of the program's kernels.
#define UNIQUE_KERNELS(KERNEL)                                                                  \
    KERNEL(Kernel_MarkUnique, "_Z17Kernel_MarkUniquePiS_i", (int*, int*, int))                 \
    KERNEL(Kernel_MarkUnique2, "_Z18Kernel_MarkUnique2PiS_i", (int*, int*, int))               \
    KERNEL(Kernel_Scatter, "_Z14Kernel_ScatterPiS_S_iS_i", (int*, int*, int*, int, int*, int))
