// The limits on a process's address space that the emulation device plans its memory and
// threads around (internal).
#pragma once

#include <sys/resource.h>

namespace emu {

// The limits that count a process's private mappings, the stacks of its threads among them.
inline constexpr int kAddressSpaceLimits[] = {RLIMIT_AS, RLIMIT_DATA};

// Whether any of kAddressSpaceLimits is set.
inline bool UnderAddressSpaceLimit() {
    for (const int resource : kAddressSpaceLimits) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}

}  // namespace emu
