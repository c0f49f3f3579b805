// The pass kernels on the emulation device, launched through the runtime's own sequence: each
// case is built so that one kind of fault in a kernel or in grid execution changes its result.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "device_ints.h"
#include "launch.h"
#include "unique.h"

namespace {

using Ints = std::vector<int>;
using MarkKernel = void (*)(int*, int*, int);

// Written nowhere by a correct kernel: any position that ends up different was written.
constexpr int kSentinel = -777;

// Blocks of BLOCK_SIZE threads that cover `length` positions (at least one block).
unsigned BlocksFor(std::size_t length) {
    return static_cast<unsigned>(std::max<std::size_t>(1, (length + BLOCK_SIZE - 1) / BLOCK_SIZE));
}

// The selection that both mark kernels must produce: 1 where a run of equal values starts,
// below numElems; every other position keeps its sentinel.
Ints ExpectedMarks(const Ints& in, int numElems) {
    Ints out(in.size(), kSentinel);
    for (int i = 0; i < numElems; ++i) out[i] = (i == 0 || in[i - 1] != in[i]) ? 1 : 0;
    return out;
}

// Runs `kernel` over one thread per position of `in` (whole blocks) with the given count.
Ints RunMark(MarkKernel kernel, const Ints& in, int numElems) {
    test::DeviceInts d_in(in);
    test::DeviceInts d_out(Ints(in.size(), kSentinel));
    EXPECT_EQ(launch::LaunchKernel(kernel, dim3(BlocksFor(in.size())), dim3(BLOCK_SIZE), d_in.get(),
                                   d_out.get(), numElems),
              cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return d_out.Read();
}

// `length` ascending values, each repeated `repeat` times except that the first run is `shift`
// shorter.
Ints Runs(int length, int repeat, int shift = 0) {
    Ints values(length);
    for (int i = 0; i < length; ++i) values[i] = (i + shift) / repeat;
    return values;
}

// Whole blocks of positions, so threads past the count exist and must stay silent.
Ints PaddedToBlocks(Ints values) {
    values.resize(BlocksFor(values.size()) * BLOCK_SIZE, kSentinel);
    return values;
}

struct MarkCase {
    std::string name;
    Ints in;  // one thread per position
    int numElems;
};

// Names a case in test output instead of dumping its bytes (likewise for each case type below).
void PrintTo(const MarkCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<MarkCase> MarkCases() {
    return {
        {"OneRepeatedValue", Ints(600, -3), 600},
        {"StrictlyIncreasing", Runs(300, 1), 300},
        // Positions 255 and 256, the last of block 0 and first of block 1, hold equal values.
        {"EqualAcrossBlockBoundary", Runs(512, 2, 1), 512},
        {"NewValueAtBlockBoundary", Runs(512, 2), 512},
        {"CountNotMultipleOfBlock", Runs(512, 3), 300},
        {"CountZero", Ints(BLOCK_SIZE, 5), 0},
        {"CountNegative", Ints(BLOCK_SIZE, 5), -1},
        // Position 0 must be selected even where its value + 1 wraps around.
        {"LargestValueFirst", Ints(10, INT_MAX), 10},
        {"SmallestValueFirst", {INT_MIN, INT_MIN, 0, INT_MAX}, 4},
    };
}

struct KernelUnderTest {
    std::string name;
    MarkKernel kernel;
};

void PrintTo(const KernelUnderTest& c, std::ostream* os) {
    *os << c.name;
}

class MarkKernelTest : public ::testing::TestWithParam<std::tuple<KernelUnderTest, MarkCase>> {};

TEST_P(MarkKernelTest, SelectsTheFirstOfEachRunBelowTheCount) {
    const auto& [kernel, c] = GetParam();
    EXPECT_EQ(RunMark(kernel.kernel, c.in, c.numElems), ExpectedMarks(c.in, c.numElems));
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkKernelTest,
                         ::testing::Combine(::testing::Values(KernelUnderTest{"MarkUnique", &Kernel_MarkUnique},
                                                              KernelUnderTest{"MarkUnique2", &Kernel_MarkUnique2}),
                                            ::testing::ValuesIn(MarkCases())),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// The tiled kernel against the plain one on random sorted inputs with runs of every length,
// including sizes just around one block.
TEST(MarkUnique2, MatchesMarkUniqueOnRandomSortedInputs) {
    std::mt19937 random(20240601);
    for (const int size : {1, 255, 256, 257, 1000, 65'537}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::uniform_int_distribution<int> value(INT_MIN, INT_MIN + size / 2 + 1);
        Ints in(size);
        for (int& v : in) v = value(random);
        std::sort(in.begin(), in.end());
        in = PaddedToBlocks(in);
        EXPECT_EQ(RunMark(&Kernel_MarkUnique2, in, size), RunMark(&Kernel_MarkUnique, in, size));
    }
}

struct ScatterCase {
    std::string name;
    Ints in;
    Ints selection;
    Ints addresses;
    int addressOffset;
    int numElems;
    Ints expected;  // the output array, prefilled with the sentinel
};

void PrintTo(const ScatterCase& c, std::ostream* os) {
    *os << c.name;
}

// Every selection value but 1, around and far from it, must leave its element out.
const Ints kMixedSelection = {1, 2, -1, 1, 0, 3, INT_MIN, 1};

std::vector<ScatterCase> ScatterCases() {
    const int s = kSentinel;
    // All 300 positions selected, inclusive addresses 1..300, count 260: positions from 260 on
    // (in block 1) must not scatter.
    Ints in300(300), all300(300, 1), addresses300(300), expected300(301, s);
    for (int i = 0; i < 300; ++i) {
        in300[i] = 1000 + i;
        addresses300[i] = i + 1;
        if (i < 260) expected300[i] = in300[i];
    }
    return {
        {"OnlySelectionOfExactlyOne", {10, 11, 12, 13, 14, 15, 16, 17}, kMixedSelection, {0, 9, 9, 1, 9, 9, 9, 2}, 0,
         8, {10, 13, 17, s, s, s, s, s, s, s}},
        // Inclusive addresses with offset 0: the k-th selected lands at out[k], out[0] untouched.
        {"OffsetZeroKeepsSlotZero", {7, 8, 9, 10}, {1, 0, 1, 1}, {1, 1, 2, 3}, 0, 4, {s, 7, 9, 10, s}},
        {"OffsetMinusOne", {7, 8, 9, 10}, {1, 0, 1, 1}, {1, 1, 2, 3}, -1, 4, {7, 9, 10, s, s}},
        {"CountNotMultipleOfBlock", in300, all300, addresses300, -1, 260, expected300},
        {"CountZero", {7}, {1}, {0}, 0, 0, {s, s}},
    };
}

class ScatterTest : public ::testing::TestWithParam<ScatterCase> {};

TEST_P(ScatterTest, MovesExactlyTheSelectedElements) {
    const ScatterCase& c = GetParam();
    test::DeviceInts d_in(PaddedToBlocks(c.in));
    test::DeviceInts d_selection(PaddedToBlocks(c.selection));
    test::DeviceInts d_addresses(PaddedToBlocks(c.addresses));
    test::DeviceInts d_out(Ints(c.expected.size(), kSentinel));
    ASSERT_EQ(launch::LaunchKernel(&Kernel_Scatter, dim3(BlocksFor(c.in.size())), dim3(BLOCK_SIZE), d_in.get(),
                                   d_selection.get(), d_addresses.get(), c.addressOffset, d_out.get(),
                                   c.numElems),
              cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(d_out.Read(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScatterTest, ::testing::ValuesIn(ScatterCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
