// Times the emulation device's plan sort and scan on the program's generated input, beside the
// standard library, thrust's host backend and a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "cudpp.h"
#include "emulated/runtime.h"
#include "program_input.h"
#include "sort_peers.h"
#include "thrust_peer.h"
#include "unique.h"

namespace {

constexpr int kCount = 10'000'000;  // the largest program's input
constexpr std::size_t kBytes = sizeof(std::uint32_t) * kCount;

// The program's input at kCount elements as unsigned keys, generated once.
const std::vector<unsigned>& Input() {
    static const std::vector<unsigned> input = [] {
        const std::vector<int> generated = ProgramInput(kCount);
        return std::vector<unsigned>(generated.begin(), generated.end());
    }();
    return input;
}

// kCount elements of device memory holding the input, released at the end of the scope.
class DeviceInput {
public:
    DeviceInput() {
        cudaMalloc(&data_, kBytes);
        cudaMemcpy(data_, Input().data(), kBytes, cudaMemcpyHostToDevice);
    }
    ~DeviceInput() { cudaFree(data_); }
    DeviceInput(const DeviceInput&) = delete;
    DeviceInput& operator=(const DeviceInput&) = delete;

    void* get() const { return data_; }

private:
    void* data_ = nullptr;
};

// A plan of `config` for kCount elements, destroyed at the end of the scope.
class ScopedPlan {
public:
    explicit ScopedPlan(CUDPPConfiguration config) { cudppPlan(&handle_, config, kCount, 1, 0); }
    ~ScopedPlan() { cudppDestroyPlan(handle_); }
    ScopedPlan(const ScopedPlan&) = delete;
    ScopedPlan& operator=(const ScopedPlan&) = delete;

    CUDPPHandle get() const { return handle_; }

private:
    CUDPPHandle handle_ = 0;
};

// The unsorted input is restored outside the timed region before every sort.
void BM_PlanSort(benchmark::State& state) {
    const DeviceInput input;
    void* d_keys = nullptr;
    cudaMalloc(&d_keys, kBytes);
    const ScopedPlan plan({CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY});
    // One sort before the timed ones, which then find the plan's scratch faulted in.
    cudaMemcpy(d_keys, input.get(), kBytes, cudaMemcpyDeviceToDevice);
    cudppSort(plan.get(), d_keys, nullptr, 32, kCount);
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(d_keys, input.get(), kBytes, cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
        cudppSort(plan.get(), d_keys, nullptr, 32, kCount);
        benchmark::ClobberMemory();
    }
    cudaFree(d_keys);
    CountElements(state, kCount);
}

// Runs `sort` on a fresh copy of the input each iteration; only the sort is timed.
template <typename Sort>
void TimeHostSort(benchmark::State& state, Sort sort) {
    std::vector<unsigned> keys(Input());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(Input().begin(), Input().end(), keys.begin());
        state.ResumeTiming();
        sort(keys);
        benchmark::ClobberMemory();
    }
    CountElements(state, kCount);
}

void BM_StdSort(benchmark::State& state) {
    TimeHostSort(state, [](std::vector<unsigned>& keys) { std::sort(keys.begin(), keys.end()); });
}

void BM_ThrustHostSort(benchmark::State& state) {
    TimeHostSort(state, ThrustHostSort);
}

template <PeerSort Peer>
void BM_PeerSort(benchmark::State& state) {
    TimeHostSort(state, [](std::vector<unsigned>& keys) { PeerSortKeys(Peer, keys.data(), keys.size()); });
}

void BM_PlanScan(benchmark::State& state) {
    const DeviceInput input;
    void* d_out = nullptr;
    cudaMalloc(&d_out, kBytes);
    const ScopedPlan plan({CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE});
    cudppScan(plan.get(), d_out, input.get(), kCount);  // the timed scans find the output faulted in
    for (auto _ : state) {
        cudppScan(plan.get(), d_out, input.get(), kCount);
        benchmark::ClobberMemory();
    }
    cudaFree(d_out);
    CountElements(state, kCount);
}

// Unsigned, so that the sum wraps as the plan's does.
void BM_StdInclusiveScan(benchmark::State& state) {
    std::vector<unsigned> out(kCount);
    for (auto _ : state) {
        std::inclusive_scan(Input().begin(), Input().end(), out.begin());
        benchmark::ClobberMemory();
    }
    CountElements(state, kCount);
}

// Copies n bytes from src to dst on the calling thread.
void SerialMemcpy(void* dst, const void* src, std::size_t n) {
    std::memcpy(dst, src, n);
}

// Copies n bytes from src to dst in a share per OpenMP thread.
void ParallelMemcpy(void* dst, const void* src, std::size_t n) {
#pragma omp parallel
    {
        const std::size_t begin = n * omp_get_thread_num() / omp_get_num_threads();
        const std::size_t end = n * (omp_get_thread_num() + 1) / omp_get_num_threads();
        std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, end - begin);
    }
}

// The floor for any pass that reads and writes every element once, on one thread and on all.
template <void (*Copy)(void*, const void*, std::size_t)>
void BM_Memcpy(benchmark::State& state) {
    const DeviceInput input;
    void* d_out = nullptr;
    cudaMalloc(&d_out, kBytes);
    for (auto _ : state) {
        Copy(d_out, input.get(), kBytes);
        benchmark::ClobberMemory();
    }
    cudaFree(d_out);
    CountElements(state, kCount);
}

// The same copy of ten times the bytes (400 MB each way), beyond every cache, as the GPU pass's
// arrays together are: on many cores much of the 40 MB copy stays in the caches (15 cores here:
// 0.07 ms, 1 TB/s), which makes it no floor for the pass.
template <void (*Copy)(void*, const void*, std::size_t)>
void BM_MemcpyBeyondCaches(benchmark::State& state) {
    constexpr std::size_t kLargeBytes = 10 * kBytes;
    void* d_in = nullptr;
    void* d_out = nullptr;
    if (cudaMalloc(&d_in, kLargeBytes) != cudaSuccess || cudaMalloc(&d_out, kLargeBytes) != cudaSuccess) {
        state.SkipWithError("no device memory for the copy");
        return;
    }
    std::memset(d_in, 1, kLargeBytes);
    Copy(d_out, d_in, kLargeBytes);  // the timed copies find both arrays faulted in
    for (auto _ : state) {
        Copy(d_out, d_in, kLargeBytes);
        benchmark::ClobberMemory();
    }
    cudaFree(d_out);
    cudaFree(d_in);
    CountElements(state, 10 * kCount);
}

BENCHMARK(BM_PlanSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThrustHostSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSort<PeerSort::Vqsort>)->Name("BM_VqsortSort")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSort<PeerSort::Ips4o>)->Name("BM_Ips4oSort")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerSort<PeerSort::Ips4oParallel>)->Name("BM_Ips4oParallelSort")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlanScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdInclusiveScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy<SerialMemcpy>)->Name("BM_Memcpy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy<ParallelMemcpy>)->Name("BM_MemcpyParallel")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyBeyondCaches<SerialMemcpy>)->Name("BM_MemcpyBeyondCaches")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyBeyondCaches<ParallelMemcpy>)
    ->Name("BM_MemcpyParallelBeyondCaches")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
