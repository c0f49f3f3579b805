// The glue and the plan layer over the stand-in runtime: the program's view of the last error
// beside CUB's, and the sort's copy-back when CUB leaves the keys in its second buffer; and the
// stand-in's device lists, the machines it may pretend to be.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cudpp.h"
#include "cuda/runtime.h"
#include "plan_keys.h"
#include "escape_regex.h"

namespace {

using test::DeviceKeys;
using test::SortThroughPlan;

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

// A device list and the devices the stand-in makes of it; none when it refuses the list. The first
// device of a list it accepts is one the build serves, so that an allocation reaches the runtime.
struct DeviceList {
    const char* name;
    const char* list;
    std::optional<int> devices;
};

void PrintTo(const DeviceList& c, std::ostream* os) {
    *os << "'" << c.list << "'";
}

// The stand-in reads its list at start-up, so each case runs in a fresh process: a death test
// that re-runs this program with the list in its environment.
class DeviceLists : public testing::TestWithParam<DeviceList> {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setenv("UNIQUE_STANDIN_DEVICES", GetParam().list, 1);
    }
    void TearDown() override { unsetenv("UNIQUE_STANDIN_DEVICES"); }
};

// Whether the runtime in this process shows `devices` devices, as a machine with that many does:
// with none, the device count and the first allocation fail as they do without a device.
bool ShowsDevices(int devices) {
    int count = -1;
    void* p = nullptr;
    if (devices == 0) {
        return cudaGetDeviceCount(&count) == cudaErrorNoDevice && count == 0 &&
               cudaMalloc(&p, 4) == cudaErrorNoDevice && cudaGetLastError() == cudaErrorNoDevice &&
               std::strcmp(cudaGetErrorString(cudaErrorNoDevice), "no CUDA-capable device is detected") == 0;
    }
    return cudaGetDeviceCount(&count) == cudaSuccess && count == devices && cudaMalloc(&p, 4) == cudaSuccess &&
           cudaFree(p) == cudaSuccess;
}

TEST_P(DeviceLists, ServeTheirDevicesOrEndWithOneLineAndStatus2) {
    const DeviceList& c = GetParam();
    if (c.devices) {
        EXPECT_EXIT(std::exit(ShowsDevices(*c.devices) ? 0 : 1), testing::ExitedWithCode(0), "");
    } else {
        const std::string line = "^stand-in runtime: UNIQUE_STANDIN_DEVICES '" + test::EscapeRegex(c.list) +
                                 "' is not a comma-separated list of <major>\\.<minor>x<multiprocessors> [^\n]*\n$";
        EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(2), line);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLists,
    testing::Values(DeviceList{"Two", "7.5x40,7.0x80", 2}, DeviceList{"Bounds", "99.9x1024,1.0x1", 2},
                    DeviceList{"Empty", "", 0}, DeviceList{"NoMultiprocessors", "7.5x0", std::nullopt},
                    DeviceList{"NegativeMultiprocessors", "7.5x-1", std::nullopt},
                    DeviceList{"BeyondInt", "7.5x99999999999", std::nullopt},
                    DeviceList{"TooManyMultiprocessors", "7.5x1025", std::nullopt},
                    DeviceList{"MajorZero", "0.0x40", std::nullopt}, DeviceList{"TwoDigitMinor", "7.10x40", std::nullopt},
                    DeviceList{"TrailingComma", "7.5x40,", std::nullopt},
                    DeviceList{"LeadingComma", ",7.5x40", std::nullopt},
                    DeviceList{"NoCount", "7.5", std::nullopt}, DeviceList{"TrailingSpace", "7.5x40 ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
