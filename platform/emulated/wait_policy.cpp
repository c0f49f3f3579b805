// How long an idle OpenMP worker of the emulation device spins before it sleeps, when the user
// has not chosen. GNU OpenMP's default, 300,000 spins, keeps a worker that waits at a barrier on
// its core for milliseconds; beside another busy process, the worker sharing a core with it is
// then preempted while the others hold every other core spinning, and each barrier waits a
// scheduler time slice for it. A short spin lets waiting workers sleep and the scheduler move the
// late one to a freed core, at little cost on quiet cores (bench/README.md).
//
// GNU OpenMP reads its settings once, in its own start-up code. It is linked into each program
// statically (CMakeLists.txt), so that this function, given an earlier start-up priority, runs
// before it.
#include <cstdlib>

namespace {

// Spins of a waiting worker before it sleeps (a few hundred microseconds), chosen by measurement
// (bench/README.md): 1,000 did better still beside a busy process, but waking sleeping workers inside
// a pass made quiet passes slower whenever the host machine itself was busy.
constexpr const char* kSpinCount = "10000";

// Sets GNU OpenMP's spin count unless the environment already names a spin count or a wait policy.
__attribute__((constructor(101))) void ChooseOpenMpWaitPolicy() {
    if (std::getenv("GOMP_SPINCOUNT") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    setenv("GOMP_SPINCOUNT", kSpinCount, /*overwrite=*/0);
}

}  // namespace
