// Times the benchmark's CPU and GPU passes on its own generated input of NUM_ELEMS elements,
// beside what a user would otherwise reach for to list the distinct values of an array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "cutil_inline_runtime.h"
#include "launch.h"
#include "program_input.h"
#include "sort_peers.h"
#include "thrust_peer.h"
#include "unique.h"

namespace {

// The program's input, generated once.
const std::vector<int>& Input() {
    static const std::vector<int> input = ProgramInput(NUM_ELEMS);
    return input;
}

// The CPU pass as the program times it: the working array's allocation included.
void BM_CpuPass(benchmark::State& state) {
    const std::vector<int>& input = Input();
    std::vector<int> out(NUM_ELEMS);
    for (auto _ : state) {
        int* sorted = static_cast<int*>(std::malloc(sizeof(int) * NUM_ELEMS));
        benchmark::DoNotOptimize(UniqueCPU(NUM_ELEMS, input.data(), sorted, out.data()));
        std::free(sorted);
    }
    CountElements(state, NUM_ELEMS);
}

// The GPU pass over the program's input on the device the program would choose. One pass runs
// when it is made, before any timed one, so that the device's start-up (its memory warming) is
// not timed.
class GpuPassRunner {
public:
    GpuPassRunner() : input_(Input()), out_(NUM_ELEMS) {
        cudaSetDevice(SelectFastestDevice());
        Run();
    }
    // One GPU pass, as the program times it.
    void Run() {
        UniqueGPU(NUM_ELEMS, input_.data(), out_.data(), &numUnique_);
        benchmark::DoNotOptimize(numUnique_);
    }

private:
    const std::vector<int>& input_;
    std::vector<int> out_;
    int numUnique_ = 0;
};

void BM_GpuPass(benchmark::State& state) {
    GpuPassRunner pass;
    for (auto _ : state) pass.Run();
    CountElements(state, NUM_ELEMS);
}

// Single-threaded host work for about `ms` milliseconds, as a program does between two device
// calls: draws of the program's generator into an array larger than a core's caches, during
// which the device's workers wait, and after their short spin sleep.
void HostWork(int ms) {
    static std::vector<int> draws(std::size_t{1} << 20);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) GenerateInput(draws.data(), static_cast<int>(draws.size()));
    benchmark::DoNotOptimize(draws.data());
}

