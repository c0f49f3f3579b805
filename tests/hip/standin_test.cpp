// The glue and the plan layer over the stand-in runtime: the launch shim's argument block and its
// errors beside rocPRIM's, and the sort's copy-back when rocPRIM leaves the keys in its second
// buffer. The test calls the glue through the program's names (runtime.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cudpp.h"
#include "hip/runtime.h"
#include "launch_layout.h"
#include "plan_keys.h"

// The host handle of a kernel of the program's scatter signature (scatter_kernel.hip), whose
// launch the stand-in checks against the compiled layout and runs.
const void* ScatterKernel();

namespace {

using test::DeviceKeys;
using test::SortThroughPlan;

struct SortCase {
    size_t keys;
    int bits;
};

// rocPRIM's paths for 32-bit keys: up to 2560 keys one block sort, up to 2^20 a merge sort (the
// result in the second buffer), above that digit passes of 7 and 6 bits: 4 for 24-bit keys (the
// result in the caller's buffer), 5 for 32-bit ones (in the second buffer).
class PlanSort : public ::testing::TestWithParam<SortCase> {};

TEST_P(PlanSort, LeavesTheSortedKeysInTheCallersBuffer) {
    const DeviceKeys keys(GetParam().keys, GetParam().bits);
    ASSERT_TRUE(SortThroughPlan(keys, GetParam().bits));
    std::vector<std::uint32_t> expected = keys.host();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys.Read(), expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, PlanSort,
                         ::testing::Values(SortCase{2000, 32}, SortCase{100000, 24}, SortCase{1200000, 24},
                                           SortCase{1200000, 32}),
                         [](const auto& info) {
                             return std::to_string(info.param.keys) + "keys" + std::to_string(info.param.bits) + "bits";
                         });

TEST(GlueOverStandIn, LaunchesTheProgramsScatterWithEachArgumentAtItsOffset) {
    constexpr int kCount = 4;
    const int in[kCount] = {5, 6, 7, 8}, selection[kCount] = {1, 0, 1, 1}, addresses[kCount] = {1, 1, 2, 3};
    int* device[4] = {};
    for (int*& array : device) ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&array), sizeof in), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device[0], in, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device[1], selection, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(device[2], addresses, sizeof in, cudaMemcpyHostToDevice), cudaSuccess);

    constexpr auto offsets = launch::ArgumentOffsets<int*, int*, int*, int, int*, int>();
    const int offset = -1, count = kCount;
    ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(256)), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&device[0], sizeof(int*), offsets[0]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&device[1], sizeof(int*), offsets[1]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&device[2], sizeof(int*), offsets[2]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&offset, sizeof offset, offsets[3]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&device[3], sizeof(int*), offsets[4]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&count, sizeof count, offsets[5]), cudaSuccess);
    ASSERT_EQ(cudaLaunch(ScatterKernel()), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);

    int out[3] = {};
    ASSERT_EQ(cudaMemcpy(out, device[3], sizeof out, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{5, 7, 8}));
    for (int* array : device) EXPECT_EQ(cudaFree(array), cudaSuccess);
}

TEST(GlueOverStandIn, ShimErrorOutlivesThePlanLayerAndReachesTheProgram) {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaLaunch(nullptr), hipErrorMissingConfiguration);  // nothing configured
    const DeviceKeys keys(5000, 32);
    EXPECT_TRUE(SortThroughPlan(keys, 32)) << "rocPRIM took the shim's error for its own";
    EXPECT_EQ(cudaGetLastError(), hipErrorMissingConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(GlueOverStandIn, ArgumentPastTheKernelArgumentLimitIsRefused) {
    constexpr size_t kArgumentLimit = 4096;
    const int value = 1;
    ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1)), cudaSuccess);
    EXPECT_EQ(cudaSetupArgument(&value, sizeof value, kArgumentLimit - sizeof value + 1), hipErrorInvalidValue);
    EXPECT_EQ(cudaLaunch(ScatterKernel()), hipErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), hipErrorInvalidValue);
}

}  // namespace
