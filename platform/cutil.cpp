#include "cutil.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fault_injection.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    Clock::duration accumulated{};
    Clock::time_point started{};
    bool running = false;
};

// Timers are used from the host thread only.
std::map<unsigned int, Timer> g_timers;
unsigned int g_nextHandle = 1;  // 0 stays free: callers use it for "no timer yet"

// The part of `arg` after its one or two leading dashes, or nullptr when it has none.
const char* StripDashes(const char* arg) {
    if (arg == nullptr || arg[0] != '-') return nullptr;
    return arg[1] == '-' ? arg + 2 : arg + 1;
}

// Where the value of `name` starts in `arg` ("" for a bare flag), or nullptr when `arg` is not
// that flag.
const char* MatchFlag(const char* arg, const char* name) {
    const char* body = StripDashes(arg);
    if (body == nullptr) return nullptr;
    const size_t length = std::strlen(name);
    if (std::strncmp(body, name, length) != 0) return nullptr;
    const char* rest = body + length;
    if (*rest == '\0') return rest;
    return *rest == '=' ? rest + 1 : nullptr;
}

// Parses a whole decimal int32 (optional sign, no trailing characters) into *value.
bool ParseInt32(const char* text, int* value) {
    if (*text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || end == text) return false;
    if (parsed < INT_MIN || parsed > INT_MAX) return false;
    *value = static_cast<int>(parsed);
    return true;
}

// The timer named `name`, or nullptr.
Timer* Find(unsigned int name) {
    const auto it = g_timers.find(name);
    return it == g_timers.end() ? nullptr : &it->second;
}

// Turns an injected fault into the timer operation's result, or runs `operation`.
template <typename Operation>
CUTBoolean Checked(fault::Site site, Operation operation) {
    if (fault::Take(site) != 0) return CUTFalse;
    return operation() ? CUTTrue : CUTFalse;
}

}  // namespace

int cutCheckCmdLineFlag(int argc, const char* const* argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (MatchFlag(argv[i], name) != nullptr) return 1;
    }
    return 0;
}

CUTBoolean cutGetCmdLineArgumenti(int argc, const char* const* argv, const char* name, int* value) {
    for (int i = 1; i < argc; ++i) {
        const char* text = MatchFlag(argv[i], name);
        if (text == nullptr || *text == '\0') continue;
        return ParseInt32(text, value) ? CUTTrue : CUTFalse;
    }
    return CUTFalse;
}

CUTBoolean cutCreateTimer(unsigned int* name) {
    return Checked(fault::Site::CreateTimer, [&] {
        *name = g_nextHandle++;
        g_timers[*name] = Timer{};
        return true;
    });
}

CUTBoolean cutDeleteTimer(unsigned int name) {
    return Checked(fault::Site::DeleteTimer, [&] { return g_timers.erase(name) == 1; });
}

CUTBoolean cutStartTimer(unsigned int name) {
    return Checked(fault::Site::StartTimer, [&] {
        Timer* timer = Find(name);
        if (timer == nullptr) return false;
        timer->started = Clock::now();
        timer->running = true;
        return true;
    });
}

CUTBoolean cutStopTimer(unsigned int name) {
    return Checked(fault::Site::StopTimer, [&] {
        Timer* timer = Find(name);
        if (timer == nullptr || !timer->running) return false;
        timer->accumulated += Clock::now() - timer->started;
        timer->running = false;
        return true;
    });
}

CUTBoolean cutResetTimer(unsigned int name) {
    return Checked(fault::Site::ResetTimer, [&] {
        Timer* timer = Find(name);
        if (timer == nullptr) return false;
        timer->accumulated = Clock::duration{};
        timer->started = Clock::now();
        return true;
    });
}

float cutGetTimerValue(unsigned int name) {
    const Timer* timer = Find(name);
    if (timer == nullptr) return 0.0f;
    Clock::duration total = timer->accumulated;
    if (timer->running) total += Clock::now() - timer->started;
    return std::chrono::duration<float, std::milli>(total).count();
}