// Seconds that `work` takes.
template <typename Work>
double SecondsOf(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The GPU pass after state.range(0) ms of host work, which is not timed: against BM_GpuPass,
// whose passes follow each other, what waking a team that has slept costs.
void BM_GpuPassAfterHostWork(benchmark::State& state) {
    GpuPassRunner pass;
    for (auto _ : state) {
        HostWork(static_cast<int>(state.range(0)));
        state.SetIterationTime(SecondsOf([&] { pass.Run(); }));
    }
    CountElements(state, NUM_ELEMS);
}

// The pass's plan sort after state.range(0) ms of host work (0: right after the copy in), the
// copy in and the host work not timed.
void BM_SortAfterHostWork(benchmark::State& state) {
    const std::vector<int>& input = Input();
    cudaSetDevice(SelectFastestDevice());
    int* keys = nullptr;
    if (cudaMalloc(reinterpret_cast<void**>(&keys), sizeof(int) * NUM_ELEMS) != cudaSuccess) std::abort();
    // One sort before the timed ones, as GpuPassRunner runs one pass: a process's first sort pays
    // one-time costs (5.9-6.6 ms against 1.8 for the next ones here), which would otherwise land in
    // one of the 8 timed sorts, mostly in the back-to-back figure.
    cudaMemcpy(keys, input.data(), sizeof(int) * NUM_ELEMS, cudaMemcpyHostToDevice);
    SortGPU(keys, NUM_ELEMS);
    for (auto _ : state) {
        cudaMemcpy(keys, input.data(), sizeof(int) * NUM_ELEMS, cudaMemcpyHostToDevice);
        HostWork(static_cast<int>(state.range(0)));
        state.SetIterationTime(SecondsOf([&] { SortGPU(keys, NUM_ELEMS); }));
    }
    cudaFree(keys);
    CountElements(state, NUM_ELEMS);
}

// Device arrays of the GPU pass, allocated once for a benchmark.
struct PassArrays {
    int* in = nullptr;
    int* selection = nullptr;
    int* addresses = nullptr;
    int* out = nullptr;

    PassArrays() {
        for (int** array : {&in, &selection, &addresses, &out}) {
            if (cudaMalloc(reinterpret_cast<void**>(array), sizeof(int) * NUM_ELEMS) != cudaSuccess) std::abort();
        }
    }
    ~PassArrays() {
        for (int* array : {in, selection, addresses, out}) cudaFree(array);
    }
    PassArrays(const PassArrays&) = delete;
    PassArrays& operator=(const PassArrays&) = delete;
};

// The scatter as a plain OpenMP loop over the same arrays: what the kernel costs without its grid.
void ScatterLoop(const PassArrays& a) {
#pragma omp parallel for schedule(static)
    for (int i = 0; i < NUM_ELEMS; ++i) {
        if (a.selection[i] == 1) a.out[a.addresses[i] + kRankToPosition] = a.in[i];
    }
}

enum class PassStep { MarkUnique, Scatter, ScatterLoop };

// The GPU pass's steps in the pass's order, of which only `Step` is timed: a kernel's figure
// includes what the steps before it left in the caches, unlike a kernel run again and again on
// the same arrays.
template <PassStep Step>
void BM_GpuPassStep(benchmark::State& state) {
    const std::vector<int>& input = Input();
    const dim3 grid((NUM_ELEMS + BLOCK_SIZE - 1) / BLOCK_SIZE);
    const dim3 block(BLOCK_SIZE);
    cudaSetDevice(SelectFastestDevice());
    const PassArrays a;
    // Runs `step` and adds its time to the iteration's when it is the timed one.
    double seconds = 0;
    auto run = [&seconds](PassStep step, auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        if (step == Step) seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        cudaMemcpy(a.in, input.data(), sizeof(int) * NUM_ELEMS, cudaMemcpyHostToDevice);
        SortGPU(a.in, NUM_ELEMS);
        run(PassStep::MarkUnique, [&] {
            launch::LaunchKernel(Kernel_MarkUnique, grid, block, a.in, a.selection, NUM_ELEMS);
        });
        int total = 0;
        ScanGPU(a.selection, a.addresses, NUM_ELEMS, &total);
        if constexpr (Step == PassStep::ScatterLoop) {
            run(PassStep::ScatterLoop, [&] { ScatterLoop(a); });
        } else {
            run(PassStep::Scatter, [&] {
                launch::LaunchKernel(Kernel_Scatter, grid, block, a.in, a.selection, a.addresses, kRankToPosition,
                                     a.out, NUM_ELEMS);
            });
        }
        if (cudaGetLastError() != cudaSuccess) state.SkipWithError("kernel launch failed");
        state.SetIterationTime(seconds);
    }
    CountElements(state, NUM_ELEMS);
}

// The standard library's way: sort a copy, then drop the repeats.
void BM_StdSortUnique(benchmark::State& state) {
    const std::vector<int>& input = Input();
    for (auto _ : state) {
        std::vector<int> values = input;
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        benchmark::DoNotOptimize(values.data());
    }
    CountElements(state, NUM_ELEMS);
}

// A peer sort of a copy of the input, then std::unique. Fresh memory: the copy goes to a new
// allocation each iteration, as a caller with no buffer at hand would do; warm: to one buffer
// reused across iterations, as the GPU pass reuses the device's warm memory.
enum class Memory { Fresh, Warm };

template <PeerSort Peer, Memory Kind>
void BM_PeerSortUnique(benchmark::State& state) {
    const std::vector<int>& input = Input();
    std::vector<int> warm(input.size());
    for (auto _ : state) {
        std::vector<int> fresh;
        if constexpr (Kind == Memory::Fresh) fresh = input;
        int* values = Kind == Memory::Fresh ? fresh.data() : warm.data();
        if constexpr (Kind == Memory::Warm) std::copy(input.begin(), input.end(), values);
        PeerSortInts(Peer, values, input.size());
        benchmark::DoNotOptimize(std::unique(values, values + input.size()));
    }
    CountElements(state, NUM_ELEMS);
}

// The toolkit's parallel algorithms library on the host.
void BM_ThrustHostSortUnique(benchmark::State& state) {
    const std::vector<int>& input = Input();
    for (auto _ : state) {
        std::vector<int> values = input;
        ThrustHostSortUnique(values);
        benchmark::DoNotOptimize(values.data());
    }
    CountElements(state, NUM_ELEMS);
}

// A hash set of the values, then the few distinct values sorted.
void BM_HashSetThenSort(benchmark::State& state) {
    const std::vector<int>& input = Input();
    for (auto _ : state) {
        const std::unordered_set<int> set(input.begin(), input.end());
        std::vector<int> values(set.begin(), set.end());
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
    CountElements(state, NUM_ELEMS);
}

BENCHMARK(BM_CpuPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuPass)->Unit(benchmark::kMillisecond)->UseRealTime();
// Host work of 0.1 to 2 s before each timed pass or sort: a few iterations keep the run short.
constexpr int kHostWorkIterations = 8;
BENCHMARK(BM_GpuPassAfterHostWork)->Arg(0)->Arg(100)->Arg(500)->Arg(2000)->Iterations(kHostWorkIterations)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_SortAfterHostWork)->Arg(0)->Arg(100)->Arg(500)->Arg(2000)->Iterations(kHostWorkIterations)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_GpuPassStep<PassStep::MarkUnique>)->Name("BM_GpuPassStep/MarkUnique")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_GpuPassStep<PassStep::Scatter>)->Name("BM_GpuPassStep/Scatter")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_GpuPassStep<PassStep::ScatterLoop>)->Name("BM_GpuPassStep/ScatterLoop")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StdSortUnique)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Vqsort, Memory::Fresh>)->Name("BM_VqsortUnique/fresh")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Vqsort, Memory::Warm>)->Name("BM_VqsortUnique/warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Ips4o, Memory::Fresh>)->Name("BM_Ips4oUnique/fresh")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Ips4o, Memory::Warm>)->Name("BM_Ips4oUnique/warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Ips4oParallel, Memory::Fresh>)->Name("BM_Ips4oParallelUnique/fresh")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSortUnique<PeerSort::Ips4oParallel, Memory::Warm>)->Name("BM_Ips4oParallelUnique/warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThrustHostSortUnique)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashSetThenSort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
