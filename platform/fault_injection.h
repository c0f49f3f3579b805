// Test-only fault injection for the platform layers: a test arms "the k-th call of an operation
// from now returns this result", so that every failure report of the program can be reached.
// The programs never arm a fault; an unarmed site costs one atomic read.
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
    // Inside the emulation device, where a result other than 0 means "the system refused":
    ReserveMemory,  // one attempt to reserve device memory
    StartWorkers,   // the device's check that its OpenMP workers can start
    StartWarming,   // the start of one thread that warms device memory
    FiberStacks,    // a worker's reservation of fiber stacks for a block with a barrier
    Count,  // number of sites, not a site
};

// Makes the nthCall-th call of `site` from now (1 = the next one) return `result`; replaces any
// fault armed earlier at that site.
void Inject(Site site, int nthCall, int result);

// Makes every call of `site` from now on return `result`, until the site is armed again or cleared.
void InjectEvery(Site site, int result);

// Disarms every site.
void ClearAll();

// For the platform layers: counts one call of `site`; returns the armed result when this is the
// armed call, else 0 (no fault). Safe on any thread; tests arm and clear only while no other
// thread calls the platform layers.
int Take(Site site);

}  // namespace fault
