// The launch shim without a GPU: the test program links with --wrap=cudaLaunchKernel and
// --wrap=cudaGetLastError, so the launches that the shim hands to the runtime land here instead,
// where their configuration and arguments can be read, and the runtime's last error is the
// test's to set. The test calls the shim through the program's names (runtime.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launch_layout.h"
#include "cuda/runtime.h"

// The runtime's own last error, as library code (CUB, the plan layer) reads it (runtime_view.cpp,
// which does not see the program's names); here cudaGetLastError is the program's, as in the
// program.
cudaError_t RuntimeLastError();

namespace {

// The arguments of the program's scatter kernel: pointers and ints interleaved, so that a packed
// layout and the natural one differ.
struct ScatterArguments {
    int* in;
    int* selection;
    int* addresses;
    int offset;
    int* out;
    int count;
};
void ScatterStandIn(int*, int*, int*, int, int*, int) {}
constexpr auto kScatterOffsets = launch::ArgumentOffsets<int*, int*, int*, int, int*, int>();

const void* StandInFunc() {
    return reinterpret_cast<const void*>(&ScatterStandIn);
}

// A kernel without parameters, for launches whose arguments do not matter.
void BareStandIn() {}
const void* BareFunc() {
    return reinterpret_cast<const void*>(&BareStandIn);
}

// Reads the argument of type T at `argument`, as the runtime would.
template <typename T>
T Read(const void* argument) {
    T value;
    std::memcpy(&value, argument, sizeof value);
    return value;
}

// A launch as the runtime received it.
struct ReceivedLaunch {
    const void* func;
    dim3 grid;
    dim3 block;
    size_t sharedMem;
    cudaStream_t stream;
    ScatterArguments arguments;  // read through the argument addresses, for the stand-in only
};

std::vector<ReceivedLaunch> g_received;

// The runtime's last error in place of the runtime, per thread as the runtime keeps it.
thread_local cudaError_t t_runtimeError = cudaSuccess;

class LaunchShim : public ::testing::Test {
protected:
    void SetUp() override {
        g_received.clear();
        cudaGetLastError();  // no error left from an earlier test
    }
};

TEST_F(LaunchShim, HandsEachArgumentAtItsNaturalOffsetToOneRuntimeLaunch) {
    int in = 0, selection = 0, addresses = 0, out = 0;
    const ScatterArguments sent{&in, &selection, &addresses, -1, &out, 1000000};
    const auto stream = reinterpret_cast<cudaStream_t>(std::uintptr_t{0x40});  // never reaches a runtime

    ASSERT_EQ(cudaConfigureCall(dim3(3907), dim3(256), 12, stream), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.in, sizeof sent.in, kScatterOffsets[0]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.selection, sizeof sent.selection, kScatterOffsets[1]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.addresses, sizeof sent.addresses, kScatterOffsets[2]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.offset, sizeof sent.offset, kScatterOffsets[3]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.out, sizeof sent.out, kScatterOffsets[4]), cudaSuccess);
    ASSERT_EQ(cudaSetupArgument(&sent.count, sizeof sent.count, kScatterOffsets[5]), cudaSuccess);
    ASSERT_EQ(cudaLaunch(StandInFunc()), cudaSuccess);

    ASSERT_EQ(g_received.size(), 1u);
    const ReceivedLaunch& got = g_received[0];
    EXPECT_EQ(got.func, StandInFunc());
    EXPECT_EQ(got.grid.x, 3907u);
    EXPECT_EQ(got.grid.y, 1u);
    EXPECT_EQ(got.block.x, 256u);
    EXPECT_EQ(got.sharedMem, 12u);
    EXPECT_EQ(got.stream, stream);
    EXPECT_EQ(got.arguments.in, sent.in);
    EXPECT_EQ(got.arguments.selection, sent.selection);
    EXPECT_EQ(got.arguments.addresses, sent.addresses);
    EXPECT_EQ(got.arguments.offset, sent.offset);
    EXPECT_EQ(got.arguments.out, sent.out);
    EXPECT_EQ(got.arguments.count, sent.count);
}

