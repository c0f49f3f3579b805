// What the plan layers of both backends share: the configurations they support, the checks of
// an operation's arguments, and the table of live plans by handle.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "cudpp.h"

namespace plans {

// The one option set each algorithm supports.
inline constexpr unsigned kSortOptions = CUDPP_OPTION_KEYS_ONLY;
inline constexpr unsigned kScanOptions = CUDPP_OPTION_FORWARD | CUDPP_OPTION_INCLUSIVE;
// Key bits a sort may order on: the whole 32-bit key at most.
inline constexpr int kMaxKeyBits = 32;

// True for a keys-only radix sort of unsigned keys (any op) and an inclusive forward sum of ints,
// made for one row of 1 to maxElements elements.
inline bool IsSupported(const CUDPPConfiguration& config, std::size_t numElements, std::size_t maxElements,
                        std::size_t numRows, std::size_t rowPitch) {
    if (numElements < 1 || numElements > maxElements || numRows != 1 || rowPitch != 0) return false;
    if (config.algorithm == CUDPP_SORT_RADIX) return config.datatype == CUDPP_UINT && config.options == kSortOptions;
    if (config.algorithm == CUDPP_SCAN) {
        return config.op == CUDPP_ADD && config.datatype == CUDPP_INT && config.options == kScanOptions;
    }
    return false;
}

// True for the value array and key bits of a keys-only sort.
inline bool IsKeysOnlySort(const void* d_values, int keyBits) {
    return d_values == nullptr && keyBits >= 1 && keyBits <= kMaxKeyBits;
}

// The live plans of a backend by handle; Plan has a member `algorithm`. Handles are never
// reused, so a stale one stays unknown. Only the host thread calls the plan layer, so the table
// needs no lock.
template <typename Plan>
class Table {
public:
    // Adds `plan` and returns its new handle.
    CUDPPHandle Add(const Plan& plan) {
        plans_.emplace(++last_, plan);
        return last_;
    }

    // The live plan `handle` names if it was made for `algorithm`, else null with *error set.
    const Plan* Find(CUDPPHandle handle, CUDPPAlgorithm algorithm, CUDPPResult* error) const {
        const auto found = plans_.find(handle);
        if (found == plans_.end()) {
            *error = CUDPP_ERROR_INVALID_HANDLE;
            return nullptr;
        }
        if (found->second.algorithm != algorithm) {
            *error = CUDPP_ERROR_ILLEGAL_CONFIGURATION;
            return nullptr;
        }
        return &found->second;
    }

    // Takes the plan `handle` names out of the table into *plan; false when none is live.
    bool Remove(CUDPPHandle handle, Plan* plan) {
        const auto found = plans_.find(handle);
        if (found == plans_.end()) return false;
        *plan = found->second;
        plans_.erase(found);
        return true;
    }

private:
    std::unordered_map<CUDPPHandle, Plan> plans_;
    CUDPPHandle last_ = 0;
};

}  // namespace plans
