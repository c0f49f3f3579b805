#include "fault_injection.h"

#include <array>
#include <atomic>

namespace fault {
namespace {

// The calls left up to and including the failing one: 0 when disarmed, kEveryCall when every call fails.
constexpr int kEveryCall = -1;

struct Armed {
    std::atomic<int> callsLeft{0};
    std::atomic<int> result{0};
};

// Armed from the test's thread; taken on the host thread and, for the device's worker sites, on
// the device's workers too.
std::array<Armed, static_cast<int>(Site::Count)> g_armed;

void Arm(Site site, int callsLeft, int result) {
    Armed& armed = g_armed[static_cast<int>(site)];
    armed.result.store(result);
    armed.callsLeft.store(callsLeft);
}

}  // namespace

void Inject(Site site, int nthCall, int result) {
    Arm(site, nthCall, result);
}

void InjectEvery(Site site, int result) {
    Arm(site, kEveryCall, result);
}

void ClearAll() {
    for (Armed& armed : g_armed) armed.callsLeft.store(0);
}

int Take(Site site) {
    Armed& armed = g_armed[static_cast<int>(site)];
    int left = armed.callsLeft.load(std::memory_order_relaxed);
    if (left == 0) return 0;
    if (left == kEveryCall) return armed.result.load();
    // Concurrent callers each count once; exactly one of them sees the armed call.
    while (left > 0 && !armed.callsLeft.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1 ? armed.result.load() : 0;
}

}  // namespace fault
