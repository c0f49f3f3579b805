// The program's sort and scan steps: their results on the device, and the report and exit of
// each failing plan call and of a failing copy of the scan's total.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device_ints.h"
#include "fault_injection.h"
#include "test_support.h"
#include "unique.h"

namespace {

// The value tests copy host vectors to the device, run one step, and compare what they read back
// with the same computation by the standard library. The failure tests instead arm one fault
// inside the death-test statement, which runs only in the child process, so the parent sees just
// the exit status and standard error. A failing plan call ends with status 1 and a plain message,
// a failing copy of the total with status 255 and a report naming the source file.
class SortScanGpu : public test::FaultFreeTest {};

TEST_F(SortScanGpu, SortOrdersKeysAsUnsigned) {
    std::mt19937 random(11);
    std::vector<int> keys(200'003);
    for (int& key : keys) key = static_cast<int>(random());
    // As unsigned, -1 is 4294967295 and the smallest int is 2147483648, so the second input must
    // come back as 0, 7, the smallest int, -1. A signed sort would put the two negative keys
    // first.
    for (const std::vector<int>& input : {std::vector<int>{-1}, std::vector<int>{-1, 0, 7, -2147483647 - 1}, keys}) {
        test::DeviceInts d_keys(input);
        SortGPU(d_keys.get(), static_cast<int>(input.size()));
        std::vector<unsigned> expected(input.begin(), input.end());
        std::sort(expected.begin(), expected.end());
        const std::vector<int> sorted = d_keys.Read();
        EXPECT_EQ(std::vector<unsigned>(sorted.begin(), sorted.end()), expected) << "n = " << input.size();
    }
}

TEST_F(SortScanGpu, ScanWritesInclusiveSumsAndTheTotal) {
    std::vector<int> selection(300'007);
    std::mt19937 random(3);
    for (int& flag : selection) flag = static_cast<int>(random() % 2);
    const std::vector<std::vector<int>> inputs = {{42}, std::vector<int>(1'000, 0), std::vector<int>(300'007, 1), selection};
    for (const std::vector<int>& input : inputs) {
        const int n = static_cast<int>(input.size());
        test::DeviceInts d_in(input);
        // Every expected sum is zero or more, so -1 marks an element, or a total, that the scan
        // never wrote.
        test::DeviceInts d_out(std::vector<int>(n, -1));
        int total = -1;
        ScanGPU(d_in.get(), d_out.get(), n, &total);
        std::vector<int> expected(n);
        std::inclusive_scan(input.begin(), input.end(), expected.begin());
        EXPECT_EQ(d_out.Read(), expected) << "n = " << n;
        EXPECT_EQ(total, expected.back()) << "n = " << n;
    }
}

struct PlanFailure {
    const char* name;
    fault::Site site;
    bool scan;  // else the sort
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlanFailure.
void PrintTo(const PlanFailure& c, std::ostream* os) {
    *os << c.name;
}

class PlanFailureDeathTest : public testing::TestWithParam<PlanFailure> {};

TEST_P(PlanFailureDeathTest, PrintsItsMessageAndExitsWithOne) {
    const PlanFailure& c = GetParam();
    test::DeviceInts d_in({3, 1, 2});
    test::DeviceInts d_out({0, 0, 0});
    // The two anchors make the message the whole of standard error: further output fails the test.
    std::string message = "^";  // appended in steps: g++ 12 warns falsely on "^" + std::string
    message += test::EscapeRegex(c.message);
    message += '$';
    EXPECT_EXIT(
        {
            test::DetachStdin();
            fault::Inject(c.site, 1, 1);
            int total = 0;
            if (c.scan) {
                ScanGPU(d_in.get(), d_out.get(), 3, &total);
            } else {
                SortGPU(d_in.get(), 3);
            }
        },
        testing::ExitedWithCode(1), message);
}

// The name of each case becomes part of its test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    EachPlanCall, PlanFailureDeathTest,
    testing::Values(PlanFailure{"CreateSort", fault::Site::PlanCreate, false, "Error creating CUDPPPlan for sort.\n"},
                    PlanFailure{"DestroySort", fault::Site::PlanDestroy, false, "Error destroying CUDPPPlan for sort.\n"},
                    PlanFailure{"CreateScan", fault::Site::PlanCreate, true, "Error creating CUDPPPlan for scan.\n"},
                    PlanFailure{"DestroyScan", fault::Site::PlanDestroy, true, "Error destroying CUDPPPlan for scan.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanGpuDeathTest, FailedCopyOfTheTotalIsReported) {
    test::DeviceInts d_in({1, 1, 1});
    test::DeviceInts d_out({0, 0, 0});
    // The line number is left open, so moving the call within its file does not break the test.
    const std::string report = "^src/unique\\.cu\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error : " +
                               test::EscapeRegex(cudaGetErrorString(cudaErrorInvalidValue)) + "\\.\n$";
    // The arrays are filled before the fault is armed, because their constructor also calls
    // cudaMemcpy and could meet the fault meant for the total.
    EXPECT_EXIT(
        {
            test::DetachStdin();
            fault::Inject(fault::Site::Memcpy, 1, cudaErrorInvalidValue);
            int total = 0;
            ScanGPU(d_in.get(), d_out.get(), 3, &total);
        },
        testing::ExitedWithCode(255), report);
}

}  // namespace
