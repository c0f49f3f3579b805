/*
 * Sorts vectors in place on the host through thrust.
 */
#include "thrust_peer.h"

#include <thrust/execution_policy.h>
#include <thrust/sort.h>
#include <thrust/unique.h>

void ThrustHostSortUnique(std::vector<int>& values) {
    thrust::sort(thrust::host, values.begin(), values.end());
    // Unique drops only adjacent repeats, hence the sort first: 2 1 2 becomes 1 2.
    values.erase(thrust::unique(thrust::host, values.begin(), values.end()), values.end());
}

void ThrustHostSort(std::vector<unsigned>& keys) {
    thrust::sort(thrust::host, keys.begin(), keys.end());
}
