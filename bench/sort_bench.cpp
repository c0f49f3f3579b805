// Times the emulation device's plan sort against vqsort (one thread) and IPS4o's parallel sort
// on kinds of 32-bit keys that a general sort meets, each sort on warm memory with the unsorted
// keys restored outside the timed region. Named BM_Sort/<sorter>/<keys>/<count>, for example
// BM_Sort/Plan/16_distinct/10000000; 100,000,000 keys (about 1.2 GB of device memory for the plan
// sort's keys, their copy and its scratch, and seconds to generate each kind) only when the
// filter names that count: --benchmark_filter='/100000000'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cudpp.h"
#include "emulated/runtime.h"
#include "program_input.h"
#include "sort_peers.h"

namespace {

using Keys = std::vector<std::uint32_t>;

constexpr std::uint32_t kSeed = 20261221;

Keys Uniform(std::size_t n) {
    std::mt19937 random(kSeed);
    Keys keys(n);
    for (auto& key : keys) key = random();
    return keys;
}

// Ascending keys spread over all 32 bits, some equal: random steps averaging 2^32 / n.
Keys Sorted(std::size_t n) {
    std::mt19937_64 random(kSeed);
    const std::uint64_t maxStep = (std::uint64_t{2} << 32) / n;
    Keys keys(n);
    std::uint64_t key = 0;
    for (auto& k : keys) {
        k = static_cast<std::uint32_t>(std::min<std::uint64_t>(key, UINT32_MAX));
        key += random() % maxStep;
    }
    return keys;
}

Keys Reverse(std::size_t n) {
    Keys keys = Sorted(n);
    std::reverse(keys.begin(), keys.end());
    return keys;
}

// Sorted keys of which 1% have changed places with another at random.
Keys SortedOnePercentSwapped(std::size_t n) {
    Keys keys = Sorted(n);
    std::mt19937_64 random(kSeed);
    for (std::size_t s = 0; s < n / 200; ++s) std::swap(keys[random() % n], keys[random() % n]);
    return keys;
}

// Zipf's law with exponent 1 over 1,000,000 values: rank r drawn with probability 1/r over the
// harmonic number; the ranks mapped to values spread over 32 bits by an odd multiplier.
Keys Zipf(std::size_t n) {
    constexpr std::size_t kValues = 1'000'000;
    std::vector<double> cumulative(kValues);
    double sum = 0;
    for (std::size_t r = 0; r < kValues; ++r) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
    std::mt19937_64 random(kSeed);
    std::uniform_real_distribution<double> uniform(0, sum);
    Keys keys(n);
    for (auto& key : keys) {
        const auto rank = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random)) - cumulative.begin();
        key = static_cast<std::uint32_t>(rank) * 0x9E3779B1u;
    }
    return keys;
}

Keys AllEqual(std::size_t n) {
    return Keys(n, 0x5EEDCAFEu);
}

// Each key one of `Count` random values spread over all 32 bits.
template <std::size_t Count>
Keys Distinct(std::size_t n) {
    std::mt19937 random(kSeed);
    std::vector<std::uint32_t> values(Count);
    for (auto& value : values) value = random();
    Keys keys(n);
    for (auto& key : keys) key = values[random() % Count];
    return keys;
}

// Uniform keys of 24 bits.
Keys Uniform24Bits(std::size_t n) {
    Keys keys = Uniform(n);
    for (auto& key : keys) key >>= 8;
    return keys;
}

// Keys whose bits are each set with probability 1/8 (the AND of three uniform keys): digits of very
// unequal buckets, the top digit's first holding 23% of the keys.
Keys SparseBits(std::size_t n) {
    std::mt19937 random(kSeed);
    Keys keys(n);
    for (auto& key : keys) key = random() & random() & random();
    return keys;
}

// Nine in ten keys below 256, the others uniform over 32 bits: bytes among wide keys, which put
// nearly all keys in one bucket of the top digit and one part of it.
Keys MostlyBytes(std::size_t n) {
    constexpr std::uint32_t kByte = 0xFF;
    Keys keys = Uniform(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 != 0) keys[i] &= kByte;
    }
    return keys;
}

// Four lower-case letters a key, one a byte, as text keys are: 26 of each byte's 256 values.
Keys FourLetters(std::size_t n) {
    constexpr int kLetters = 26;
    std::mt19937 random(kSeed);
    Keys keys(n);
    for (auto& key : keys) {
        for (int byte = 0; byte < 4; ++byte) key = key << 8 | ('a' + random() % kLetters);
    }
    return keys;
}

// Uniform keys in ascending runs of 65,536, as from concatenated sorted files.
Keys SortedRuns(std::size_t n) {
    constexpr std::size_t kRunKeys = 65'536;
    Keys keys = Uniform(n);
    for (std::size_t begin = 0; begin < n; begin += kRunKeys) {
        std::sort(keys.begin() + begin, keys.begin() + std::min(n, begin + kRunKeys));
    }
    return keys;
}

// The staggered distribution of parallel sorting benchmarks: 16 blocks of the keys, each uniform
// over a sixteenth of the 32-bit range, the blocks of the first half over the odd sixteenths and
// those of the second over the even ones; the low byte always 0.
Keys Staggered(std::size_t n) {
    constexpr std::size_t kBlocks = 16;
    constexpr int kSixteenthBits = 28;
    constexpr std::uint32_t kLowByte = 0xFF;
    const std::size_t blockKeys = n / kBlocks + 1;
    std::mt19937 random(kSeed);
    Keys keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t block = i / blockKeys;
        const auto sixteenth = static_cast<std::uint32_t>(block < kBlocks / 2 ? 2 * block + 1 : 2 * block - kBlocks);
        const std::uint32_t within = random() & ((1u << kSixteenthBits) - 1);
        keys[i] = (sixteenth << kSixteenthBits | within) & ~kLowByte;
    }
    return keys;
}

