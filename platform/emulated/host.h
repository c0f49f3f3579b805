// What the emulation device learns about the host it runs on: the CPUs it may use, whether it
// can start threads, its caches, its memory, and glibc's heap policy under address-space limits.
// Internal to the device.
#pragma once

#include <cstddef>

namespace emu {

// The CPUs the process may run on (its affinity mask), which the device's own threads are sized by.
int UsableCpuCount();

// True when `count` more threads can run at once, as the OpenMP runtime's workers will: starts
// them all, then lets them end and joins them. False at once for more than the kernel runs.
bool CanStartThreads(long long count);

// Bytes of the processor's largest cache, shared by its cores: what an array must exceed before
// no reader after its writer can find it there.
std::size_t LastLevelCacheBytes();

// Bytes of one core's own L2, which the sort's buffers are sized to.
std::size_t CoreCacheBytes();

// Address space the process has mapped so far, in bytes; 0 when it cannot be read. Allocates
// nothing, so that a thread that asks does not change the figure.
std::size_t MappedBytes();

// Memory the system can give the process without swapping (MemAvailable); SIZE_MAX when it
// does not say.
std::size_t AvailableMemoryBytes();

// Under an address-space or data limit, makes the host allocations of every thread share the
// main heap, unless the user chose how many heaps glibc keeps.
void ShareHostHeapUnderLimits();

namespace testing {

// Makes CoreCacheBytes return `bytes`, 0 for the size the system lists, so that tests take the
// paths of other machines' caches. The programs never call it; a test calls it only while it has
// no sort's scratch sized under the other figure.
void AssumeCoreCacheBytes(std::size_t bytes);

}  // namespace testing

}  // namespace emu
