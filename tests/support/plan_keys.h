// Keys in device memory and a sort of them through a plan, for the GPU flavours' tests over the
// stand-in runtimes. Include it after the flavour's runtime.h, whose program names
// (cudaMalloc, cudaMemcpy, cudaFree) it calls.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cudpp.h"

namespace test {

// n keys of `bits` bits at most, in device memory; released at the end of the test.
class DeviceKeys {
public:
    DeviceKeys(size_t n, int bits) : host_(n) {
        std::uint32_t state = 12345;
        for (auto& key : host_) key = (state = state * 1664525u + 1013904223u) >> (32 - bits);
        EXPECT_EQ(cudaMalloc(&device_, n * sizeof(std::uint32_t)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(device_, host_.data(), n * sizeof(std::uint32_t), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceKeys() { (void)cudaFree(device_); }
    DeviceKeys(const DeviceKeys&) = delete;
    DeviceKeys& operator=(const DeviceKeys&) = delete;
    void* device() const { return device_; }
    const std::vector<std::uint32_t>& host() const { return host_; }
    // The keys as they are in device memory now.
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

// Sorts `keys` in place on `keyBits` bits through a keys-only radix sort plan; true when every
// plan call succeeded.
inline bool SortThroughPlan(const DeviceKeys& keys, int keyBits) {
    constexpr CUDPPConfiguration kSort{CUDPP_SORT_RADIX, CUDPP_ADD, CUDPP_UINT, CUDPP_OPTION_KEYS_ONLY};
    CUDPPHandle plan = 0;
    if (cudppPlan(&plan, kSort, keys.host().size(), 1, 0) != CUDPP_SUCCESS) return false;
    const bool sorted = cudppSort(plan, keys.device(), nullptr, keyBits, keys.host().size()) == CUDPP_SUCCESS;
    return cudppDestroyPlan(plan) == CUDPP_SUCCESS && sorted;
}

}  // namespace test
