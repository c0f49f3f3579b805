// The pass kernels on the emulation device against a plain OpenMP loop that does the same work on
// the same arrays: the cost of grid execution over the bare loop.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "launch.h"
#include "unique.h"

namespace {

constexpr int kElems = 10'000'000;
constexpr int kValueRepeat = 3;  // each value occurs this often: a third of the positions are selected
constexpr unsigned kBlocks = (kElems + BLOCK_SIZE - 1) / BLOCK_SIZE;
constexpr std::size_t kArrayBytes = sizeof(int) * kElems;

// Device arrays as the pass sees them: sorted input, its selection and the inclusive scan of the
// selection (the k-th selected element has address k, and goes to k + kRankToPosition). Made
// once, warm.
struct PassArrays {
    int* sorted = nullptr;
    int* selection = nullptr;
    int* addresses = nullptr;
    int* out = nullptr;
    std::int64_t selected = 0;

    PassArrays() {
        for (int** array : {&sorted, &selection, &addresses, &out}) {
            if (cudaMalloc(reinterpret_cast<void**>(array), kArrayBytes) != cudaSuccess) {
                std::fprintf(stderr, "kernels_bench: cudaMalloc of %zu bytes failed\n", kArrayBytes);
                std::exit(EXIT_FAILURE);
            }
        }
        std::vector<int> values(kElems), marks(kElems), scan(kElems);
        int running = 0;
        for (int i = 0; i < kElems; ++i) {
            values[i] = i / kValueRepeat;
            marks[i] = (i == 0 || values[i - 1] != values[i]) ? 1 : 0;
            running += marks[i];
            scan[i] = running;
        }
        cudaMemcpy(sorted, values.data(), kArrayBytes, cudaMemcpyHostToDevice);
        cudaMemcpy(selection, marks.data(), kArrayBytes, cudaMemcpyHostToDevice);
        cudaMemcpy(addresses, scan.data(), kArrayBytes, cudaMemcpyHostToDevice);
        cudaMemcpy(out, values.data(), kArrayBytes, cudaMemcpyHostToDevice);
        selected = running;
    }
};

PassArrays& Arrays() {
    static PassArrays arrays;
    return arrays;
}

// Stops the benchmark when a launch fails: its figures would be meaningless.
void CheckLaunch(benchmark::State& state, cudaError_t result) {
    if (result != cudaSuccess || cudaGetLastError() != cudaSuccess) state.SkipWithError("kernel launch failed");
}

// Each element read once and its mark written.
void SetMarkCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kElems);
    state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kArrayBytes));
}

// The selection read for every element; address and value read, and value written, for the selected.
void SetScatterCounters(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kElems);
    const std::int64_t perIteration = static_cast<std::int64_t>(kArrayBytes) + Arrays().selected * 3 * sizeof(int);
    state.SetBytesProcessed(state.iterations() * perIteration);
}

template <void (*Kernel)(int*, int*, int)>
void BM_MarkKernel(benchmark::State& state) {
    PassArrays& a = Arrays();
    for (auto _ : state) {
        CheckLaunch(state, launch::LaunchKernel(Kernel, dim3(kBlocks), dim3(BLOCK_SIZE), a.sorted, a.selection, kElems));
        benchmark::ClobberMemory();
    }
    SetMarkCounters(state);
}
BENCHMARK(BM_MarkKernel<Kernel_MarkUnique>)->Name("MarkUnique/kernel")->Unit(benchmark::kMillisecond)->UseRealTime();
// The tiled kernel meets a barrier in every block: its threads run on fibers, two switches each.
BENCHMARK(BM_MarkKernel<Kernel_MarkUnique2>)->Name("MarkUnique2/kernel")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MarkUniqueLoop(benchmark::State& state) {
    PassArrays& a = Arrays();
    const int* in = a.sorted;
    int* out = a.selection;
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < kElems; ++i) out[i] = (i == 0 || in[i - 1] != in[i]) ? 1 : 0;
        benchmark::ClobberMemory();
    }
    SetMarkCounters(state);
}
BENCHMARK(BM_MarkUniqueLoop)->Name("MarkUnique/loop")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScatterKernel(benchmark::State& state) {
    PassArrays& a = Arrays();
    for (auto _ : state) {
        CheckLaunch(state, launch::LaunchKernel(Kernel_Scatter, dim3(kBlocks), dim3(BLOCK_SIZE), a.sorted, a.selection,
                                                a.addresses, kRankToPosition, a.out, kElems));
        benchmark::ClobberMemory();
    }
    SetScatterCounters(state);
}
BENCHMARK(BM_ScatterKernel)->Name("Scatter/kernel")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScatterLoop(benchmark::State& state) {
    PassArrays& a = Arrays();
    const int* in = a.sorted;
    const int* selection = a.selection;
    const int* addresses = a.addresses;
    int* out = a.out;
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < kElems; ++i) {
            if (selection[i] == 1) out[addresses[i] + kRankToPosition] = in[i];
        }
        benchmark::ClobberMemory();
    }
    SetScatterCounters(state);
}
BENCHMARK(BM_ScatterLoop)->Name("Scatter/loop")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
