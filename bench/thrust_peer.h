// The toolkit's host-side sort and unique, kept in a file of its own: its headers bring the real
// CUDA runtime's types, which must not meet the emulation device's in one translation unit.
#pragma once

#include <vector>

// Sorts `values` ascending with thrust's host backend and drops the repeats.
void ThrustHostSortUnique(std::vector<int>& values);

// Sorts `keys` ascending with thrust's host backend.
void ThrustHostSort(std::vector<unsigned>& keys);
