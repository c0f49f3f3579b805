// Fast CPU sorts from Debian's packages, as the benchmarks' peers: Highway's vqsort (one thread,
// SIMD) and IPS4o (in-place super scalar samplesort), sequential and on all OpenMP threads.
#pragma once

#include <cstddef>
#include <cstdint>

// Which peer sorts.
enum class PeerSort { Vqsort, Ips4o, Ips4oParallel };

// Sorts data[0, n) ascending with `peer`.
void PeerSortInts(PeerSort peer, int* data, std::size_t n);
void PeerSortKeys(PeerSort peer, std::uint32_t* keys, std::size_t n);
