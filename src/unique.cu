// The unique-values benchmark: the ascending list of the distinct values of NUM_ELEMS generated
// integers, computed on the CPU (copy, quicksort, keep run heads) and on the GPU (radix sort,
// mark run heads, inclusive scan, scatter), both timed, then compared.
#include "unique.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "cudpp.h"
#include "cutil.h"
#include "cutil_inline_runtime.h"
#include "launch.h"

#ifndef UNIQUE_MAIN
#define UNIQUE_MAIN main
#endif

namespace {

constexpr int NUM_BLOCKS = (NUM_ELEMS + BLOCK_SIZE - 1) / BLOCK_SIZE;
constexpr size_t kArrayBytes = sizeof(int) * static_cast<size_t>(NUM_ELEMS);

// The generator's multiplier and increment, and the layout of its draws.
constexpr unsigned int kRandomMultiplier = 214013;
constexpr unsigned int kRandomIncrement = 2531011;
constexpr int kDrawShift = 16;
constexpr unsigned int kDrawMask = 0x7FFF;
constexpr int kDrawBits = 15;

// Status with which a failing sort or scan plan ends the process.
constexpr int kPlanFailureExitStatus = 1;

// On generated input the chain of partitions below any range stays short (about 4.3 ln n, 70
// for 10,000,000 elements). A longer chain means adversarial input, whose range is then
// finished by heapsort: the same sorted result, no recursion, O(n log n).
constexpr int kMaxPartitionChain = 128;

unsigned int g_randomState = 0;

}  // namespace

void SeedRandom(unsigned int seed) {
    g_randomState = seed;
}

int NextRandom() {
    g_randomState = g_randomState * kRandomMultiplier + kRandomIncrement;
    return static_cast<int>((g_randomState >> kDrawShift) & kDrawMask);
}

void GenerateInput(int* h_array, int numElems) {
    for (int i = 0; i < numElems; ++i) {
        const int hi = NextRandom();
        const int lo = NextRandom();
        const int x = (hi << kDrawBits) | lo;
        h_array[i] = x % (ELEM_MAX - ELEM_MIN + 1) + ELEM_MIN;
    }
}

namespace {

// Hoare partition of array[left..right] (left < right) around the value of its first element;
// returns the split point j in [left, right - 1]: elements up to j are at most the pivot, the
// rest at least the pivot.
int Partition(int* array, int left, int right) {
    const int pivot = array[left];
    int i = left - 1;
    int j = right + 1;
    for (;;) {
        do --j; while (array[j] > pivot);
        do ++i; while (array[i] < pivot);
        if (i >= j) return j;
        std::swap(array[i], array[j]);
    }
}

// Sorts array[left..right]: recursing on the left part of each partition and looping on the
// right one, until the chain of partitions above the range reaches kMaxPartitionChain.
void QuickSortChain(int* array, int left, int right, int chain) {
    while (left < right) {
        if (chain == kMaxPartitionChain) {
            std::make_heap(array + left, array + right + 1);
            std::sort_heap(array + left, array + right + 1);
            return;
        }
        const int split = Partition(array, left, right);
        ++chain;
        QuickSortChain(array, left, split, chain);
        left = split + 1;
    }
}

}  // namespace

void QuickSort(int* array, int left, int right) {
    QuickSortChain(array, left, right, 0);
}

int UniqueCPU(int numElems, const int* h_inArray, int* h_sortedArray, int* h_outArray) {
    std::memcpy(h_sortedArray, h_inArray, sizeof(int) * static_cast<size_t>(numElems));
    QuickSort(h_sortedArray, 0, numElems - 1);
    h_outArray[0] = h_sortedArray[0];
    int count = 1;
    for (int k = 1; k < numElems; ++k) {
        if (h_sortedArray[k] != h_sortedArray[k - 1]) h_outArray[count++] = h_sortedArray[k];
    }
    return count;
}

const char* VerifyResult(const int* h_cpuOutArray, int numUniqueCPU, const int* h_gpuOutArray, int numUniqueGPU) {
    if (numUniqueGPU != numUniqueCPU) return "FAIL";
    for (int i = 0; i < numUniqueCPU; ++i) {
        if (h_cpuOutArray[i] != h_gpuOutArray[i]) return "FAIL";
    }
    return "PASS";
}

// ---------------------------------------------------------------------------------------------
// Device kernels: one thread per element, one-dimensional grid and blocks.

__global__ void Kernel_MarkUnique(int* inSortedArray, int* outSelectionArray, int numElems) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= numElems) return;
    outSelectionArray[i] = (i == 0 || inSortedArray[i - 1] != inSortedArray[i]) ? 1 : 0;
}

