/*
 * Both entry points forward to one template, whose switch picks the library, so the element types
 * share the same dispatch.
 */
#include "sort_peers.h"

#include <hwy/contrib/sort/vqsort.h>

#include <ips4o.hpp>

namespace {

// Sorts [data, data + n) ascending with `peer`.
template <typename T>
void Sort(PeerSort peer, T* data, std::size_t n) {
    switch (peer) {
        case PeerSort::Vqsort: {
            // One sorter exists per `T`, built on the first Vqsort call for that type.
            static const hwy::Sorter sorter;  // keeps its random state between calls
            sorter(data, n, hwy::SortAscending());
            return;
        }
        case PeerSort::Ips4o: ips4o::sort(data, data + n); return;
        case PeerSort::Ips4oParallel: ips4o::parallel::sort(data, data + n); return;
    }
}

}  // namespace

void PeerSortInts(PeerSort peer, int* data, std::size_t n) {
    Sort(peer, data, n);
}

void PeerSortKeys(PeerSort peer, std::uint32_t* keys, std::size_t n) {
    Sort(peer, keys, n);
}
