// Where each argument of a kernel sits in its launch's argument block: in declaration order,
// each at the natural alignment of its type. On 64-bit hosts a pointer takes 8 bytes, so
// (int*, int*, int) sits at 0, 8, 16; the launch routines and the executors of the emulation
// device both take the layout from here, so they cannot disagree.
#pragma once

#include <array>
#include <cstddef>

namespace launch {

// Offsets of the parameters Params... in an argument block.
template <typename... Params>
constexpr std::array<std::size_t, sizeof...(Params)> ArgumentOffsets() {
    std::array<std::size_t, sizeof...(Params)> offsets{};
    std::size_t next = 0;
    std::size_t index = 0;
    ((next = (next + alignof(Params) - 1) / alignof(Params) * alignof(Params), offsets[index++] = next,
      next += sizeof(Params)),
     ...);
    return offsets;
}

// Bytes of an argument block that holds Params... (the end of the last argument).
template <typename... Params>
constexpr std::size_t ArgumentBlockSize() {
    if constexpr (sizeof...(Params) == 0) {
        return 0;
    } else {
        constexpr std::size_t sizes[] = {sizeof(Params)...};
        return ArgumentOffsets<Params...>().back() + sizes[sizeof...(Params) - 1];
    }
}

}  // namespace launch
