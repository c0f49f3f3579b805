// Data-parallel primitives behind plans: a radix sort of 32-bit keys and a scan of 32-bit
// integers, on device memory. A plan is made for one configuration and element count, used for
// any number of operations of at most that count, and destroyed by its owner. Operations are
// queued on the device like kernels and never wait for it; every call returns CUDPP_SUCCESS (0)
// or an error.
//
// Example, an in-place sort of n unsigned keys at d_keys:
//     CUDPPConfiguration config{CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY};
//     CUDPPHandle plan = 0;
//     if (cudppPlan(&plan, config, n, 1, 0) != CUDPP_SUCCESS) { ... }
//     cudppSort(plan, d_keys, nullptr, 32, n);
//     cudppDestroyPlan(plan);
// Example, the inclusive sum d_out[i] = d_in[0] + ... + d_in[i] of n ints:
//     CUDPPConfiguration config{CUDPP_SCAN, CUDPP_ADD, CUDPP_INT,
//                               CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE};
//     ... cudppScan(plan, d_out, d_in, n);   // output before input
#pragma once

#include <cstddef>

enum CUDPPAlgorithm {
    CUDPP_SCAN = 0,
    CUDPP_SORT_RADIX = 4,
};

enum CUDPPOperator {
    CUDPP_ADD = 0,
};

enum CUDPPDatatype {
    CUDPP_INT = 2,   // signed 32-bit
    CUDPP_UINT = 3,  // unsigned 32-bit
};

enum CUDPPOption {
    CUDPP_OPTION_FORWARD = 0x1,
    CUDPP_OPTION_BACKWARD = 0x2,
    CUDPP_OPTION_EXCLUSIVE = 0x4,
    CUDPP_OPTION_INCLUSIVE = 0x8,
    CUDPP_OPTION_KEYS_ONLY = 0x20,
};

struct CUDPPConfiguration {
    CUDPPAlgorithm algorithm;
    CUDPPOperator op;
    CUDPPDatatype datatype;
    unsigned int options;  // an OR of CUDPPOption values
};

enum CUDPPResult {
    CUDPP_SUCCESS = 0,
    CUDPP_ERROR_INVALID_HANDLE = 1,
    CUDPP_ERROR_ILLEGAL_CONFIGURATION = 2,
    CUDPP_ERROR_UNKNOWN = 9999,
};

// Names a plan; 0 names none.
typedef size_t CUDPPHandle;

// Supported plans: {CUDPP_SORT_RADIX, any op, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY} and
// {CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE}, for
// 1 <= numElements and one row (rows 1, rowPitch 0). The plan holds the device scratch memory
// its operation needs. Anything else fails and leaves *planHandle untouched.
CUDPPResult cudppPlan(CUDPPHandle* planHandle, CUDPPConfiguration config, size_t numElements, size_t numRows,
                      size_t rowPitch);

// Releases the plan and its scratch memory; an unknown or already destroyed handle fails.
CUDPPResult cudppDestroyPlan(CUDPPHandle planHandle);

// Sorts numElements keys at d_keys ascending as unsigned 32-bit values, in place, on the lowest
// keyBits bits (1..32). Keys only: d_values must be null.
CUDPPResult cudppSort(CUDPPHandle planHandle, void* d_keys, void* d_values, int keyBits, size_t numElements);

// Writes the inclusive forward sum of numElements ints at d_in to d_out (d_out may equal d_in).
CUDPPResult cudppScan(CUDPPHandle planHandle, void* d_out, const void* d_in, size_t numElements);
