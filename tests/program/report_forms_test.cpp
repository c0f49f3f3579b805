// The report forms of the program's checks: one exact line on standard error and status 255 on
// failure, nothing on success.
#include <gtest/gtest.h>

#include <string>

#include "cutil.h"
#include "cutil_inline_runtime.h"
#include "test_support.h"

namespace {

// The start of a report written by a check on `line` of this file.
std::string ReportAt(int line) {
    std::string start(1, '^');
    start.append(test::EscapeRegex(__FILE__)).append("\\(").append(std::to_string(line)).append("\\) : ");
    return start;
}

// Each report form: the exact line, the runtime's error text last, status 255.
TEST(ReportFormsDeathTest, WriteOneExactLineAndExitWith255) {
    const std::string invalidValue = test::EscapeRegex(cudaGetErrorString(cudaErrorInvalidValue));
    int line = __LINE__ + 1;
    EXPECT_EXIT((test::DetachStdin(), cudaSafeCall(cudaErrorInvalidValue)), testing::ExitedWithCode(255),
                ReportAt(line) + "cudaSafeCall\\(\\) Runtime API error : " + invalidValue + "\\.\n$");
    line = __LINE__ + 1;
    EXPECT_EXIT((test::DetachStdin(), cudaSafeCallNoSync(cudaErrorInvalidValue)), testing::ExitedWithCode(255),
                ReportAt(line) + "cudaSafeCallNoSync\\(\\) Runtime API error : " + invalidValue + "\\.\n$");
    line = __LINE__ + 1;
    EXPECT_EXIT((test::DetachStdin(), cudaFree(reinterpret_cast<void*>(16)), cutilCheckMsg("Kernel execution failed")),
                testing::ExitedWithCode(255),
                ReportAt(line) + "cutilCheckMsg\\(\\) CUTIL CUDA error : Kernel execution failed : " +
                    test::EscapeRegex(cudaGetErrorString(cudaErrorInvalidDevicePointer)) + "\\.\n$");
    line = __LINE__ + 1;
    EXPECT_EXIT((test::DetachStdin(), CheckUtilCall(CUTFalse)), testing::ExitedWithCode(255),
                ReportAt(line) + "CUTIL CUDA error\\.\n$");
}

TEST(ReportForms, ReturnOnSuccess) {
    cudaGetLastError();
    cudaSafeCall(cudaSuccess);
    cudaSafeCallNoSync(cudaSuccess);
    cutilCheckMsg("no error pending");
    CheckUtilCall(CUTTrue);
}

}  // namespace
