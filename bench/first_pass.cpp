// One fresh process going through the program's own sequence (device set-up, input, CPU pass,
// GPU pass), then more GPU passes of the same code in the same process: the first GPU pass is
// the one the program prints, the later ones are warm. Prints one JSON object:
//   setup_ms         the device set-up as the program makes it (the device choice and cudaSetDevice)
//   setup_cpu_ms     CPU time of every thread but the host's from start until the first GPU pass:
//                    what the device's own start-up work costs the machine
//   cpu_ms           the CPU pass
//   first_ms         the first GPU pass, as the program prints it
//   first_faults     page faults of the whole process during the first GPU pass
//   warm_ms          each later GPU pass
//   warm_faults      page faults during the last warm pass
//   peak_rss_mib     the process's peak resident memory
// Usage: first_pass_<size> [WARM_PASSES]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cutil_inline_runtime.h"
#include "unique.h"

namespace {

// Warm passes after the first one, unless the command line says otherwise.
constexpr int kDefaultWarmPasses = 5;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double CpuMilliseconds(const rusage& usage) {
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

rusage Usage(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage;
}

long Faults() {
    return Usage(RUSAGE_SELF).ru_minflt + Usage(RUSAGE_SELF).ru_majflt;
}

int* HostArray() {
    auto* array = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(NUM_ELEMS)));
    if (array == nullptr) std::abort();
    return array;
}

// Runs the GPU pass and returns its time in ms and the page faults taken during it.
std::pair<double, long> TimedGpuPass(const int* in, int* out) {
    int numUnique = 0;
    const long faultsBefore = Faults();
    const auto start = std::chrono::steady_clock::now();
    UniqueGPU(NUM_ELEMS, in, out, &numUnique);
    const double ms = MillisecondsSince(start);
    if (numUnique < 1) std::abort();
    return {ms, Faults() - faultsBefore};
}

}  // namespace

int main(int argc, char** argv) {
    const int warmPasses = argc > 1 ? std::atoi(argv[1]) : kDefaultWarmPasses;
    const auto setupStart = std::chrono::steady_clock::now();
    cudaSetDevice(SelectFastestDevice());
    const double setupMs = MillisecondsSince(setupStart);

    SeedRandom(RANDOM_SEED);
    int* in = HostArray();
    int* cpuOut = HostArray();
    int* gpuOut = HostArray();
    GenerateInput(in, NUM_ELEMS);

    const auto cpuStart = std::chrono::steady_clock::now();
    int* sorted = HostArray();
    UniqueCPU(NUM_ELEMS, in, sorted, cpuOut);
    const double cpuMs = MillisecondsSince(cpuStart);

    const double othersCpuMs = CpuMilliseconds(Usage(RUSAGE_SELF)) - CpuMilliseconds(Usage(RUSAGE_THREAD));
    const auto [firstMs, firstFaults] = TimedGpuPass(in, gpuOut);
    std::string warm;
    long warmFaults = 0;
    for (int pass = 0; pass < warmPasses; ++pass) {
        const auto [ms, faults] = TimedGpuPass(in, gpuOut);
        warm += (pass == 0 ? "" : ", ") + std::to_string(ms);
        warmFaults = faults;
    }
    // The spin count GNU OpenMP started with: the device chooses it by the machine's load.
    const char* spinCount = std::getenv("GOMP_SPINCOUNT");
    std::printf(
        "{\"num_elems\": %d, \"setup_ms\": %.3f, \"setup_cpu_ms\": %.1f, \"cpu_ms\": %.1f, \"first_ms\": %.3f, "
        "\"first_faults\": %ld, \"warm_ms\": [%s], \"warm_faults\": %ld, \"peak_rss_mib\": %.1f, "
        "\"spin_count\": \"%s\"}\n",
        NUM_ELEMS, setupMs, othersCpuMs, cpuMs, firstMs, firstFaults, warm.c_str(), warmFaults,
        Usage(RUSAGE_SELF).ru_maxrss / 1024.0, spinCount == nullptr ? "" : spinCount);
    std::free(in);
    std::free(cpuOut);
    std::free(gpuOut);
    std::free(sorted);
    return 0;
}