Keys ProgramKeys(std::size_t n) {
    const std::vector<int> input = ProgramInput(static_cast<int>(n));
    return Keys(input.begin(), input.end());
}

// The kinds of keys, each by its generator.
struct KeyKind {
    const char* name;
    Keys (*generate)(std::size_t n);
};

constexpr KeyKind kKinds[] = {
    {"program", ProgramKeys},
    {"uniform", Uniform},
    {"sorted", Sorted},
    {"reverse", Reverse},
    {"swapped_1pc", SortedOnePercentSwapped},
    {"zipf_1m", Zipf},
    {"all_equal", AllEqual},
    {"16_distinct", Distinct<16>},
    {"1k_distinct", Distinct<1024>},
    {"16k_distinct", Distinct<16384>},
    {"24_bit", Uniform24Bits},
    {"sparse_bits", SparseBits},
    {"mostly_bytes", MostlyBytes},
    {"4_letters", FourLetters},
    {"sorted_runs", SortedRuns},
    {"staggered", Staggered},
};

// The keys of `kind` at n, generated once for consecutive benchmarks of the same keys.
const Keys& KeysOf(const KeyKind& kind, std::size_t n) {
    static const KeyKind* cachedKind = nullptr;
    static std::size_t cachedCount = 0;
    static Keys cached;
    if (cachedKind != &kind || cachedCount != n) {
        cached = Keys();
        cached = kind.generate(n);
        cachedKind = &kind;
        cachedCount = n;
    }
    return cached;
}

void CountKeys(benchmark::State& state, std::size_t n) {
    CountElements(state, static_cast<std::int64_t>(n));
}

// The plan sort on device memory, the keys restored from a device copy before every sort.
void PlanSort(benchmark::State& state, const KeyKind& kind, std::size_t n) {
    const Keys& input = KeysOf(kind, n);
    const std::size_t bytes = n * sizeof(std::uint32_t);
    void* d_input = nullptr;
    void* d_keys = nullptr;
    CUDPPHandle plan = 0;
    if (cudaMalloc(&d_input, bytes) != cudaSuccess || cudaMalloc(&d_keys, bytes) != cudaSuccess ||
        cudppPlan(&plan, {CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY}, n, 1, 0) != CUDPP_SUCCESS) {
        state.SkipWithError("no device memory for the keys");
        return;
    }
    cudaMemcpy(d_input, input.data(), bytes, cudaMemcpyHostToDevice);
    // One sort before the timed ones, so that they find the plan's scratch faulted in, as the peers
    // find their copy of the keys: at 100M keys the first sort's faults had added about half to a
    // one-core figure of 2 iterations (one CPU, uniform keys: 507 against 352 ms with 8).
    cudaMemcpy(d_keys, d_input, bytes, cudaMemcpyDeviceToDevice);
    cudppSort(plan, d_keys, nullptr, 32, n);
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(d_keys, d_input, bytes, cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
        cudppSort(plan, d_keys, nullptr, 32, n);
        benchmark::ClobberMemory();
    }
    cudppDestroyPlan(plan);
    cudaFree(d_keys);
    cudaFree(d_input);
    CountKeys(state, n);
}

// A peer sort on one host buffer reused across iterations, the keys restored by the device's copy
// before every sort, as the plan sort's are: a plain copy would leave up to a last-level cache of
// them in the caches for the peers alone (10M equal keys on one core: vqsort 0.70 ms after
// std::copy, 1.0 after the device's copy, which streams past the caches).
void PeerSortOf(benchmark::State& state, PeerSort peer, const KeyKind& kind, std::size_t n) {
    const Keys& input = KeysOf(kind, n);
    Keys keys(input);
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(keys.data(), input.data(), n * sizeof(std::uint32_t), cudaMemcpyHostToHost);
        state.ResumeTiming();
        PeerSortKeys(peer, keys.data(), keys.size());
        benchmark::ClobberMemory();
    }
    CountKeys(state, n);
}

void Register(const KeyKind& kind, std::size_t n) {
    std::string suffix = "/";  // appended piece by piece: g++ 12 warns falsely on one long concatenation
    suffix.append(kind.name).append("/").append(std::to_string(n));
    const auto add = [](const std::string& name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("BM_Sort/Plan" + suffix, [&kind, n](benchmark::State& s) { PlanSort(s, kind, n); });
    add("BM_Sort/Vqsort" + suffix, [&kind, n](benchmark::State& s) { PeerSortOf(s, PeerSort::Vqsort, kind, n); });
    add("BM_Sort/Ips4oParallel" + suffix,
        [&kind, n](benchmark::State& s) { PeerSortOf(s, PeerSort::Ips4oParallel, kind, n); });
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::size_t kDefaultCount = 10'000'000;
    constexpr std::size_t kLargeCount = 100'000'000;
    const std::string largeName = std::to_string(kLargeCount);  // the count as it ends every name
    bool large = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        large = large || (arg.starts_with("--benchmark_filter=") && arg.find(largeName) != arg.npos);
    }
    for (const std::size_t n : {kDefaultCount, kLargeCount}) {
        if (n == kLargeCount && !large) continue;
        for (const KeyKind& kind : kKinds) Register(kind, n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
