// Plans of the hip flavour over rocPRIM: a table of live plans, each owning the device memory of
// its operation, allocated when the plan is made. Operations are queued on stream 0 and never
// wait for the device. Like rocPRIM, the plans call the runtime itself, not the program's names
// (runtime.h), so the launch shim's errors stay the program's to read.
//
// Errors: an unknown handle is CUDPP_ERROR_INVALID_HANDLE; an unsupported configuration, an
// operation on a plan of the other algorithm and bad arguments are
// CUDPP_ERROR_ILLEGAL_CONFIGURATION; a failing runtime or rocPRIM call is CUDPP_ERROR_UNKNOWN.
#include "cudpp.h"

#include <climits>
#include <cstdint>

#include <hip/hip_runtime.h>

#include <rocprim/device/device_radix_sort.hpp>
#include <rocprim/device/device_scan.hpp>

#include "plan_table.h"

namespace {

// The most elements a plan takes: the program's counts are ints.
constexpr size_t kMaxElements = INT_MAX;
// Every operation is queued on the default stream, in order with the program's kernels.
constexpr hipStream_t kStream = 0;

using Key = std::uint32_t;
// rocPRIM's element counts: the sort's are unsigned ints, the scan's size_t.
using SortCount = unsigned int;

struct Plan {
    CUDPPAlgorithm algorithm;
    size_t capacity;      // the most elements an operation may take
    void* temp;           // rocPRIM's temporary storage
    size_t tempBytes;
    Key* alternateKeys;   // the sort's second key buffer; null for a scan
};

plans::Table<Plan> g_plans;

// Stores in *bytes the temporary storage that rocPRIM needs to sort n keys in two buffers (the
// next, to scan n ints).
hipError_t SortTempBytes(size_t n, size_t* bytes) {
    rocprim::double_buffer<Key> keys(nullptr, nullptr);
    return rocprim::radix_sort_keys(nullptr, *bytes, keys, static_cast<SortCount>(n), 0, plans::kMaxKeyBits, kStream);
}
hipError_t ScanTempBytes(size_t n, size_t* bytes) {
    return rocprim::inclusive_scan(nullptr, *bytes, static_cast<const int*>(nullptr), static_cast<int*>(nullptr), n,
                                   rocprim::plus<int>(), kStream);
}

// Allocates the device memory of a plan of `algorithm` for `n` elements into *plan.
hipError_t AllocatePlan(CUDPPAlgorithm algorithm, size_t n, Plan* plan) {
    *plan = Plan{algorithm, n, nullptr, 0, nullptr};
    const bool sort = algorithm == CUDPP_SORT_RADIX;
    hipError_t error = sort ? SortTempBytes(n, &plan->tempBytes) : ScanTempBytes(n, &plan->tempBytes);
    if (error == hipSuccess) error = hipMalloc(&plan->temp, plan->tempBytes);
    if (error == hipSuccess && sort) error = hipMalloc(reinterpret_cast<void**>(&plan->alternateKeys), n * sizeof(Key));
    return error;
}

// Releases the device memory of `plan`; true when every release succeeded.
bool ReleasePlan(const Plan& plan) {
    const hipError_t tempError = hipFree(plan.temp);
    const hipError_t keysError = hipFree(plan.alternateKeys);
    return tempError == hipSuccess && keysError == hipSuccess;
}

// True when `p` may hold n 32-bit elements of an operation of `plan`: non-null, aligned, and n
// within the plan. Whether p is device memory is the runtime's to find.
bool IsOperand(const Plan& plan, const void* p, size_t n) {
    return p != nullptr && reinterpret_cast<std::uintptr_t>(p) % alignof(std::int32_t) == 0 && n <= plan.capacity;
}

CUDPPResult ToResult(hipError_t error) {
    return error == hipSuccess ? CUDPP_SUCCESS : CUDPP_ERROR_UNKNOWN;
}

}  // namespace

CUDPPResult cudppPlan(CUDPPHandle* planHandle, CUDPPConfiguration config, size_t numElements, size_t numRows,
                      size_t rowPitch) {
    if (planHandle == nullptr) return CUDPP_ERROR_INVALID_HANDLE;
    if (!plans::IsSupported(config, numElements, kMaxElements, numRows, rowPitch)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    Plan plan{};
    if (AllocatePlan(config.algorithm, numElements, &plan) != hipSuccess) {
        ReleasePlan(plan);
        return CUDPP_ERROR_UNKNOWN;
    }
    *planHandle = g_plans.Add(plan);
    return CUDPP_SUCCESS;
}

CUDPPResult cudppDestroyPlan(CUDPPHandle planHandle) {
    Plan plan{};
    if (!g_plans.Remove(planHandle, &plan)) return CUDPP_ERROR_INVALID_HANDLE;
    return ReleasePlan(plan) ? CUDPP_SUCCESS : CUDPP_ERROR_UNKNOWN;
}

CUDPPResult cudppSort(CUDPPHandle planHandle, void* d_keys, void* d_values, int keyBits, size_t numElements) {
    CUDPPResult error = CUDPP_SUCCESS;
    const Plan* plan = g_plans.Find(planHandle, CUDPP_SORT_RADIX, &error);
    if (plan == nullptr) return error;
    if (!plans::IsKeysOnlySort(d_values, keyBits) || !IsOperand(*plan, d_keys, numElements)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    Key* const keys = static_cast<Key*>(d_keys);
    rocprim::double_buffer<Key> buffers(keys, plan->alternateKeys);
    size_t tempBytes = plan->tempBytes;  // storage for the plan's capacity covers fewer keys
    hipError_t status = rocprim::radix_sort_keys(plan->temp, tempBytes, buffers, static_cast<SortCount>(numElements),
                                                 0, static_cast<unsigned>(keyBits), kStream);
    // rocPRIM leaves the sorted keys in either buffer; the caller's sort is in place.
    if (status == hipSuccess && buffers.current() != keys) {
        status = hipMemcpyAsync(keys, buffers.current(), numElements * sizeof(Key), hipMemcpyDeviceToDevice, kStream);
    }
    return ToResult(status);
}

CUDPPResult cudppScan(CUDPPHandle planHandle, void* d_out, const void* d_in, size_t numElements) {
    CUDPPResult error = CUDPP_SUCCESS;
    const Plan* plan = g_plans.Find(planHandle, CUDPP_SCAN, &error);
    if (plan == nullptr) return error;
    if (!IsOperand(*plan, d_out, numElements) || !IsOperand(*plan, d_in, numElements)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    size_t tempBytes = plan->tempBytes;
    return ToResult(rocprim::inclusive_scan(plan->temp, tempBytes, static_cast<const int*>(d_in),
                                            static_cast<int*>(d_out), numElements, rocprim::plus<int>(), kStream));
}
