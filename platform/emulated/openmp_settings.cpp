// The OpenMP settings of the emulation device's workers, when the user has not chosen them.
// GNU OpenMP reads its settings once, in its own start-up code. It is linked into each program
// statically (CMakeLists.txt), so that the function below, given an earlier start-up priority,
// runs before it.
//
// How long an idle worker spins before it sleeps: GNU OpenMP's default, 300,000 spins, keeps a
// worker that waits at a barrier on its core for milliseconds; beside another busy process, the
// worker sharing a core with it is then preempted while the others hold every other core
// spinning, and each barrier waits a scheduler time slice for it. A short spin lets waiting
// workers sleep and the scheduler move the late one to a freed core, at little cost on quiet
// cores (docs/measurements/busy-machine.md).
//
// The workers' stacks under an address-space or data limit: by default each takes as much
// address space as the main thread's stack limit (8 MiB as a rule), and the workers start with
// the first parallel work, after the program's own arrays have taken their room; the start of a
// worker then fails and GNU OpenMP ends the process. Their work needs far less: a GPU thread on
// a fiber has 64 KiB.
#include <cstdlib>
#include <initializer_list>

#include "address_limits.h"

namespace {

// Spins of a waiting worker before it sleeps (a few hundred microseconds), chosen by measurement
// (docs/measurements/busy-machine.md): 1,000 did better still beside a busy process, but waking
// sleeping workers inside a pass made quiet passes slower whenever the host machine itself was busy.
constexpr const char* kSpinCount = "10000";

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
    if (!AnySet({"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"})) setenv("GOMP_SPINCOUNT", kSpinCount, /*overwrite=*/0);
    if (emu::UnderAddressSpaceLimit() && !AnySet({"OMP_STACKSIZE", "GOMP_STACKSIZE"})) {
        setenv("OMP_STACKSIZE", kLimitedStackSize, /*overwrite=*/0);
    }
}

}  // namespace
