// A kernel of the program's scatter signature, kept apart from the test's GoogleTest code, which
// the HIP device compilation does not take.
#include <hip/hip_runtime.h>

__global__ void Kernel_Scatter(int* inArray, int* selectionArray, int* scatterAddressArray, int addressOffset,
                               int* outArray, int numElems) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i < numElems && selectionArray[i] == 1) outArray[scatterAddressArray[i] + addressOffset] = inArray[i];
}

const void* ScatterKernel() {
    return reinterpret_cast<const void*>(&Kernel_Scatter);
}
