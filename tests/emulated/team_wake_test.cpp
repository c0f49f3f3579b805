// Where the device's workers start after they have slept: each bound to a CPU of its own until it
// starts, and never left bound afterwards, nor a thread of another process touched.
#include <omp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emulated/host.h"
#include "emulated/team_wake.h"

namespace {

// Longer than the idle time after which the device takes its workers to have slept.
constexpr auto kSleep = std::chrono::milliseconds(30);

int CpusOf(pid_t tid) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(tid, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
}

// What one thread of a region saw of its own binding.
struct Seen {
    int cpusBeforeJoin = 0;
    int cpuBeforeJoin = -1;
    int cpusAfterJoin = 0;
    pid_t tid = 0;
};

// Runs a region of `team` threads as the device runs its work, each thread noting its binding.
std::vector<Seen> RunRegion(int team) {
    std::vector<Seen> seen(static_cast<std::size_t>(team));
    const emu::TeamWake wake(team);
#pragma omp parallel num_threads(team)
    {
        Seen& mine = seen[static_cast<std::size_t>(omp_get_thread_num())];
        mine.cpusBeforeJoin = CpusOf(0);
        mine.cpuBeforeJoin = sched_getcpu();
        wake.Join();
        mine.cpusAfterJoin = CpusOf(0);
        mine.tid = gettid();
    }
    return seen;
}

// Workers (not the host thread) that started the region bound to a single CPU.
std::vector<Seen> BoundWorkers(const std::vector<Seen>& seen) {
    std::vector<Seen> bound;
    for (std::size_t t = 1; t < seen.size(); ++t) {
        if (seen[t].cpusBeforeJoin == 1) bound.push_back(seen[t]);
    }
    return bound;
}

void ExpectAllUnbound(const std::vector<Seen>& seen, int cpus) {
    for (const Seen& thread : seen) {
        EXPECT_EQ(thread.cpusBeforeJoin, cpus);
        EXPECT_EQ(thread.cpusAfterJoin, cpus);
    }
}

TEST(TeamWake, BindsSleptWorkersEachToACpuOfItsOwnUntilTheyStart) {
    const int cpus = emu::UsableCpuCount();
    if (cpus < 2) GTEST_SKIP() << "needs two usable CPUs";
    const int team = std::min(cpus, 4);
    RunRegion(team);
    ExpectAllUnbound(RunRegion(team), cpus);  // back to back: not slept

    std::this_thread::sleep_for(kSleep);
    const std::vector<Seen> slept = RunRegion(team);
    const std::vector<Seen> bound = BoundWorkers(slept);
    EXPECT_EQ(bound.size(), static_cast<std::size_t>(team - 1));
    std::set<int> boundCpus;
    for (const Seen& worker : bound) boundCpus.insert(worker.cpuBeforeJoin);
    EXPECT_EQ(boundCpus.size(), bound.size()) << "two workers bound to one CPU";
    for (const Seen& thread : slept) EXPECT_EQ(thread.cpusAfterJoin, cpus);
    for (const Seen& thread : slept) EXPECT_EQ(CpusOf(thread.tid), cpus) << "a worker left bound after the region";
}

// In a fresh process (the death test's), whose host thread is bound to two CPUs before its first
// region, so that its workers inherit that mask: one CPU for four threads beside the host's.
TEST(TeamWake, BindsNoMoreWorkersThanThereAreCpusBesideTheHost) {
    if (emu::UsableCpuCount() < 2) GTEST_SKIP() << "needs two usable CPUs";
    EXPECT_EXIT(
        {
            cpu_set_t mine;
            cpu_set_t two;
            sched_getaffinity(0, sizeof mine, &mine);
            CPU_ZERO(&two);
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
                if (CPU_ISSET(cpu, &mine)) {
                    CPU_SET(cpu, &two);
                    ++taken;
                }
            }
            if (sched_setaffinity(0, sizeof two, &two) != 0) std::exit(2);
            constexpr int kTeam = 4;
            RunRegion(kTeam);
            std::this_thread::sleep_for(kSleep);
            const std::vector<Seen> slept = RunRegion(kTeam);
            bool ok = BoundWorkers(slept).size() <= 1;
            for (const Seen& thread : slept) ok = ok && thread.cpusAfterJoin == 2;
            for (const Seen& thread : RunRegion(kTeam)) ok = ok && thread.cpusBeforeJoin == 2;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TeamWake, AForkedChildBindsNoneOfItsParentsWorkers) {
    const int cpus = emu::UsableCpuCount();
    if (cpus < 2) GTEST_SKIP() << "needs two usable CPUs";
    const int team = std::min(cpus, 4);
    const std::vector<Seen> parents = RunRegion(team);
    std::this_thread::sleep_for(kSleep);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const emu::TeamWake wake(team);  // would bind the workers it knows, had it any
        _exit(0);                        // before the binding is lifted
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const Seen& thread : parents) EXPECT_EQ(CpusOf(thread.tid), cpus);
}

}  // namespace
