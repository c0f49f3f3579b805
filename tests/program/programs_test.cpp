// The four benchmark programs end to end: transcript, verdict, device line and the console exit.
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "emulated/sanitizers.h"
#include "test_support.h"

namespace {

// A wait for a run lasts at most as long as the child may run.
constexpr int kRunTimeoutMs = test::kChildTimeLimitMs;
// How long a child must keep waiting to count as waiting for another line.
constexpr int kStillWaitingMs = 300;

const char* const kPrompt = "\nPress ENTER to exit...\n";

// The transcript of a passing run of a program with `numElems` elements and `distinct` values.
std::string Transcript(int numElems, int distinct) {
    const std::string count = std::to_string(distinct);
    return "NUM_ELEMS  = " + std::to_string(numElems) +
           "\n"
           "BLOCK_SIZE = 256\n"
           "ELEM_MIN   = 1\n"
           "ELEM_MAX   = 100000\n"
           "\n\n"
           "CPU COMPUTATION:\n"
           "Processing time = <t> ms\n"
           "Number of unique elements = " + count + "\n"
           "\n\n"
           "GPU COMPUTATION:\n"
           "Processing time = <t> ms\n"
           "Number of unique elements = " + count + "\n"
           "\n"
           "Verify GPU result... PASS\n"
           "\n\n";
}

struct Program {
    const char* path;
    int numElems;
    int distinct;
};

void PrintTo(const Program& p, std::ostream* os) {
    *os << p.numElems << " elements";
}

class Programs : public testing::TestWithParam<Program> {};

TEST_P(Programs, PrintTheTranscriptAndPass) {
    test::ChildProcess child(GetParam().path, {"--noprompt"});
    child.Write("\n");
    ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
    EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(GetParam().numElems, GetParam().distinct));
    EXPECT_EQ(child.Err(), "");
    EXPECT_EQ(child.Status(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, Programs,
                         testing::Values(Program{UNIQUE_1M, 1'000'000, 99993}, Program{UNIQUE_2M, 2'000'000, 100000},
                                         Program{UNIQUE_5M, 5'000'000, 100000},
                                         Program{UNIQUE_10M, 10'000'000, 100000}),
                         [](const auto& info) { return std::to_string(info.param.numElems); });

TEST(ConsoleExit, PromptThenOneMoreLine) {
    test::ChildProcess child(UNIQUE_1M, {});
    ASSERT_TRUE(child.WaitForOutput(kPrompt, kRunTimeoutMs));
    child.Write("\n");
    EXPECT_FALSE(child.ExitsWithin(kStillWaitingMs)) << "the exit handler must wait for a second line";
    child.Write("\n");
    ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
    EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(1'000'000, 99993) + kPrompt);
    EXPECT_EQ(child.Status(), 0);
}

TEST(ConsoleExit, CharactersBeforeEnterStillNeedASecondLine) {
    test::ChildProcess child(UNIQUE_1M, {});
    ASSERT_TRUE(child.WaitForOutput(kPrompt, kRunTimeoutMs));
    child.Write("abc\n");
    EXPECT_FALSE(child.ExitsWithin(kStillWaitingMs)) << "the rest of the first line must be discarded";
    child.Write("\n");
    ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
    EXPECT_EQ(child.Status(), 0);
}

// Waits for the verdict, whatever it says, so that a failing run fails the test at once.
TEST(ConsoleExit, NopromptWaitsForOneLine) {
    test::ChildProcess child(UNIQUE_1M, {"-noprompt"});
    ASSERT_TRUE(child.WaitForOutput("Verify GPU result... ", kRunTimeoutMs));
    EXPECT_FALSE(child.ExitsWithin(kStillWaitingMs)) << "the exit handler must wait for a line";
    EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(1'000'000, 99993)) << "no prompt";
    child.Write("\n");
    ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
    EXPECT_EQ(child.Status(), 0);
}

TEST(ConsoleExit, EndOfInputEndsAtOnce) {
    for (const char* flag : {"--noprompt", "--other"}) {
        test::ChildProcess child(UNIQUE_1M, {flag});
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs)) << flag;
        EXPECT_EQ(child.Status(), 0) << flag;
    }
}

TEST(DeviceOption, ReportsTheClampedDeviceOnStandardErrorUnlessQuiet) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string line = "Using CUDA device [0]: ";
    const Case cases[] = {
        {{"--device=7", "--noprompt"}, line},
        {{"-device=-1", "-noprompt"}, line},
        {{"--device", "--noprompt"}, line},
        {{"--device=0", "--quiet", "--noprompt"}, ""},
    };
    for (const Case& c : cases) {
        test::ChildProcess child(UNIQUE_1M, c.args);
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        EXPECT_EQ(child.Err().substr(0, c.err.size()), c.err);
        EXPECT_EQ(child.Err().find('\n'), c.err.empty() ? std::string::npos : child.Err().size() - 1)
            << "one line at most: " << child.Err();
        EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(1'000'000, 99993));
        EXPECT_EQ(child.Status(), 0);
    }
}