struct RefusalCase {
    const char* name;
    cudaError_t (*calls)();  // the shim calls up to the refused one; returns its result
    cudaError_t expected;
    size_t launches;  // launches that reach the runtime on the way
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

const RefusalCase kRefusals[] = {
    {"SetupWithoutConfiguration",
     [] {
         const int value = 1;
         return cudaSetupArgument(&value, sizeof value, 0);
     },
     cudaErrorMissingConfiguration, 0},
    {"LaunchWithoutConfiguration", [] { return cudaLaunch(BareFunc()); }, cudaErrorMissingConfiguration, 0},
    {"SecondLaunchOfOneConfiguration",
     [] {
         cudaConfigureCall(dim3(1), dim3(1));
         cudaLaunch(BareFunc());
         return cudaLaunch(BareFunc());
     },
     cudaErrorMissingConfiguration, 1},
    {"ArgumentOverlappingThePreviousOne",
     [] {
         int* const pointer = nullptr;
         const int value = 1;
         cudaConfigureCall(dim3(1), dim3(1));
         cudaSetupArgument(&pointer, sizeof pointer, 0);
         return cudaSetupArgument(&value, sizeof value, sizeof pointer - 1);
     },
     cudaErrorInvalidValue, 0},
    {"ArgumentPastTheKernelParameterLimit",
     [] {
         constexpr size_t kParameterLimit = 32764;
         const int value = 1;
         cudaConfigureCall(dim3(1), dim3(1));
         return cudaSetupArgument(&value, sizeof value, kParameterLimit - sizeof value + 1);
     },
     cudaErrorInvalidValue, 0},
    {"LaunchAfterARefusedArgument",
     [] {
         const int value = 1;
         cudaConfigureCall(dim3(1), dim3(1));
         cudaSetupArgument(&value, 0, 0);
         cudaGetLastError();  // the refusal itself was seen
         return cudaLaunch(BareFunc());
     },
     cudaErrorInvalidValue, 0},
};

class LaunchShimRefusal : public LaunchShim, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LaunchShimRefusal, ReturnsTheErrorAndReportsItOnceThroughTheLastError) {
    const RefusalCase& refusal = GetParam();
    EXPECT_EQ(refusal.calls(), refusal.expected);
    EXPECT_EQ(cudaGetLastError(), refusal.expected);
    EXPECT_NE(cudaGetLastError(), refusal.expected) << "reported once";
    EXPECT_EQ(g_received.size(), refusal.launches);
}

INSTANTIATE_TEST_SUITE_P(Cases, LaunchShimRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Fails the shim on the calling thread: a launch without a configuration.
cudaError_t FailTheShim() {
    return cudaLaunch(BareFunc());
}

TEST_F(LaunchShim, ErrorReachesTheProgramsLastErrorButNotTheRuntimes) {
    ASSERT_EQ(FailTheShim(), cudaErrorMissingConfiguration);
    EXPECT_EQ(RuntimeLastError(), cudaSuccess) << "library code reading the runtime's error takes the shim's";
    EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration);
}

TEST_F(LaunchShim, OneLastErrorClearsTheShimsAndTheRuntimesError) {
    t_runtimeError = cudaErrorInvalidDevice;  // an error of the runtime's own
    ASSERT_EQ(FailTheShim(), cudaErrorMissingConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration) << "the shim's error first";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(RuntimeLastError(), cudaSuccess);
}

TEST_F(LaunchShim, PendingLaunchAndErrorBelongToTheirThread) {
    ASSERT_EQ(cudaConfigureCall(dim3(1), dim3(1)), cudaSuccess);
    cudaError_t otherLaunch = cudaSuccess;
    cudaError_t otherLastError = cudaSuccess;
    std::thread other([&] {
        otherLaunch = cudaLaunch(BareFunc());  // nothing configured on this thread
        otherLastError = cudaGetLastError();
        ASSERT_EQ(FailTheShim(), cudaErrorMissingConfiguration);  // left pending on its thread
    });
    other.join();
    EXPECT_EQ(otherLaunch, cudaErrorMissingConfiguration);
    EXPECT_EQ(otherLastError, cudaErrorMissingConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "another thread's shim error";
    EXPECT_EQ(cudaLaunch(BareFunc()), cudaSuccess) << "this thread's configuration survives";
    EXPECT_EQ(g_received.size(), 1u);
}

}  // namespace

// Receives the shim's launches in place of the runtime.
extern "C" cudaError_t __wrap_cudaLaunchKernel(const void* func, dim3 gridDim, dim3 blockDim, void** args,
                                               size_t sharedMem, cudaStream_t stream) {
    ReceivedLaunch launch{func, gridDim, blockDim, sharedMem, stream, {}};
    if (func == StandInFunc()) {
        launch.arguments = ScatterArguments{Read<int*>(args[0]), Read<int*>(args[1]), Read<int*>(args[2]),
                                            Read<int>(args[3]),  Read<int*>(args[4]), Read<int>(args[5])};
    }
    g_received.push_back(launch);
    return cudaSuccess;
}

// The runtime's cudaGetLastError in place of the runtime: returns and clears the thread's error.
extern "C" cudaError_t __wrap_cudaGetLastError() {
    return std::exchange(t_runtimeError, cudaSuccess);
}
