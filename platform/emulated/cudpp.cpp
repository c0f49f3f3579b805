// Plans of the emulation device: a table of live plans, each with the device scratch memory of
// its operation, in front of the CPU radix sort and scan.
//
// Errors: an unknown handle is CUDPP_ERROR_INVALID_HANDLE; an unsupported configuration, an
// operation on a plan of the other algorithm, bad arguments and pointers outside device memory
// are CUDPP_ERROR_ILLEGAL_CONFIGURATION; a failing device allocation or release is
// CUDPP_ERROR_UNKNOWN.
#include "cudpp.h"

#include <cstdint>

#include "device.h"
#include "fault_injection.h"
#include "plan_table.h"
#include "radix_sort.h"
#include "runtime.h"
#include "scan.h"

namespace {

struct Plan {
    CUDPPAlgorithm algorithm;
    std::size_t capacity;  // the most elements an operation may take
    int workers;           // threads the scratch memory was laid out for
    void* scratch;         // device memory owned by the plan
};

plans::Table<Plan> g_plans;

// Largest element count a plan of `algorithm` supports.
std::size_t MaxElements(CUDPPAlgorithm algorithm) {
    return algorithm == CUDPP_SORT_RADIX ? emu::kMaxRadixSortKeys : SIZE_MAX / sizeof(std::int32_t);
}

std::size_t ScratchBytes(CUDPPAlgorithm algorithm, std::size_t n, int workers) {
    return algorithm == CUDPP_SORT_RADIX ? emu::RadixSortScratchBytes(n, workers)
                                         : emu::InclusiveScanScratchBytes(workers);
}

// True when n 32-bit elements at p lie in device memory, suitably aligned, within the plan.
bool IsOperand(const Plan& plan, const void* p, std::size_t n) {
    return n <= plan.capacity && reinterpret_cast<std::uintptr_t>(p) % alignof(std::int32_t) == 0 &&
           emu::IsDeviceRange(p, n * sizeof(std::int32_t));
}

}  // namespace

CUDPPResult cudppPlan(CUDPPHandle* planHandle, CUDPPConfiguration config, size_t numElements, size_t numRows,
                      size_t rowPitch) {
    if (const int injected = fault::Take(fault::Site::PlanCreate)) return static_cast<CUDPPResult>(injected);
    if (planHandle == nullptr) return CUDPP_ERROR_INVALID_HANDLE;
    if (!plans::IsSupported(config, numElements, MaxElements(config.algorithm), numRows, rowPitch)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    const int workers = emu::WorkerCount();
    void* scratch = nullptr;
    if (cudaMalloc(&scratch, ScratchBytes(config.algorithm, numElements, workers)) != cudaSuccess) {
        return CUDPP_ERROR_UNKNOWN;
    }
    *planHandle = g_plans.Add(Plan{config.algorithm, numElements, workers, scratch});
    return CUDPP_SUCCESS;
}

CUDPPResult cudppDestroyPlan(CUDPPHandle planHandle) {
    if (const int injected = fault::Take(fault::Site::PlanDestroy)) return static_cast<CUDPPResult>(injected);
    Plan plan{};
    if (!g_plans.Remove(planHandle, &plan)) return CUDPP_ERROR_INVALID_HANDLE;
    return cudaFree(plan.scratch) == cudaSuccess ? CUDPP_SUCCESS : CUDPP_ERROR_UNKNOWN;
}

CUDPPResult cudppSort(CUDPPHandle planHandle, void* d_keys, void* d_values, int keyBits, size_t numElements) {
    CUDPPResult error = CUDPP_SUCCESS;
    const Plan* plan = g_plans.Find(planHandle, CUDPP_SORT_RADIX, &error);
    if (plan == nullptr) return error;
    if (!plans::IsKeysOnlySort(d_values, keyBits) || !IsOperand(*plan, d_keys, numElements)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    emu::RadixSortKeys(static_cast<std::uint32_t*>(d_keys), numElements, keyBits, plan->scratch, plan->workers);
    return CUDPP_SUCCESS;
}

CUDPPResult cudppScan(CUDPPHandle planHandle, void* d_out, const void* d_in, size_t numElements) {
    CUDPPResult error = CUDPP_SUCCESS;
    const Plan* plan = g_plans.Find(planHandle, CUDPP_SCAN, &error);
    if (plan == nullptr) return error;
    if (!IsOperand(*plan, d_out, numElements) || !IsOperand(*plan, d_in, numElements)) {
        return CUDPP_ERROR_ILLEGAL_CONFIGURATION;
    }
    emu::InclusiveScan(static_cast<std::int32_t*>(d_out), static_cast<const std::int32_t*>(d_in), numElements,
                       plan->scratch, plan->workers);
    return CUDPP_SUCCESS;
}
