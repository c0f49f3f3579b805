// The GPU pass against the CPU reference, and each of its failure reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "test_support.h"
#include "unique.h"

namespace {

// The inputs in these tests hold no negative values, so a stray write of an input element cannot
// pass for an untouched position.
constexpr int kSentinel = -12345;  // marks output positions that must stay untouched

class GpuPass : public test::FaultFreeTest {};

TEST_F(GpuPass, MatchesTheCpuReferenceAndLeavesTheRestOfTheOutput) {
    std::mt19937 random(5);
    std::vector<int> distinct(3000);
    std::iota(distinct.begin(), distinct.end(), 0);
    std::shuffle(distinct.begin(), distinct.end(), random);
    std::vector<int> notMultipleOf256(1000);
    // Drawing 1000 values from only 300 possible ones guarantees repeats, at least 700 of them.
    // The size is three blocks of 256 plus 232 elements, so the last block is partly filled.
    for (int& v : notMultipleOf256) v = static_cast<int>(random() % 300);

    // The inputs include both extremes of the count: 777 equal values give 1, and the 3000
    // distinct ones give 3000, which leaves no tail to check. The last input puts the largest int
    // beside 0 and must give two elements.
    const std::vector<std::vector<int>> inputs = {
        {7}, std::vector<int>(777, 42), distinct, notMultipleOf256, {5, 3, 5, 1, 3, 3, 9, 1}, {0, 2147483647, 0},
    };
    for (const std::vector<int>& input : inputs) {
        const int n = static_cast<int>(input.size());
        std::vector<int> sorted(n), expected(n);
        const int expectedCount = UniqueCPU(n, input.data(), sorted.data(), expected.data());

        std::vector<int> out(n, kSentinel);
        // The count starts at -1, which no input here can produce, so a pass that fails to store
        // its count is caught.
        int count = -1;
        UniqueGPU(n, input.data(), out.data(), &count);
        // This has to be an ASSERT, because the checks below use the count as an offset into both
        // arrays and a wrong one could take them out of bounds.
        ASSERT_EQ(count, expectedCount) << "n = " << n;
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + count, out.begin())) << "n = " << n;
        EXPECT_TRUE(std::all_of(out.begin() + count, out.end(), [](int v) { return v == kSentinel; }))
            << "n = " << n << ": written past the count";
    }
}

TEST_F(GpuPass, EightElementExample) {
    const std::vector<int> input = {5, 3, 5, 1, 3, 3, 9, 1};
    std::vector<int> out(8, kSentinel);
    int count = 0;
    UniqueGPU(8, input.data(), out.data(), &count);
    EXPECT_EQ(count, 4);
    // Sorted, the input is 1 1 3 3 3 5 5 9. The first element of each run is kept, at positions 0,
    // 2, 5 and 7, which gives four values packed at the front. Comparing the whole vector also
    // proves that the last four positions were not written.
    EXPECT_EQ(out, (std::vector<int>{1, 3, 5, 9, kSentinel, kSentinel, kSentinel, kSentinel}));
}

TEST_F(GpuPass, CountsBelowOneTouchNothing) {
    // Any device call would meet the armed faults and end the process.
    for (const fault::Site site : {fault::Site::Malloc, fault::Site::Memcpy, fault::Site::ConfigureCall}) {
        fault::Inject(site, 1, cudaErrorInvalidValue);
    }
    for (const int n : {0, -3}) {
        int out = kSentinel;
        int count = -1;
        // The null input shows that the host array is not read for such counts, while the count
        // itself must still be stored: it changes from -1 to 0.
        UniqueGPU(n, nullptr, &out, &count);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, kSentinel);
    }
}

