// The OpenMP settings of the emulation device's workers, when the user has not chosen them.
// GNU OpenMP reads its settings once, in its own start-up code. It is linked into each program
// statically (CMakeLists.txt), so that the function below, given an earlier start-up priority,
// runs before it.
//
// How long an idle worker spins before it sleeps depends on whether other work is running when
// the program starts. Beside another busy process, a long spin costs each barrier a scheduler
// time slice: the worker sharing a core with that process is preempted while the others hold
// every other core spinning; a short spin lets them sleep and the scheduler move the late one to
// a freed core. On a quiet machine a short spin makes the workers sleep between a pass's kernels,
// and after the host has worked alone for a while (the CPU pass before the GPU pass) each of
// those wake-ups is slow, as the idle virtual CPUs have been handed back to the host: the pass
// then took up to 1.8x its back-to-back time. A longer spin keeps the workers awake through the
// pass (docs/measurements/busy-machine.md).
//
// The workers' stacks under an address-space or data limit: by default each takes as much
// address space as the main thread's stack limit (8 MiB as a rule), and the workers start with
// the first parallel work, after the program's own arrays have taken their room; the start of a
// worker then fails and GNU OpenMP ends the process. Their work needs far less: a GPU thread on
// a fiber has 64 KiB.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "address_limits.h"

namespace {

// Spins of a waiting worker before it sleeps, chosen by measurement
// (docs/measurements/busy-machine.md). Quiet: about a millisecond, longer than the gaps between
// a pass's kernels (30,000 still left a pass after host work 1.3x slower). Busy: a few hundred
// microseconds (1,000 did better still beside a busy process, but made quiet passes slower
// whenever the host machine itself was busy).
constexpr const char* kQuietSpinCount = "100000";
constexpr const char* kBusySpinCount = "10000";

// Reads of the machine's runnable threads, kLoadSampleGapNs apart, of which most must show
// another thread for the machine to count as busy: a short-lived thread (a kernel worker, a
// parent process before it waits) seldom shows in two, a busy process in every one.
constexpr int kLoadSamples = 3;
constexpr long kLoadSampleGapNs = 1'000'000;

// Threads runnable on the machine now, the caller among them (the fourth field of /proc/loadavg,
// "runnable/total"); 0 when it cannot be read.
int RunnableThreads() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128] = {};
    const ssize_t length = read(fd, text, sizeof(text) - 1);
    close(fd);
    int runnable = 0;
    if (length <= 0 || std::sscanf(text, "%*f %*f %*f %d/", &runnable) != 1) return 0;  // past the three load averages
    return runnable;
}

// Whether other threads than the caller are running on the machine (see kLoadSamples).
bool OtherWorkRunning() {
    int busyReads = 0;
    for (int sample = 0; sample < kLoadSamples; ++sample) {
        if (sample > 0) {
            const timespec gap{0, kLoadSampleGapNs};
            nanosleep(&gap, nullptr);
        }
        busyReads += RunnableThreads() > 1;
    }
    return 2 * busyReads > kLoadSamples;
}

// Stack of a worker under a limit: sixteen times a fiber's, for the GPU thread of a block that
// runs on the worker's own stack and the device's frames around it.
constexpr const char* kLimitedStackSize = "1M";

// Whether the environment names any of `names`.
bool AnySet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::getenv(name) != nullptr) return true;
    }
    return false;
}

// Sets GNU OpenMP's spin count unless the environment already names a spin count or a wait
// policy, and under a limit the workers' stack size unless the environment names one.
__attribute__((constructor(101))) void ChooseOpenMpSettings() {
    if (!AnySet({"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"})) {
        setenv("GOMP_SPINCOUNT", OtherWorkRunning() ? kBusySpinCount : kQuietSpinCount, /*overwrite=*/0);
    }
    if (emu::UnderAddressSpaceLimit() && !AnySet({"OMP_STACKSIZE", "GOMP_STACKSIZE"})) {
        setenv("OMP_STACKSIZE", kLimitedStackSize, /*overwrite=*/0);
    }
}

}  // namespace
