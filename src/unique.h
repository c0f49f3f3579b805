// The unique-values benchmark: its input, CPU reference, GPU pass with its kernels and
// primitives, verification and console exit. Elements are int32; counts are int32.
#pragma once

#include "gpu_runtime.h"
#include "kernels.h"

#ifndef NUM_ELEMS
#error "NUM_ELEMS (the number of input elements) must be set by the build"
#endif

constexpr int ELEM_MIN = 1;      // smallest generated value
constexpr int ELEM_MAX = 100000; // largest generated value
constexpr unsigned int RANDOM_SEED = 927;  // fixes the input, hence the printed counts

// Input generator: a 32-bit linear congruential generator.
void SeedRandom(unsigned int seed);
// Advances the generator and returns its next 15-bit draw, in [0, 32767].
int NextRandom();
// Writes numElems elements in [ELEM_MIN, ELEM_MAX], two draws each, to h_array.
void GenerateInput(int* h_array, int numElems);

// Sorts array[left..right] (inclusive bounds) ascending in place; an empty range is left as is.
void QuickSort(int* array, int left, int right);
// Copies the numElems (>= 1) input elements to h_sortedArray, sorts them and writes their
// distinct values ascending to h_outArray; returns how many there are. h_inArray is unchanged.
int UniqueCPU(int numElems, const int* h_inArray, int* h_sortedArray, int* h_outArray);

// "PASS" when both lists have the same count and equal elements up to it, else "FAIL".
const char* VerifyResult(const int* h_cpuOutArray, int numUniqueCPU, const int* h_gpuOutArray, int numUniqueGPU);

// Sorts numElems (>= 1) device keys ascending as unsigned values, in place.
void SortGPU(int* d_keys, int numElems);
// Writes the inclusive sum of numElems (>= 1) device elements to d_outArray and copies its last
// element, the total, to *h_total.
void ScanGPU(int* d_inArray, int* d_outArray, int numElems, int* h_total);
// The scatter's address offset in the GPU pass: the inclusive scan ranks the distinct values from
// 1, and the offset makes the ranks positions.
constexpr int kRankToPosition = -1;
// Writes the ascending distinct values of numElems nonnegative host elements to h_outArray and
// their count to *numUnique; numElems below 1 yields 0 without touching the device.
void UniqueGPU(int numElems, const int* h_inArray, int* h_outArray, int* numUnique);

// outSelectionArray[i] = 1 where i == 0 or inSortedArray[i - 1] != inSortedArray[i], else 0,
// for every i below numElems; one thread per element.
__global__ void Kernel_MarkUnique(int* inSortedArray, int* outSelectionArray, int numElems);
// The same result as Kernel_MarkUnique, reading each block's elements once into a shared tile.
// Needs blocks of at most BLOCK_SIZE threads.
__global__ void Kernel_MarkUnique2(int* inSortedArray, int* outSelectionArray, int numElems);
// outArray[scatterAddressArray[i] + addressOffset] = inArray[i] for every i below numElems whose
// selectionArray[i] is exactly 1.
__global__ void Kernel_Scatter(int* inArray, int* selectionArray, int* scatterAddressArray, int addressOffset,
                               int* outArray, int numElems);

// Exit handler: discards console input already buffered and waits for one more character.
void PauseAtExit();
// Ends the run with status 0, after "Press ENTER to exit..." and one character of input unless
// the "noprompt" flag is given.
[[noreturn]] void ExitWithPrompt(int argc, const char* const* argv);

#ifdef UNIQUE_MAIN
// The benchmark's entry in the test build, where the test program keeps main.
int UNIQUE_MAIN(int argc, char** argv);
#endif
