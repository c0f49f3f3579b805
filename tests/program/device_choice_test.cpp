// The choice of the GPU: the default choice by estimated throughput, and the "device" option.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cutil_inline_runtime.h"
#include "emulated/testing_devices.h"
#include "fault_injection.h"
#include "test_support.h"

namespace {

// A device with the given identity; clock in kHz.
cudaDeviceProp Device(const char* name, int major, int minor, int multiprocessors, int clockKHz) {
    cudaDeviceProp prop{};
    // The struct starts zeroed and the copy stops one byte short of the array, so an overlong name
    // is cut but still ends in a zero byte.
    std::strncpy(prop.name, name, sizeof prop.name - 1);
    prop.major = major;
    prop.minor = minor;
    prop.multiProcessorCount = multiprocessors;
    prop.clockRate = clockKHz;
    return prop;
}

const cudaDeviceProp kEmulator = Device("emulator", kEmulationCapability, kEmulationCapability, 64, 2'000'000);

class DeviceChoice : public test::FaultFreeTest {
protected:
    void TearDown() override {
        FaultFreeTest::TearDown();
        // SetDevices replaces a list shared by the whole process, so without this step one test's
        // devices would still be in place for the next test.
        emu::testing::RestoreDefaultDevices();
    }
};

TEST_F(DeviceChoice, DefaultChoiceAgainstDeviceSets) {
    struct Case {
        const char* name;
        std::vector<cudaDeviceProp> devices;
        int expected;
    };
    // A score is multiprocessors x cores per multiprocessor x clock, and a tie keeps the lower
    // index. In the "major 0" case device 0 scores 9 x 1 x 1000 = 9000, so it wins only while
    // major 1 counts at most nine cores. In the "major 9999" case device 0 scores 1 x 32 x 1000 =
    // 32000 against three multiprocessors of major 1.
    const Case cases[] = {
        {"no devices", {}, 0},
        {"equal scores keep the lower index", {Device("a", 1, 3, 4, 1000), Device("b", 1, 3, 4, 1000)}, 0},
        {"majors 1 and 2 compete on score alone", {Device("fermi", 2, 0, 2, 1000), Device("tesla", 1, 3, 30, 1000)}, 1},
        {"a major above 2 beats a faster lower major", {Device("old", 2, 0, 100, 9000), Device("new", 3, 0, 1, 1000)}, 1},
        {"only the best major competes", {Device("k", 3, 5, 8, 1000), Device("m", 5, 0, 2, 1000), Device("m2", 5, 2, 3, 1000)}, 2},
        {"the emulator competes when no major exceeds 2", {Device("tesla", 1, 0, 1, 1000), kEmulator}, 1},
        {"the emulator never competes with a major above 2", {kEmulator, Device("turing", 7, 5, 1, 1000)}, 1},
        {"major 9999 with another minor counts 32 cores", {Device("x", kEmulationCapability, 0, 1, 1000), Device("y", 1, 0, 3, 1000)}, 0},
        {"major 0 scores one core per multiprocessor", {Device("zero", 0, 0, 9, 1000), Device("one", 1, 0, 1, 1000)}, 0},
        {"no positive score stays at device 0", {Device("a", 1, 0, 0, 1000), Device("b", 2, 0, 4, 0)}, 0},
        {"scores beyond 32 bits", {Device("big", 8, 9, 128, 2'520'000), Device("bigger", 8, 9, 129, 2'520'000)}, 1},
    };
    for (const Case& c : cases) {
        emu::testing::SetDevices(c.devices);
        EXPECT_EQ(SelectFastestDevice(), c.expected) << c.name;
    }
}

TEST_F(DeviceChoice, FailingQueriesYieldDeviceZero) {
    emu::testing::SetDevices({Device("slow", 1, 0, 1, 1000), Device("fast", 1, 0, 8, 1000)});
    fault::Inject(fault::Site::GetDeviceCount, 1, cudaErrorInitializationError);
    EXPECT_EQ(SelectFastestDevice(), 0);
    // A device whose properties cannot be read counts with score 0.
    fault::Inject(fault::Site::GetDeviceProperties, 4, cudaErrorInvalidDevice);
    // The fault must hit a query for "fast". Were that device read normally, its eight
    // multiprocessors would beat the single one of "slow" and the result would be 1.
    EXPECT_EQ(SelectFastestDevice(), 0);
}

// Runs InitDeviceFromArgs with `args` after the program name.
void InitDevice(const std::vector<const char*>& args) {
    std::vector<const char*> argv = {"unique"};
    argv.insert(argv.end(), args.begin(), args.end());
    // No null pointer follows the last argument, unlike the argv of main, so the callee has to
    // stop at the count it is given.
    InitDeviceFromArgs(static_cast<int>(argv.size()), argv.data());
}

// Runs InitDeviceFromArgs with `args` after the program name; returns what it wrote to stderr.
std::string InitDeviceCapturingStderr(const std::vector<const char*>& args) {
    testing::internal::CaptureStderr();
    InitDevice(args);
    return testing::internal::GetCapturedStderr();
}

TEST_F(DeviceChoice, DeviceOptionIsClampedAndReported) {
    struct Case {
        std::vector<const char*> args;
        int device;
        std::string err;
    };
    // With three devices the valid indices are 0 to 2: 9 is clamped to 2 and -4 to 0, while a
    // missing or non-numeric value counts as 0. The last case shows that --quiet silences the
    // report but does not change which device is chosen.
    const Case cases[] = {
        {{"--device=1"}, 1, "Using CUDA device [1]: b\n"},
        {{"--device=9"}, 2, "Using CUDA device [2]: c\n"},
        {{"--device=-4"}, 0, "Using CUDA device [0]: a\n"},
        {{"--device"}, 0, "Using CUDA device [0]: a\n"},
        {{"--device=x1"}, 0, "Using CUDA device [0]: a\n"},
        {{"--device=2", "--quiet"}, 2, ""},
    };
    for (const Case& c : cases) {
        emu::testing::SetDevices({Device("a", 1, 0, 1, 1), Device("b", 2, 0, 1, 1), Device("c", 3, 0, 1, 1)});
        EXPECT_EQ(InitDeviceCapturingStderr(c.args), c.err);
        // The report could name one device while another is current, and under --quiet there is no
        // report to compare, so the runtime's own state is checked as well.
        EXPECT_EQ(emu::testing::CurrentDeviceIndex(), c.device);
    }
}

TEST_F(DeviceChoice, DeviceOptionFailuresDeathTest) {
    const std::string header = "^src/cutil_inline_runtime\\.h\\(";
    const auto runtimeReport = [&](const char* check, const char* call, cudaError_t error) {
        // The line number is looked up from the call's text, so edits elsewhere in the header do
        // not break the pattern, but rewording the call means changing the text passed here.
        return header + std::to_string(test::SourceLine("src/cutil_inline_runtime.h", call)) + "\\) : " + check +
               "\\(\\) Runtime API error : " + test::EscapeRegex(cudaGetErrorString(error)) + "\\.\n$";
    };
    struct Case {
        const char* name;
        std::vector<cudaDeviceProp> devices;
        // Site::Count stands for "no fault": the loop below skips the injection for it, and the
        // device set alone causes the failure.
        fault::Site site;
        std::string report;
    };
    const Case cases[] = {
        {"no devices", {}, fault::Site::Count, "^CUTIL CUDA error: no devices supporting CUDA\\.\n$"},
        {"major 0", {Device("zero", 0, 0, 1, 1)}, fault::Site::Count, "^cutil error: GPU device does not support CUDA\\.\n$"},
        {"count fails", {kEmulator}, fault::Site::GetDeviceCount,
         runtimeReport("cudaSafeCallNoSync", "cudaGetDeviceCount(&deviceCount));", cudaErrorNoDevice)},
        {"properties fail", {kEmulator}, fault::Site::GetDeviceProperties,
         runtimeReport("cudaSafeCallNoSync", "cudaGetDeviceProperties(&prop, device));", cudaErrorNoDevice)},
        {"set device fails", {kEmulator}, fault::Site::SetDevice,
         runtimeReport("cudaSafeCall", "cudaSetDevice(device));", cudaErrorNoDevice)},
    };
    for (const Case& c : cases) {
        // The statement runs in a child process, so its device set and armed fault do not reach
        // the parent or the next case. The patterns are anchored at both ends, so the report must
        // be the whole of stderr, and --quiet keeps the device line out of it.
        EXPECT_EXIT(
            {
                test::DetachStdin();
                emu::testing::SetDevices(c.devices);
                if (c.site != fault::Site::Count) fault::Inject(c.site, 1, cudaErrorNoDevice);
                InitDevice({"--device=0", "--quiet"});
            },
            testing::ExitedWithCode(255), c.report)
            << c.name;
    }
}

}  // namespace
