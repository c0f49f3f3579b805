// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "escape_regex.h"
#include "fault_injection.h"

namespace test {

// The largest last-level cache that tests of stores around the caches exceed, with arrays just
// larger than it; where the cache is larger, they skip, so that their arrays stay small.
inline constexpr std::size_t kMostExceededCacheBytes = std::size_t{64} << 20;

// A fixture whose tests start and end with no fault armed.
class FaultFreeTest : public testing::Test {
protected:
    void SetUp() override { fault::ClearAll(); }
    void TearDown() override { fault::ClearAll(); }
};

// Points standard input at /dev/null, so that the exit handler of a dying child never waits on
// a terminal. Call it first in every death-test statement that reaches an exit.
void DetachStdin();

// The 1-based numbers of the lines of `relativePath` (from the project root) that contain
// `text`, in order.
std::vector<int> SourceLinesContaining(const std::string& relativePath, const std::string& text);

// The only line of `relativePath` that contains `text`; fails the test if there is not exactly one.
int SourceLine(const std::string& relativePath, const std::string& text);

// `text` with the number of every "Processing time = 12.345 ms" replaced by "<t>".
std::string MaskTimes(const std::string& text);

// The whole content of the file at `path`.
std::string ReadFile(const std::string& path);

}  // namespace test