// The first `count` CPUs that this test may run on, as a taskset list ("3,5"); empty when it may
// run on fewer.
std::string FirstUsableCpus(int count) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return "";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &mask)) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        --count;
    }
    return count == 0 ? list : "";
}

TEST(EmulationDevice, WorkersFollowTheAffinityMask) {
    unsetenv("OMP_NUM_THREADS");  // the count must come from the mask alone
    for (const int cpus : {1, 2}) {
        const std::string list = FirstUsableCpus(cpus);
        if (list.empty()) GTEST_SKIP() << "needs " << cpus << " usable CPUs";
        test::ChildProcess child("/usr/bin/taskset", {"-c", list, UNIQUE_1M, "--device=0", "--noprompt"});
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        EXPECT_EQ(child.Err(), "Using CUDA device [0]: Emulation device (CPU, " + std::to_string(cpus) +
                                   " OpenMP workers)\n");
        EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(1'000'000, 99993));
        EXPECT_EQ(child.Status(), 0);
    }
}

// The workers keep no large arrays on their stacks: a program passes with 16 KiB worker stacks
// (OMP_STACKSIZE) and with a 32 KiB stack limit, which the workers' stacks also follow. Under a
// 16 KiB limit the dynamic loader itself overflows the main stack now and then (on a machine with
// AVX-512, about 1 start in 60), before any of the program's code runs.
TEST(EmulationDevice, PassesWithSmallWorkerStacks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own thread start-up needs more than 16 KiB of stack";
#endif
    const std::vector<std::string> runs[] = {
        {"/usr/bin/env", "OMP_STACKSIZE=16K", UNIQUE_1M, "--noprompt"},
        {"/usr/bin/prlimit", "--stack=32768", UNIQUE_1M, "--noprompt"},
    };
    for (const std::vector<std::string>& run : runs) {
        test::ChildProcess child(run[0], {run.begin() + 1, run.end()});
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs)) << run[1];
        EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(1'000'000, 99993)) << run[1];
        EXPECT_EQ(child.Status(), 0) << run[1];
    }
}

#if defined(__GNUC__) && !defined(__clang__)
constexpr bool kGnuOpenMp = true;
#else
constexpr bool kGnuOpenMp = false;  // LLVM's runtime ends the process itself on a team past an int
#endif

