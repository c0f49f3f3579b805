// The device's workers woken each on a CPU of its own after they have slept (team_wake.h).
#include "team_wake.h"

#include <omp.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>

namespace emu {
namespace {

// Idle time after which the workers have surely gone to sleep: they spin for at most about a
// millisecond (openmp_settings.cpp). Binding 14 workers costs the host thread at most about
// 100 us (1-15 us on the machine of 2027-01-02), at most 1% of that idle time.
constexpr std::int64_t kSleptAfterNs = 10'000'000;
// Threads of a team whose records are kept; a larger team is left to the scheduler.
constexpr int kMaxKnownThreads = 1024;

// What the device knows of one thread of the team, by its number in the team; a cache line each,
// as every thread writes its own at the start of each region.
struct alignas(64) Worker {
    std::atomic<pid_t> tid{0};
    std::atomic<int> cpu{-1};        // where it last started work
    std::atomic<pid_t> boundTid{0};  // the thread bound before this region's start, else 0
};

// The known team: that of the first host thread that runs device work in parallel.
struct Team {
    std::atomic<pid_t> host{0};
    std::atomic<std::int64_t> endedNs{0};  // when its last region ended, steady clock
    std::atomic<int> started{0};           // threads of its last region: the ones still alive
    Worker workers[kMaxKnownThreads];
};

Team& TheTeam() {
    static Team team;
    return team;
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The CPUs the process may run on, as the host thread's mask read at the first binding; empty
// when it cannot be read (then nothing is bound).
const cpu_set_t& ProcessMask() {
    static const cpu_set_t mask = [] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) CPU_ZERO(&cpus);
        return cpus;
    }();
    return mask;
}

// True when `tid` is a live thread of this process (not one that has ended, nor one of another
// process that has since been given its number, nor one of a parent across a fork).
bool IsOwnThread(pid_t tid) {
    return tid != 0 && syscall(SYS_tgkill, getpid(), tid, 0) == 0;
}

// True when the calling thread's team is the known one; the first caller's becomes it. OpenMP's
// own binding (OMP_PROC_BIND) is left alone.
bool IsKnownTeamHost() {
    if (omp_get_proc_bind() != omp_proc_bind_false) return false;
    const pid_t me = gettid();
    pid_t host = 0;
    return TheTeam().host.compare_exchange_strong(host, me, std::memory_order_relaxed) || host == me;
}

void Unbind(pid_t tid) {
    sched_setaffinity(tid, sizeof(cpu_set_t), &ProcessMask());
}

// The lowest CPU of `mask` not yet taken, from `next` on; -1 when none is left.
int FreeCpu(const cpu_set_t& mask, const std::bitset<CPU_SETSIZE>& taken, int& next) {
    for (; next < CPU_SETSIZE; ++next) {
        if (CPU_ISSET(next, &mask) && !taken[next]) return next;
    }
    return -1;
}

// Binds threads 1 to known - 1 of the team each to a CPU of its own that the calling host thread
// is not on: its last one where it can, else a free one. With fewer CPUs than threads the rest
// stay unbound. Returns whether it bound any.
bool BindKnownWorkers(int known) {
    Team& team = TheTeam();
    const cpu_set_t& mask = ProcessMask();
    std::bitset<CPU_SETSIZE> taken;
    const int hostCpu = sched_getcpu();
    if (hostCpu >= 0 && hostCpu < CPU_SETSIZE) taken.set(static_cast<std::size_t>(hostCpu));
    int nextFree = 0;
    bool bound = false;
    for (int w = 1; w < known; ++w) {
        Worker& worker = team.workers[w];
        int cpu = worker.cpu.load(std::memory_order_relaxed);
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &mask) || taken[static_cast<std::size_t>(cpu)]) {
            cpu = FreeCpu(mask, taken, nextFree);
        }
        if (cpu < 0) break;
        taken.set(static_cast<std::size_t>(cpu));
        const pid_t tid = worker.tid.load(std::memory_order_relaxed);
        if (!IsOwnThread(tid)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(tid, sizeof one, &one) == 0) {
            worker.boundTid.store(tid, std::memory_order_release);
            bound = true;
        }
    }
    return bound;
}

}  // namespace

TeamWake::TeamWake(int team)
    : team_(team), tracked_(team >= 2 && team <= kMaxKnownThreads && IsKnownTeamHost()) {
    if (!tracked_) return;
    const Team& known = TheTeam();
    if (NowNs() - known.endedNs.load(std::memory_order_relaxed) < kSleptAfterNs) return;
    bound_ = BindKnownWorkers(std::min(team_, known.started.load(std::memory_order_relaxed)));
}

TeamWake::~TeamWake() {
    if (!tracked_) return;
    Team& known = TheTeam();
    for (int w = 1; bound_ && w < team_; ++w) {
        const pid_t bound = known.workers[w].boundTid.exchange(0, std::memory_order_acq_rel);
        if (IsOwnThread(bound)) Unbind(bound);
    }
    known.started.store(team_, std::memory_order_relaxed);
    known.endedNs.store(NowNs(), std::memory_order_relaxed);
}

void TeamWake::Join() const {
    if (!tracked_) return;
    Worker& worker = TheTeam().workers[omp_get_thread_num()];
    const pid_t me = gettid();
    worker.tid.store(me, std::memory_order_relaxed);
    worker.cpu.store(sched_getcpu(), std::memory_order_relaxed);
    pid_t bound = me;
    if (worker.boundTid.compare_exchange_strong(bound, 0, std::memory_order_acq_rel)) Unbind(me);
}

}  // namespace emu
