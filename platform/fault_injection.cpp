#include "fault_injection.h"

#include <array>

namespace fault {
namespace {

struct Armed {
    int callsLeft = 0;  // 0: disarmed; else the number of calls up to and including the failing one
    int result = 0;
};

// Only the host thread calls the platform layers, so the table needs no lock.
std::array<Armed, static_cast<int>(Site::Count)> g_armed;

}  // namespace

void Inject(Site site, int nthCall, int result) {
    g_armed[static_cast<int>(site)] = Armed{nthCall, result};
}

void ClearAll() {
    g_armed.fill(Armed{});
}

int Take(Site site) {
    Armed& armed = g_armed[static_cast<int>(site)];
    if (armed.callsLeft == 0 || --armed.callsLeft != 0) return 0;
    return armed.result;
}

}  // namespace fault