struct FailingCall {
    const char* name;
    fault::Site site;
    // Counted per site and starting at 1, so a Memcpy number is not affected by the Malloc calls
    // made before it.
    int nthCall;
    const char* sourceText;  // identifies the check's line in src/unique.cu
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// FailingCall; without it, failures would print the struct's raw bytes.
void PrintTo(const FailingCall& c, std::ostream* os) {
    *os << c.name;
}

// Faults are armed only inside the child process of EXPECT_EXIT, so the parent has none to clear.
// The name's DeathTest ending makes GoogleTest run the suite ahead of ordinary ones, before those
// can start threads that a fork would not carry over.
class GpuPassFailureDeathTest : public testing::TestWithParam<FailingCall> {};

// Every runtime call of the pass has its own check line, which the report names.
TEST_P(GpuPassFailureDeathTest, ReportsTheFailingCallAndExits) {
    const FailingCall& c = GetParam();
    const int line = test::SourceLine("src/unique.cu", c.sourceText);
    const std::vector<int> input = {5, 3, 5, 1, 3, 3, 9, 1};
    std::vector<int> out(8);
    int count = 0;
    const std::string report = "^src/unique\\.cu\\(" + std::to_string(line) +
                               "\\) : cudaSafeCall\\(\\) Runtime API error : " +
                               test::EscapeRegex(cudaGetErrorString(cudaErrorLaunchFailure)) + "\\.\n$";
    EXPECT_EXIT(
        {
            test::DetachStdin();
            fault::Inject(c.site, c.nthCall, cudaErrorLaunchFailure);
            UniqueGPU(8, input.data(), out.data(), &count);
        },
        testing::ExitedWithCode(255), report);
}

// Each sort or scan plan allocates its scratch when it is made and frees it when destroyed, so
// the pass's own allocations are its 1st, 3rd, 4th and 6th, and its own releases its 3rd to 6th.
INSTANTIATE_TEST_SUITE_P(
    EachCheck, GpuPassFailureDeathTest,
    testing::Values(FailingCall{"AllocateInput", fault::Site::Malloc, 1, "cudaMalloc(reinterpret_cast<void**>(&d_inArray)"},
                    FailingCall{"CopyInput", fault::Site::Memcpy, 1, "cudaMemcpy(d_inArray, h_inArray"},
                    FailingCall{"AllocateSelection", fault::Site::Malloc, 3, "(&d_selectionArray)"},
                    FailingCall{"AllocateScatterAddresses", fault::Site::Malloc, 4, "(&d_scatterAddressArray)"},
                    FailingCall{"CopyTotal", fault::Site::Memcpy, 2, "cudaMemcpy(h_total"},
                    FailingCall{"AllocateOutput", fault::Site::Malloc, 6, "(&d_outArray)"},
                    FailingCall{"CopyResult", fault::Site::Memcpy, 3, "cudaMemcpy(h_outArray"},
                    FailingCall{"FreeInput", fault::Site::Free, 3, "cudaFree(d_inArray)"},
                    FailingCall{"FreeSelection", fault::Site::Free, 4, "cudaFree(d_selectionArray)"},
                    FailingCall{"FreeScatterAddresses", fault::Site::Free, 5, "cudaFree(d_scatterAddressArray)"},
                    FailingCall{"FreeOutput", fault::Site::Free, 6, "cudaFree(d_outArray)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A launch that cannot be configured or set up is reported after it, and its kernel never runs.
TEST(GpuPassLaunchDeathTest, FailedLaunchesAreReportedByTheCheckAfterThem) {
    const std::vector<int> lines = test::SourceLinesContaining("src/unique.cu", "cutilCheckMsg(\"Kernel execution failed\")");
    // The pass contains the same check text twice, once after each of its two launches. The test
    // stops here on another number, since both entries are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<int> input = {5, 3, 5, 1};
    std::vector<int> out(4);
    int count = 0;
    struct Case {
        fault::Site site;
        int nthCall;
        int line;
    };
    // Calls are counted across both launches. The mark kernel takes three arguments, so the second
    // SetupArgument call still belongs to the first launch and is reported at lines[0], while the
    // second Launch call is reported at lines[1].
    const Case cases[] = {{fault::Site::ConfigureCall, 1, lines[0]}, {fault::Site::ConfigureCall, 2, lines[1]},
                          {fault::Site::SetupArgument, 2, lines[0]}, {fault::Site::Launch, 2, lines[1]}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                test::DetachStdin();
                fault::Inject(c.site, c.nthCall, cudaErrorInvalidConfiguration);
                UniqueGPU(4, input.data(), out.data(), &count);
            },
            testing::ExitedWithCode(255),
            "^src/unique\\.cu\\(" + std::to_string(c.line) +
                "\\) : cutilCheckMsg\\(\\) CUTIL CUDA error : Kernel execution failed : " +
                test::EscapeRegex(cudaGetErrorString(cudaErrorInvalidConfiguration)) + "\\.\n$");
    }
}

}  // namespace
