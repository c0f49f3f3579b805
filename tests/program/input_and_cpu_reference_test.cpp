// The benchmark's input generator, CPU reference and verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <string>
#include <vector>

#include "test_support.h"
#include "unique.h"

namespace {

TEST(Generator, FirstDrawsAndElementsAfterTheSeed) {
    SeedRandom(927);
    const std::vector<int> draws = {3065, 10020, 717, 26888, 2209, 14627, 10023, 5677, 14038, 217};
    for (const int expected : draws) EXPECT_EQ(NextRandom(), expected);

    // The loop above used up ten draws, so the generator must be seeded again to start from the
    // same point.
    SeedRandom(927);
    std::vector<int> elements(5);
    GenerateInput(elements.data(), 5);
    // Each element takes two draws, the first as the high part: 3065 x 32768 + 10020 = 100443940,
    // whose remainder by 100000 is 43940, and adding ELEM_MIN gives 43941. The five elements
    // therefore use exactly the ten draws listed above.
    EXPECT_EQ(elements, (std::vector<int>{43941, 21545, 99140, 39342, 97402}));
}

TEST(Generator, InputOfEachProgramEndsAndCountsAsItsTranscriptSays) {
    struct Case {
        int numElems;
        int lastElement;
        int distinct;
    };
    // A million draws over 100000 values are expected to miss about 100000 x e^-10, or four to
    // five of them; this seed misses seven. From two million on, the full range appears.
    const Case cases[] = {{1'000'000, 3477, 99993}, {2'000'000, 95419, 100000},
                          {5'000'000, 5555, 100000}, {10'000'000, 54222, 100000}};
    SeedRandom(927);
    std::vector<int> input(10'000'000);
    // One long run serves all the cases, because elements are drawn in order and a shorter input
    // is a prefix of a longer one with the same seed.
    GenerateInput(input.data(), static_cast<int>(input.size()));
    for (const Case& c : cases) {
        std::vector<int> prefix(input.begin(), input.begin() + c.numElems);
        // The last element must be read before the sort below, which moves the largest value
        // there.
        EXPECT_EQ(prefix.back(), c.lastElement) << c.numElems;
        EXPECT_EQ(*std::min_element(prefix.begin(), prefix.end()), ELEM_MIN);
        EXPECT_EQ(*std::max_element(prefix.begin(), prefix.end()), ELEM_MAX);
        std::sort(prefix.begin(), prefix.end());
        EXPECT_EQ(std::unique(prefix.begin(), prefix.end()) - prefix.begin(), c.distinct) << c.numElems;
    }
}

TEST(Generator, CountOfZeroWritesAndDrawsNothing) {
    SeedRandom(927);
    int untouched = -7;
    GenerateInput(&untouched, 0);
    EXPECT_EQ(untouched, -7);
    // 3065 is the first draw after seed 927, so getting it here proves that the call consumed
    // none.
    EXPECT_EQ(NextRandom(), 3065);
}

TEST(QuickSort, ThreeElementsAndTrivialRanges) {
    std::vector<int> three = {3, 1, 2};
    QuickSort(three.data(), 0, 2);
    EXPECT_EQ(three, (std::vector<int>{1, 2, 3}));

    // Both bounds are inclusive, so 1, 1 is a single element and 1, 0 is empty. The pair is in
    // descending order, so sorting more than was asked would show.
    std::vector<int> two = {9, 8};
    QuickSort(two.data(), 1, 1);  // one element
    QuickSort(two.data(), 1, 0);  // empty
    EXPECT_EQ(two, (std::vector<int>{9, 8}));
}

// Inputs named by how they are built; each must come out as std::sort makes it.
std::vector<int> MakeInput(const std::string& kind, int n) {
    // A kind that matches none of the names below yields all zeros without an error, so a new
    // SortCase needs its spelling to match exactly.
    std::vector<int> v(n);
    if (kind == "equal") std::fill(v.begin(), v.end(), 42);
    if (kind == "ascending") std::iota(v.begin(), v.end(), -n / 2);
    if (kind == "descending") std::iota(v.rbegin(), v.rend(), 0);
    if (kind == "organ pipe") {
        // For n = 6 this gives 0 1 2 2 1 0: rising, then falling, with each value present twice.
        for (int i = 0; i < n; ++i) v[i] = std::min(i, n - 1 - i);
    }
    if (kind == "negatives and runs") {
        // The values cycle through all of -100 to 100 every 201 positions. The product fits an int
        // up to i = 271181, which bounds the n this kind can take.
        for (int i = 0; i < n; ++i) v[i] = (i * 7919) % 201 - 100;
    }
    if (kind == "extremes") {
        // The two extremes lie further apart than an int can express, so comparing elements by
        // subtraction would overflow.
        for (int i = 0; i < n; ++i) v[i] = i % 3 == 0 ? INT_MIN : i % 3 == 1 ? INT_MAX : 0;
    }
    return v;
}

struct SortCase {
    const char* kind;
    int n;
};

void PrintTo(const SortCase& c, std::ostream* os) {
    *os << c.kind << " x" << c.n;
}

class QuickSortInputs : public testing::TestWithParam<SortCase> {};

TEST_P(QuickSortInputs, SortsLikeStdSort) {
    std::vector<int> v = MakeInput(GetParam().kind, GetParam().n);
    std::vector<int> expected = v;
    std::sort(expected.begin(), expected.end());
    QuickSort(v.data(), 0, static_cast<int>(v.size()) - 1);
    EXPECT_EQ(v, expected);
}

// The adversarial shapes at full size would exhaust the stack, or take quadratic time, without
// the guard on long partition chains.
INSTANTIATE_TEST_SUITE_P(Shapes, QuickSortInputs,
                         testing::Values(SortCase{"equal", 2048}, SortCase{"negatives and runs", 10'000},
                                         SortCase{"extremes", 1001}, SortCase{"ascending", 100'000},
                                         SortCase{"descending", 10'000'000}, SortCase{"organ pipe", 10'000'000}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.kind) + "_" + std::to_string(info.param.n);
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "organ pipe" has to become "organ_pipe".
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(UniqueCPU, KeepsTheFirstOfEveryRunAndLeavesTheInput) {
    struct Case {
        std::vector<int> input;
        std::vector<int> unique;
    };
    const Case cases[] = {
        {{5, 5, 3, 3}, {3, 5}},
        {{7}, {7}},
        {{0, -1, 0, -1}, {-1, 0}},
        {{5, 3, 5, 1, 3, 3, 9, 1}, {1, 3, 5, 9}},
    };
    for (const Case& c : cases) {
        const std::vector<int> input = c.input;
        const int n = static_cast<int>(input.size());
        std::vector<int> sorted(n, -99);
        // The extra slot keeps out[count] readable when nothing is dropped: for {7} the count is 1
        // and out[1] is the position checked.
        std::vector<int> out(n + 1, -99);
        const int count = UniqueCPU(n, input.data(), sorted.data(), out.data());
        ASSERT_EQ(count, static_cast<int>(c.unique.size()));
        EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + count), c.unique);
        EXPECT_EQ(out[count], -99) << "a position past the count was written";
        EXPECT_EQ(input, c.input);
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    }
}

TEST(VerifyResult, ComparesCountsThenElementsUpToTheCount) {
    struct Case {
        const char* name;
        std::vector<int> cpu;
        int cpuCount;
        std::vector<int> gpu;
        int gpuCount;
        const char* verdict;
    };
    // Unequal counts fail even if the shared elements agree, and elements past the count are
    // ignored. With equal counts of zero or below no element is compared, so 5 against 6 still
    // passes.
    const Case cases[] = {
        {"equal lists", {1, 2, 3}, 3, {1, 2, 3}, 3, "PASS"},
        {"shorter list is a prefix", {1, 2, 3}, 3, {1, 2, 3}, 2, "FAIL"},
        {"differs in the last element", {1, 2, 3}, 3, {1, 2, 4}, 3, "FAIL"},
        {"differs in the first element", {1, 2, 3}, 3, {0, 2, 3}, 3, "FAIL"},
        {"differs only past the count", {1, 2, 3}, 2, {1, 2, 9}, 2, "PASS"},
        {"both empty", {5}, 0, {6}, 0, "PASS"},
        {"equal negative counts", {5}, -1, {6}, -1, "PASS"},
    };
    for (const Case& c : cases) {
        // The verdicts are C strings, so their text is compared; equal literals need not share an
        // address.
        EXPECT_STREQ(VerifyResult(c.cpu.data(), c.cpuCount, c.gpu.data(), c.gpuCount), c.verdict) << c.name;
    }
}

}  // namespace