__global__ void Kernel_MarkUnique2(int* inSortedArray, int* outSelectionArray, int numElems) {
    // Slot 0 holds the element before the block's first one; slot t + 1 that of thread t.
    __shared__ int tile[BLOCK_SIZE + 1];
    const int t = static_cast<int>(threadIdx.x);
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const bool inRange = i < numElems;
    if (inRange) {
        tile[t + 1] = inSortedArray[i];
        if (i == 0) {
            // No element precedes the first one: any value unlike it selects position 0.
            tile[0] = static_cast<int>(static_cast<unsigned int>(tile[1]) + 1u);
        } else if (t == 0) {
            tile[0] = inSortedArray[i - 1];
        }
    }
    __syncthreads();
    if (inRange) outSelectionArray[i] = tile[t] != tile[t + 1] ? 1 : 0;
}

__global__ void Kernel_Scatter(int* inArray, int* selectionArray, int* scatterAddressArray, int addressOffset,
                               int* outArray, int numElems) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= numElems) return;
    if (selectionArray[i] != 1) return;
    outArray[scatterAddressArray[i] + addressOffset] = inArray[i];
}

// Each kernel of the list has the parameters the list gives it, which the cuda stand-in lays out.
#define UNIQUE_CHECK_PARAMETERS(kernel, entryName, parameters) \
    static_assert(std::is_same_v<decltype(kernel), void parameters>, #kernel " differs from its kernels.h entry");
UNIQUE_KERNELS(UNIQUE_CHECK_PARAMETERS)
#undef UNIQUE_CHECK_PARAMETERS

#define UNIQUE_DEVICE_KERNEL(kernel, entryName, parameters) DEVICE_KERNEL(kernel, entryName),
REGISTER_DEVICE_CODE(UNIQUE_KERNELS(UNIQUE_DEVICE_KERNEL));
#undef UNIQUE_DEVICE_KERNEL

namespace {

// Launches `kernel` over the build's grid of NUM_BLOCKS blocks of BLOCK_SIZE threads; the caller
// checks the launch through the last error.
template <typename... Params>
void LaunchOverGrid(void (*kernel)(Params...), std::type_identity_t<Params>... args) {
    launch::LaunchKernel(kernel, dim3(NUM_BLOCKS), dim3(BLOCK_SIZE), args...);
}

// Writes a fixed plan message to standard error and ends the process with the plan status.
[[noreturn]] void ExitWithPlanMessage(const char* message) {
    std::fputs(message, stderr);
    std::exit(kPlanFailureExitStatus);
}

// Allocates a host array of NUM_ELEMS elements; reports a failure with the caller's line.
int* AllocateHostArray(int line) {
    void* block = std::malloc(kArrayBytes);
    if (block == nullptr) {
        std::fprintf(stderr, "%s(%i) : host allocation of %zu bytes failed.\n", __FILE__, line, kArrayBytes);
        std::exit(kFailureExitStatus);
    }
    return static_cast<int*>(block);
}

}  // namespace

void SortGPU(int* d_keys, int numElems) {
    constexpr int kKeyBits = 32;
    const CUDPPConfiguration config{CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY};
    CUDPPHandle plan = 0;
    if (cudppPlan(&plan, config, numElems, 1, 0) != CUDPP_SUCCESS) ExitWithPlanMessage("Error creating CUDPPPlan for sort.\n");
    cudppSort(plan, d_keys, nullptr, kKeyBits, numElems);
    if (cudppDestroyPlan(plan) != CUDPP_SUCCESS) ExitWithPlanMessage("Error destroying CUDPPPlan for sort.\n");
}

void ScanGPU(int* d_inArray, int* d_outArray, int numElems, int* h_total) {
    const CUDPPConfiguration config{CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE};
    CUDPPHandle plan = 0;
    if (cudppPlan(&plan, config, numElems, 1, 0) != CUDPP_SUCCESS) ExitWithPlanMessage("Error creating CUDPPPlan for scan.\n");
    cudppScan(plan, d_outArray, d_inArray, numElems);
    if (cudppDestroyPlan(plan) != CUDPP_SUCCESS) ExitWithPlanMessage("Error destroying CUDPPPlan for scan.\n");
    cudaSafeCall(cudaMemcpy(h_total, d_outArray + (numElems - 1), sizeof(int), cudaMemcpyDeviceToHost));
}

void UniqueGPU(int numElems, const int* h_inArray, int* h_outArray, int* numUnique) {
    if (numElems < 1) {
        *numUnique = 0;
        return;
    }
    const size_t bytes = sizeof(int) * static_cast<size_t>(numElems);
    int* d_inArray = nullptr;
    int* d_selectionArray = nullptr;
    int* d_scatterAddressArray = nullptr;
    int* d_outArray = nullptr;
    int numUniqueOnDevice = 0;

    cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&d_inArray), bytes));
    cudaSafeCall(cudaMemcpy(d_inArray, h_inArray, bytes, cudaMemcpyHostToDevice));
    SortGPU(d_inArray, numElems);

    cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&d_selectionArray), bytes));
    LaunchOverGrid(Kernel_MarkUnique, d_inArray, d_selectionArray, numElems);
    cutilCheckMsg("Kernel execution failed");

    cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&d_scatterAddressArray), bytes));
    ScanGPU(d_selectionArray, d_scatterAddressArray, numElems, &numUniqueOnDevice);

    cudaSafeCall(cudaMalloc(reinterpret_cast<void**>(&d_outArray), bytes));
    LaunchOverGrid(Kernel_Scatter, d_inArray, d_selectionArray, d_scatterAddressArray, kRankToPosition, d_outArray,
                   numElems);
    cutilCheckMsg("Kernel execution failed");

    const size_t resultBytes = sizeof(int) * static_cast<size_t>(numUniqueOnDevice);
    cudaSafeCall(cudaMemcpy(h_outArray, d_outArray, resultBytes, cudaMemcpyDeviceToHost));
    *numUnique = numUniqueOnDevice;

    cudaSafeCall(cudaFree(d_inArray));
    cudaSafeCall(cudaFree(d_selectionArray));
    cudaSafeCall(cudaFree(d_scatterAddressArray));
    cudaSafeCall(cudaFree(d_outArray));
}

