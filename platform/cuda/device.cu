// Device queries of the cuda flavour that the installed runtime answers differently from the
// program's interface.
#include "gpu_runtime.h"

// 0 when the runtime cannot tell, which the device choice scores as no throughput.
int DeviceClockRateKHz(const cudaDeviceProp& /*prop*/, int device) {
    int clockRateKHz = 0;
    if (cudaDeviceGetAttribute(&clockRateKHz, cudaDevAttrClockRate, device) != cudaSuccess) return 0;
    return clockRateKHz;
}
