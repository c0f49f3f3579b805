// Times the emulation device's plan sort and scan on the program's generated input, beside the
// standard library, thrust's host backend and a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "cudpp.h"
#include "emulated/runtime.h"
#include "program_input.h"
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

void BM_PlanScan(benchmark::State& state) {
    const DeviceInput input;
    void* d_out = nullptr;
    cudaMalloc(&d_out, kBytes);
    const ScopedPlan plan({CUDPP_SCAN, CUDPP_ADD, CUDPP_INT, CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE});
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

// The floor for any pass that reads and writes every element once.
void BM_Memcpy(benchmark::State& state) {
    const DeviceInput input;
    void* d_out = nullptr;
    cudaMalloc(&d_out, kBytes);
    for (auto _ : state) {
        std::memcpy(d_out, input.get(), kBytes);
        benchmark::ClobberMemory();
    }
    cudaFree(d_out);
    CountElements(state, kCount);
}

BENCHMARK(BM_PlanSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThrustHostSort)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlanScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdInclusiveScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