// ---------------------------------------------------------------------------------------------
// Console exit.

void PauseAtExit() {
    // Show everything written so far before waiting, even when the streams are not terminals.
    std::fflush(stdout);
    std::fflush(stderr);
    __fpurge(stdin);
    std::getchar();
}

void ExitWithPrompt(int argc, const char* const* argv) {
    if (!cutCheckCmdLineFlag(argc, argv, "noprompt")) {
        std::printf("\nPress ENTER to exit...\n");
        std::fflush(stdout);
        std::fflush(stderr);
        std::getchar();
    }
    std::exit(0);
}

int UNIQUE_MAIN(int argc, char** argv) {
    std::atexit(PauseAtExit);

    if (cutCheckCmdLineFlag(argc, argv, "device")) {
        InitDeviceFromArgs(argc, argv);
    } else {
        cudaSetDevice(SelectFastestDevice());
    }

    SeedRandom(RANDOM_SEED);
    unsigned int timer = 0;
    CheckUtilCall(cutCreateTimer(&timer));

    int* h_inArray = AllocateHostArray(__LINE__);
    int* h_cpuOutArray = AllocateHostArray(__LINE__);
    int* h_gpuOutArray = AllocateHostArray(__LINE__);
    int numUniqueGPU = 0;
    GenerateInput(h_inArray, NUM_ELEMS);

    std::printf("NUM_ELEMS  = %d\n", NUM_ELEMS);
    std::printf("BLOCK_SIZE = %d\n", BLOCK_SIZE);
    std::printf("ELEM_MIN   = %d\n", ELEM_MIN);
    std::printf("ELEM_MAX   = %d\n", ELEM_MAX);
    std::printf("\n\n");
    std::printf("CPU COMPUTATION:\n");

    CheckUtilCall(cutResetTimer(timer));
    CheckUtilCall(cutStartTimer(timer));
    int* h_cpuSortedArray = AllocateHostArray(__LINE__);
    const int numUniqueCPU = UniqueCPU(NUM_ELEMS, h_inArray, h_cpuSortedArray, h_cpuOutArray);
    CheckUtilCall(cutStopTimer(timer));

    std::printf("Processing time = %.3f ms\n", static_cast<double>(cutGetTimerValue(timer)));
    std::printf("Number of unique elements = %d\n", numUniqueCPU);
    std::printf("\n\n");
    std::printf("GPU COMPUTATION:\n");

    CheckUtilCall(cutResetTimer(timer));
    CheckUtilCall(cutStartTimer(timer));
    UniqueGPU(NUM_ELEMS, h_inArray, h_gpuOutArray, &numUniqueGPU);
    CheckUtilCall(cutStopTimer(timer));

    std::printf("Processing time = %.3f ms\n", static_cast<double>(cutGetTimerValue(timer)));
    std::printf("Number of unique elements = %d\n", numUniqueGPU);
    std::printf("\n");

    std::printf("Verify GPU result... %s\n", VerifyResult(h_cpuOutArray, numUniqueCPU, h_gpuOutArray, numUniqueGPU));
    std::printf("\n\n");

    CheckUtilCall(cutDeleteTimer(timer));

    std::free(h_inArray);
    std::free(h_cpuOutArray);
    std::free(h_gpuOutArray);
    std::free(h_cpuSortedArray);

    ExitWithPrompt(argc, argv);
}
