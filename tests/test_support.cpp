/*
 * Helpers let tests find lines in the source tree, read files, and turn variable or literal text
 * into something stable to match, while a static initializer sets the death test style before main
 * runs.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace test {
namespace {

// Death tests re-run the test program for each dying child instead of forking a process whose
// OpenMP workers would not survive the fork.
const bool g_threadsafeDeathTests = [] {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return true;
}();

}  // namespace

void DetachStdin() {
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
}

std::vector<int> SourceLinesContaining(const std::string& relativePath, const std::string& text) {
    std::ifstream file(std::string(UNIQUE_SOURCE_DIR) + "/" + relativePath);
    std::vector<int> lines;
    std::string line;
    // Counting starts at 1, and a file that fails to open yields an empty vector.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.find(text) != std::string::npos) lines.push_back(number);
    }
    return lines;
}

int SourceLine(const std::string& relativePath, const std::string& text) {
    const std::vector<int> lines = SourceLinesContaining(relativePath, text);
    // EXPECT_EQ does not stop the function, so no match still returns 0 and several return the
    // first.
    EXPECT_EQ(lines.size(), 1u) << "lines of " << relativePath << " containing " << text;
    return lines.empty() ? 0 : lines.front();
}

std::string MaskTimes(const std::string& text) {
    // Exactly three decimals are required: "= 12.345 ms" is masked, "= 1.5 ms" stays.
    static const std::regex time(R"(= [0-9]+\.[0-9]{3} ms)");
    return std::regex_replace(text, time, "= <t> ms");
}

std::string EscapeRegex(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // $& inserts the matched character after a literal backslash, so "a.b" becomes "a\.b".
    return std::regex_replace(text, special, R"(\$&)");
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace test