// The device's name and multiprocessors count the team it runs: the OpenMP thread count within
// the thread limit, in full when it exceeds what an int holds, in which case no team can start
// and the set-up fails with the usual report.
TEST(EmulationDevice, NameCountsTheWorkersItRuns) {
    struct Case {
        std::vector<std::string> settings;
        const char* workers;
        int status;
    };
    const Case cases[] = {
        {{"OMP_NUM_THREADS=3"}, "3", 0},
        {{"OMP_THREAD_LIMIT=1"}, "1", 0},
        {{"OMP_NUM_THREADS=4", "OMP_THREAD_LIMIT=3"}, "3", 0},
        {{"OMP_NUM_THREADS=99999999999"}, "99999999999", 255},
    };
    for (const Case& c : cases) {
        if (!kGnuOpenMp && c.status != 0) continue;
        std::vector<std::string> args = {"-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        args.insert(args.end(), {UNIQUE_1M, "--device=0", "--noprompt"});
        test::ChildProcess child("/usr/bin/env", args);
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        const std::string name = std::string("Using CUDA device [0]: Emulation device (CPU, ") + c.workers + " OpenMP workers)\n";
        EXPECT_EQ(child.Err().substr(0, name.size()), name) << c.settings.back();
        EXPECT_EQ(child.Status(), c.status) << c.settings.back() << "\n" << child.Err();
    }
}

// What GNU OpenMP took as its setting `name`, from the settings it prints at start-up when
// asked; empty when it printed none.
std::string ReportedSetting(const std::string& err, const std::string& name) {
    const std::string key = name + " = '";
    const std::size_t at = err.find(key);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + key.size();
    return err.substr(begin, err.find('\'', begin) - begin);
}

// The spin count that unique_1m's GNU OpenMP reports when started with `setting` ("" for none)
// in an environment without the user's own.
std::string ReportedSpinCount(const std::string& setting) {
    // This test's own start-up set the variable too: the child starts from a clean slate.
    std::vector<std::string> args = {"-u", "GOMP_SPINCOUNT", "-u", "OMP_WAIT_POLICY", "OMP_DISPLAY_ENV=verbose"};
    if (!setting.empty()) args.push_back(setting);
    args.insert(args.end(), {UNIQUE_1M, "--noprompt"});
    test::ChildProcess child("/usr/bin/env", args);
    child.CloseInput();
    EXPECT_TRUE(child.ExitsWithin(kRunTimeoutMs));
    EXPECT_EQ(child.Status(), 0) << child.Err();
    return ReportedSetting(child.Err(), "GOMP_SPINCOUNT");
}

// Waiting workers spin for about a millisecond before they sleep, so that they stay awake
// between a pass's kernels, and briefly beside other running work, so that a busy machine's
// scheduler can move a preempted worker to the core of a waiting one; a spin count or a wait
// policy the user set is left as it is.
TEST(EmulationDevice, WaitingWorkersSpinByTheMachinesLoadUnlessTheUserChose) {
#if !defined(__GNUC__) || defined(__clang__)
    GTEST_SKIP() << "the setting is GNU OpenMP's";
#endif
    // Whether other tests run beside this one is not known here: either count may be chosen.
    const std::string unset = ReportedSpinCount("");
    EXPECT_TRUE(unset == "100000" || unset == "10000") << unset;
    {
        test::ChildProcess busy("/bin/sh", {"-c", "while :; do :; done"});
        EXPECT_EQ(ReportedSpinCount(""), "10000") << "beside a busy process";
    }
    EXPECT_EQ(ReportedSpinCount("GOMP_SPINCOUNT=77"), "77");
    EXPECT_EQ(ReportedSpinCount("OMP_WAIT_POLICY=active"), "30000000000");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of shadow memory at start-up
#else
constexpr bool kSanitized = false;
#endif

// Under an address-space limit the device reserves what fits: a program runs and passes with a
// limit far below the device's 4 GiB, and with almost nothing left it fails like any other
// runtime failure, with one report line and status 255, never an abort.
TEST(EmulationDevice, AddressSpaceLimits) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    // The largest program under 700 MB, less than its device's 4 GiB plus a heap of 64 MiB for
    // each of its threads that allocates: those share one heap under a limit.
    const struct {
        const char* limit;
        const char* program;
        int elements;
        int distinct;
    } passing[] = {{"--as=1000000000", UNIQUE_1M, 1'000'000, 99993}, {"--as=700000000", UNIQUE_10M, 10'000'000, 100000}};
    for (const auto& c : passing) {
        test::ChildProcess child("/usr/bin/prlimit", {c.limit, c.program, "--noprompt"});
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        EXPECT_EQ(test::MaskTimes(child.Out()), Transcript(c.elements, c.distinct)) << c.limit;
        EXPECT_EQ(child.Err(), "") << c.limit;
        EXPECT_EQ(child.Status(), 0) << c.limit;
    }
    {
        test::ChildProcess child("/usr/bin/prlimit", {"--as=10240000", UNIQUE_1M, "--noprompt"});
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        EXPECT_EQ(child.Err().find('\n'), child.Err().size() - 1) << "one report line: " << child.Err();
        EXPECT_EQ(child.Err().rfind("src/unique.cu(", 0), 0u) << child.Err();
        EXPECT_EQ(child.Status(), 255);
    }
}

// Under an address-space limit the workers get small stacks, which leave the room to the
// program's arrays; without a limit, or with a stack size the user set, the runtime's own.
TEST(EmulationDevice, WorkerStacksAreSmallUnderAnAddressSpaceLimit) {
#if !defined(__GNUC__) || defined(__clang__)
    GTEST_SKIP() << "the setting is read by GNU OpenMP's start-up";
#endif
    if (kSanitized) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
    struct Case {
        const char* limit;    // prlimit's, or "" for none
        const char* setting;  // the user's, or "" for none
        const char* stackSize;
    };
    const Case cases[] = {{"", "", "0"}, {"--as=2000000000", "", "1048576"}, {"--as=2000000000", "OMP_STACKSIZE=3M", "3145728"}};
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (*c.limit != '\0') args.insert(args.end(), {c.limit, "/usr/bin/env"});
        args.insert(args.end(), {"-u", "OMP_STACKSIZE", "-u", "GOMP_STACKSIZE", "OMP_DISPLAY_ENV=verbose"});
        if (*c.setting != '\0') args.push_back(c.setting);
        args.insert(args.end(), {UNIQUE_1M, "--noprompt"});
        test::ChildProcess child(*c.limit != '\0' ? "/usr/bin/prlimit" : "/usr/bin/env", args);
        child.CloseInput();
        ASSERT_TRUE(child.ExitsWithin(kRunTimeoutMs));
        EXPECT_EQ(ReportedSetting(child.Err(), "OMP_STACKSIZE"), c.stackSize) << c.limit << " " << c.setting;
        EXPECT_EQ(child.Status(), 0) << child.Err();
    }
}

}  // namespace
