// The glue and the plan layer over the stand-in runtime: the program's view of the last error
// beside CUB's, and the sort's copy-back when CUB leaves the keys in its second buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cudpp.h"
#include "cuda/runtime.h"

namespace {

// n keys of `bits` bits at most, in device memory; released at the end of the test.
class DeviceKeys {
public:
    DeviceKeys(size_t n, int bits) : host_(n) {
        std::uint32_t state = 12345;
        for (auto& key : host_) key = (state = state * 1664525u + 1013904223u) >> (32 - bits);
        EXPECT_EQ(cudaMalloc(&device_, n * sizeof(std::uint32_t)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(device_, host_.data(), n * sizeof(std::uint32_t), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceKeys() { cudaFree(device_); }
    void* device() const { return device_; }
    const std::vector<std::uint32_t>& host() const { return host_; }
    std::vector<std::uint32_t> Read() const {
        std::vector<std::uint32_t> keys(host_.size());
        const size_t bytes = keys.size() * sizeof(std::uint32_t);
        EXPECT_EQ(cudaMemcpy(keys.data(), device_, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
        return keys;
    }

private:
    std::vector<std::uint32_t> host_;
    void* device_ = nullptr;
};

constexpr CUDPPConfiguration kSort{CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY};

// Sorts `keys` in place through a plan; true when every plan call succeeded.
bool SortThroughPlan(const DeviceKeys& keys, int keyBits) {
    CUDPPHandle plan = 0;
    if (cudppPlan(&plan, kSort, keys.host().size(), 1, 0) != CUDPP_SUCCESS) return false;
    const bool sorted = cudppSort(plan, keys.device(), nullptr, keyBits, keys.host().size()) == CUDPP_SUCCESS;
    return cudppDestroyPlan(plan) == CUDPP_SUCCESS && sorted;
}

// The key bits of a sort: 24 take an odd number of digit passes, 32 an even one.
class PlanSort : public ::testing::TestWithParam<int> {};

TEST_P(PlanSort, LeavesTheSortedKeysInTheCallersBuffer) {
    const DeviceKeys keys(100000, GetParam());
    ASSERT_TRUE(SortThroughPlan(keys, GetParam()));
    std::vector<std::uint32_t> expected = keys.host();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys.Read(), expected);
}

INSTANTIATE_TEST_SUITE_P(KeyBits, PlanSort, ::testing::Values(24, 32),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(GlueOverStandIn, ShimErrorOutlivesThePlanLayerAndReachesTheProgram) {
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaLaunch(nullptr), cudaErrorMissingConfiguration);  // nothing configured
    const DeviceKeys keys(5000, 32);
    EXPECT_TRUE(SortThroughPlan(keys, 32)) << "CUB took the shim's error for its own";
    EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
