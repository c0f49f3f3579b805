// Test-only fault injection for the platform layers: a test arms "the k-th call of an operation
// from now returns this result", so that every failure report of the program can be reached.
// The programs never arm a fault; an unarmed site costs one counter decrement.
#pragma once

namespace fault {

// The platform operations whose result a test can replace.
enum class Site {
    CreateTimer,
    ResetTimer,
    StartTimer,
    StopTimer,
    DeleteTimer,
    GetDeviceCount,
    GetDeviceProperties,
    SetDevice,
    Malloc,
    Memcpy,
    Free,
    ConfigureCall,
    SetupArgument,
    Launch,
    PlanCreate,
    PlanDestroy,
    Count,  // number of sites, not a site
};

// Makes the nthCall-th call of `site` from now (1 = the next one) return `result`; replaces any
// fault armed earlier at that site.
void Inject(Site site, int nthCall, int result);

// Disarms every site.
void ClearAll();

// For the platform layers: counts one call of `site`; returns the armed result when this is the
// armed call, else 0 (no fault).
int Take(Site site);

}  // namespace fault
