// Device arrays of ints for the kernel tests: filled from the host, read back, freed at the end
// of the scope.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "gpu_runtime.h"

namespace test {

class DeviceInts {
public:
    explicit DeviceInts(const std::vector<int>& values) : count_(values.size()) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), Bytes()), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(data_, values.data(), Bytes(), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceInts() { cudaFree(data_); }
    DeviceInts(const DeviceInts&) = delete;
    DeviceInts& operator=(const DeviceInts&) = delete;

    int* get() const { return data_; }

    std::vector<int> Read() const {
        std::vector<int> values(count_);
        EXPECT_EQ(cudaMemcpy(values.data(), data_, Bytes(), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }

private:
    std::size_t Bytes() const { return count_ * sizeof(int); }

    std::size_t count_;
    int* data_ = nullptr;
};

}  // namespace test
