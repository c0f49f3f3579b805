// What the HIP stand-in runtime reads from the device code that the ROCm clang embeds: the code
// objects of a clang offload bundle, one per GPU processor, and the parameter layout of each
// kernel as the compiler laid it out in a code object's metadata.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core.h"

namespace standin {

// One code object of a bundle: the processor it is for ("gfx90a") and its ELF image.
struct CodeObject {
    std::string processor;
    const unsigned char* data;
    size_t size;
};

// The code objects of the offload bundle at `bundle` (as the compiler's wrapper points to it), in
// their order; none when `bundle` is no offload bundle.
std::vector<CodeObject> ReadBundle(const void* bundle);

// The explicit parameters of `kernel` (its mangled name) in `object`, by ordinal, from the
// code object's metadata (hidden arguments that the compiler appends are left out); none when
// the object holds no such kernel.
std::optional<std::vector<Parameter>> CompiledParameters(const CodeObject& object, const std::string& kernel);

}  // namespace standin
