// What the stand-in runtime reads from the fat binaries that nvcc embeds: the images of each
// architecture, and the parameter layout of each kernel as the compiler laid it out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "../../standin/core.h"

namespace standin {

// One image of a fat binary: real code (ELF) or PTX for `architecture` (10 x major + minor).
struct Image {
    bool real;
    int architecture;
    const unsigned char* data;
    size_t size;
};

// The images of the fat binary at `blob` (as nvcc's wrapper points to it), in their order.
std::vector<Image> ReadImages(const void* blob);

// The parameters of `kernel` (its mangled name) in the real-code image `image`, by ordinal;
// none when the image holds no such kernel.
std::optional<std::vector<Parameter>> CompiledParameters(const Image& image, const std::string& kernel);

}  // namespace standin
