// The utility layer: command-line flags and integer options, and the benchmark timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cutil.h"

namespace {

TEST(CommandLine, FlagsAndIntegerOptions) {
    // Presence and value are judged apart: "--device=abc" counts as a present flag, yet yields no
    // integer, so its row pairs true with -5.
    struct Case {
        std::vector<const char*> args;  // after the program name
        bool devicePresent;
        bool quietPresent;
        int device;  // starts at -5: stays there when the option has no usable value
    };
    // One or two leading dashes are accepted, three or none are not, and a name must match whole,
    // so "--devices=1" is no "device". 2147483647 is the largest 32-bit int; one more is refused
    // rather than wrapped or clamped. Of two "device" options the first wins, giving 4.
    const Case cases[] = {
        {{}, false, false, -5},
        {{"--device=1"}, true, false, 1},
        {{"-device=2", "-quiet"}, true, true, 2},
        {{"--quiet", "--device=-3"}, true, true, -3},
        {{"--device"}, true, false, -5},
        {{"--device="}, true, false, -5},
        {{"--device=abc"}, true, false, -5},
        {{"--device=1x"}, true, false, -5},
        {{"--device=2147483647"}, true, false, 2147483647},
        {{"--device=2147483648"}, true, false, -5},
        {{"--device=-2147483649"}, true, false, -5},
        {{"--devices=1", "device=1", "---device=1", "-"}, false, false, -5},
        {{"--unknown", "--device=4", "--device=5"}, true, false, 4},
        {{"--quietly", "quiet"}, false, false, -5},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"unique"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const int argc = static_cast<int>(argv.size());
        const std::string where = testing::PrintToString(c.args);
        EXPECT_EQ(cutCheckCmdLineFlag(argc, argv.data(), "device") != 0, c.devicePresent) << where;
        EXPECT_EQ(cutCheckCmdLineFlag(argc, argv.data(), "quiet") != 0, c.quietPresent) << where;
        // Set afresh for each row, so a value parsed in one row cannot pass for the result of the
        // next.
        int device = -5;
        cutGetCmdLineArgumenti(argc, argv.data(), "device", &device);
        EXPECT_EQ(device, c.device) << where;
    }
}

// With argc 1 the array holds the program name alone, so a match would mean the search began at
// index 0.
TEST(CommandLine, ProgramNameIsNeverAFlag) {
    const char* argv[] = {"--noprompt"};
    EXPECT_EQ(cutCheckCmdLineFlag(1, argv, "noprompt"), 0);
}

TEST(Timer, AccumulatesOnlyBetweenStartAndStop) {
    unsigned int timer = 0;
    ASSERT_EQ(cutCreateTimer(&timer), CUTTrue);
    EXPECT_NE(timer, 0u);
    EXPECT_EQ(cutResetTimer(timer), CUTTrue);
    EXPECT_EQ(cutGetTimerValue(timer), 0.0f);
    EXPECT_EQ(cutStartTimer(timer), CUTTrue);
    EXPECT_EQ(cutStopTimer(timer), CUTTrue);
    const float once = cutGetTimerValue(timer);
    // Zero is allowed, since start and stop may fall closer together than the clock can tell.
    EXPECT_GE(once, 0.0f);
    EXPECT_EQ(cutGetTimerValue(timer), once) << "a stopped timer must not advance";
    EXPECT_EQ(cutStopTimer(timer), CUTFalse) << "stop without start";
    EXPECT_EQ(cutDeleteTimer(timer), CUTTrue);
    // Once deleted, the handle is refused by a second delete and by a start alike.
    EXPECT_EQ(cutDeleteTimer(timer), CUTFalse);
    EXPECT_EQ(cutStartTimer(timer), CUTFalse);
}

}  // namespace
