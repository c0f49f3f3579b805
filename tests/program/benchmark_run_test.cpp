// The benchmark's run as a whole, inside the test program: where a failing timer call stops it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "test_support.h"
#include "unique.h"

namespace {

const std::string kConfigurationAndCpuHeader =
    "NUM_ELEMS  = 1000000\nBLOCK_SIZE = 256\nELEM_MIN   = 1\nELEM_MAX   = 100000\n\n\nCPU COMPUTATION:\n";
const std::string kThroughGpuHeader = kConfigurationAndCpuHeader +
                                      "Processing time = <t> ms\nNumber of unique elements = 99993\n\n\nGPU COMPUTATION:\n";
const std::string kWholeTranscript = kThroughGpuHeader +
                                     "Processing time = <t> ms\nNumber of unique elements = 99993\n\n"
                                     "Verify GPU result... PASS\n\n\n";

struct TimerFailure {
    const char* name;
    fault::Site site;
    int nthCall;
    const char* check;  // the check's text in src/unique.cu
    int occurrence;     // which of the lines holding that text, from 0
    const std::string* stdoutSoFar;
};

void PrintTo(const TimerFailure& c, std::ostream* os) {
    *os << c.name;
}

// Runs the benchmark with "noprompt", its standard output in `stdoutPath`, and the timer call
// of `failure` failing.
void RunWithFailingTimer(const TimerFailure& failure, const std::string& stdoutPath) {
    test::DetachStdin();
    if (std::freopen(stdoutPath.c_str(), "w", stdout) == nullptr) std::abort();
    fault::Inject(failure.site, failure.nthCall, 1);  // any armed result fails a timer call
    char name[] = "unique";
    char noprompt[] = "--noprompt";
    char* argv[] = {name, noprompt, nullptr};
    UniqueMain(2, argv);
}

class TimerFailureDeathTest : public testing::TestWithParam<TimerFailure> {};

// Each tested timer call ends the run at once with its own report; standard output holds
// exactly what was written before it.
TEST_P(TimerFailureDeathTest, StopsTheRunWhereTheCallStands) {
    const TimerFailure& c = GetParam();
    const std::vector<int> lines = test::SourceLinesContaining("src/unique.cu", c.check);
    ASSERT_GT(lines.size(), static_cast<size_t>(c.occurrence));
    const std::string stdoutPath = testing::TempDir() + "timer_failure_" + c.name + ".txt";
    std::remove(stdoutPath.c_str());
    EXPECT_EXIT(RunWithFailingTimer(c, stdoutPath), testing::ExitedWithCode(255),
        "^src/unique\\.cu\\(" + std::to_string(lines[c.occurrence]) + "\\) : CUTIL CUDA error\\.\n$");
    EXPECT_EQ(test::MaskTimes(test::ReadFile(stdoutPath)), *c.stdoutSoFar);
}

const std::string kNothing;

INSTANTIATE_TEST_SUITE_P(
    EachTimerCall, TimerFailureDeathTest,
    testing::Values(
        TimerFailure{"Create", fault::Site::CreateTimer, 1, "CheckUtilCall(cutCreateTimer", 0, &kNothing},
        TimerFailure{"CpuReset", fault::Site::ResetTimer, 1, "CheckUtilCall(cutResetTimer", 0, &kConfigurationAndCpuHeader},
        TimerFailure{"CpuStart", fault::Site::StartTimer, 1, "CheckUtilCall(cutStartTimer", 0, &kConfigurationAndCpuHeader},
        TimerFailure{"CpuStop", fault::Site::StopTimer, 1, "CheckUtilCall(cutStopTimer", 0, &kConfigurationAndCpuHeader},
        TimerFailure{"GpuReset", fault::Site::ResetTimer, 2, "CheckUtilCall(cutResetTimer", 1, &kThroughGpuHeader},
        TimerFailure{"GpuStart", fault::Site::StartTimer, 2, "CheckUtilCall(cutStartTimer", 1, &kThroughGpuHeader},
        TimerFailure{"GpuStop", fault::Site::StopTimer, 2, "CheckUtilCall(cutStopTimer", 1, &kThroughGpuHeader},
        TimerFailure{"Delete", fault::Site::DeleteTimer, 1, "CheckUtilCall(cutDeleteTimer", 0, &kWholeTranscript}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
