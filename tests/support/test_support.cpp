/*
 * Provides the entry point of the test programs and helpers that turn files and output into stable
 * expectations. Line numbers are looked up in the source text when a test runs, so expected
 * reports follow edits, and masking removes the timings that differ between runs.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Death tests re-run the test program for each dying child instead of forking a process whose
    // OpenMP workers would not survive the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

namespace test {

void DetachStdin() {
    // Aborting ends the child by a signal, so a test expecting an exit code fails.
    if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
}

std::vector<int> SourceLinesContaining(const std::string& relativePath, const std::string& text) {
    std::ifstream file(std::string(UNIQUE_SOURCE_DIR) + "/" + relativePath);
    std::vector<int> lines;
    std::string line;
    // A file that cannot be opened gives an empty list, which SourceLine turns into a test
    // failure.
    for (int number = 1; std::getline(file, line); ++number) {
        if (line.find(text) != std::string::npos) lines.push_back(number);
    }
    return lines;
}

int SourceLine(const std::string& relativePath, const std::string& text) {
    const std::vector<int> lines = SourceLinesContaining(relativePath, text);
    EXPECT_EQ(lines.size(), 1u) << "lines of " << relativePath << " containing " << text;
    // The failed expectation does not stop the test; 0 is no valid line number.
    return lines.empty() ? 0 : lines.front();
}

std::string MaskTimes(const std::string& text) {
    static const std::string kLabel = "Processing time = ";
    std::string masked;
    size_t done = 0;
    // For "Processing time = 12.345 ms" the label ends at 18 and the number at 24, giving
    // "Processing time = <t> ms"; the search resumes after the number.
    for (size_t at = text.find(kLabel); at != std::string::npos; at = text.find(kLabel, done)) {
        const size_t number = at + kLabel.size();
        size_t end = number;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
        masked += text.substr(done, number - done) + "<t>";
        done = end;
    }
    return masked + text.substr(done);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}  // namespace test
