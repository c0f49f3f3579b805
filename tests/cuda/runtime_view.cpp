// The runtime's last error as library code sees it: this file does not include runtime.h, so the
// name is the runtime's own.
#include <cuda_runtime.h>

cudaError_t RuntimeLastError() {
    return cudaGetLastError();
}
