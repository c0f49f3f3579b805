// Fat binary and ELF reading for the stand-in runtime. The layouts are those of the objects that
// the installed nvcc writes: a fat binary header (magic, version, header size, body size) followed
// by images, each with its own header (kind, header size, payload size, architecture); real-code
// images are ELF files whose ".nv.info.<kernel>" sections list the kernel's parameters.
#include "fatbin.h"

#include <cstdint>
#include <cstring>

namespace standin {
namespace {

constexpr std::uint32_t kFatbinMagic = 0xBA55ED50;
constexpr std::uint16_t kPtxImage = 1;
constexpr std::uint16_t kRealImage = 2;
constexpr size_t kImageArchitectureAt = 0x1c;

// ELF64 section headers: where the table is, its entry size and count, the names' section.
constexpr size_t kSectionTableAt = 0x28;
constexpr size_t kSectionEntrySizeAt = 0x3a;
constexpr size_t kSectionNameAt = 0x00, kSectionOffsetAt = 0x18, kSectionSizeAt = 0x20;

// Kernel attributes: each a format byte and an attribute byte; a sized value (format 4) carries a
// 2-byte length, the other formats 2 bytes of value. A parameter attribute holds its index (4
// bytes), ordinal (2), offset (2) and a word whose top 14 bits are its size.
constexpr unsigned char kSizedValue = 4;
constexpr unsigned char kParameterAttribute = 0x17;
constexpr int kParameterSizeShift = 18;
constexpr std::uint32_t kParameterSizeMask = 0x3fff;

template <typename T>
T Read(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The parameters listed in a kernel's attribute section, by ordinal.
std::vector<Parameter> ParseParameters(const unsigned char* at, size_t size) {
    std::vector<Parameter> parameters;
    for (size_t next = 0; next + 2 <= size;) {
        const unsigned char format = at[next];
        const unsigned char attribute = at[next + 1];
        if (format != kSizedValue) {
            next += 4;
            continue;
        }
        const size_t length = Read<std::uint16_t>(at + next + 2);
        const unsigned char* value = at + next + 4;
        if (attribute == kParameterAttribute) {
            const size_t ordinal = Read<std::uint16_t>(value + 4);
            const size_t offset = Read<std::uint16_t>(value + 6);
            const size_t bytes = (Read<std::uint32_t>(value + 8) >> kParameterSizeShift) & kParameterSizeMask;
            if (parameters.size() <= ordinal) parameters.resize(ordinal + 1);
            parameters[ordinal] = Parameter{offset, bytes};
        }
        next += 4 + length;
    }
    return parameters;
}

}  // namespace

std::vector<Image> ReadImages(const void* blob) {
    const auto* base = static_cast<const unsigned char*>(blob);
    std::vector<Image> images;
    if (Read<std::uint32_t>(base) != kFatbinMagic) return images;
    const size_t header = Read<std::uint16_t>(base + 6);
    const size_t body = Read<std::uint64_t>(base + 8);
    for (size_t at = header; at < header + body;) {
        const unsigned char* entry = base + at;
        const std::uint16_t kind = Read<std::uint16_t>(entry);
        const size_t entryHeader = Read<std::uint32_t>(entry + 4);
        const size_t payload = Read<std::uint64_t>(entry + 8);
        const int architecture = static_cast<int>(Read<std::uint32_t>(entry + kImageArchitectureAt));
        if (kind == kPtxImage || kind == kRealImage) {
            images.push_back(Image{kind == kRealImage, architecture, entry + entryHeader, payload});
        }
        at += entryHeader + payload;
    }
    return images;
}

std::optional<std::vector<Parameter>> CompiledParameters(const Image& image, const std::string& kernel) {
    const unsigned char* elf = image.data;
    const size_t table = Read<std::uint64_t>(elf + kSectionTableAt);
    const size_t entrySize = Read<std::uint16_t>(elf + kSectionEntrySizeAt);
    const size_t count = Read<std::uint16_t>(elf + kSectionEntrySizeAt + 2);
    const size_t namesIndex = Read<std::uint16_t>(elf + kSectionEntrySizeAt + 4);
    const auto section = [&](size_t index) { return elf + table + index * entrySize; };
    const size_t names = Read<std::uint64_t>(section(namesIndex) + kSectionOffsetAt);
    const std::string wanted = ".nv.info." + kernel;
    for (size_t index = 0; index < count; ++index) {
        const unsigned char* header = section(index);
        const char* name = reinterpret_cast<const char*>(elf + names + Read<std::uint32_t>(header + kSectionNameAt));
        if (wanted != name) continue;
        return ParseParameters(elf + Read<std::uint64_t>(header + kSectionOffsetAt),
                               Read<std::uint64_t>(header + kSectionSizeAt));
    }
    return std::nullopt;
}

}  // namespace standin
