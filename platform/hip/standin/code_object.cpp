// Offload bundle, ELF note and MessagePack reading for the HIP stand-in runtime. The layouts are
// those of the objects that the installed ROCm clang writes: an uncompressed bundle (magic, entry
// count, then per entry its offset, size and target triple such as
// "hipv4-amdgcn-amd-amdhsa--gfx90a"); each device entry an AMDGPU code object whose "AMDGPU"
// note of type NT_AMDGPU_METADATA holds MessagePack metadata with "amdhsa.kernels", a list of
// kernels each with ".name" and ".args" (".offset", ".size", ".value_kind").
#include "code_object.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

namespace standin {
namespace {

constexpr std::string_view kBundleMagic = "__CLANG_OFFLOAD_BUNDLE__";
constexpr std::string_view kDeviceTriple = "amdgcn-amd-amdhsa-";

// ELF64: the section table, its entry size and count; a section's type, offset and size.
constexpr size_t kSectionTableAt = 0x28;
// The section count is the 16-bit field right after the entry size, so Metadata reads it at this
// offset plus 2 (0x3c).
constexpr size_t kSectionEntrySizeAt = 0x3a;
constexpr size_t kSectionTypeAt = 0x04, kSectionOffsetAt = 0x18, kSectionSizeAt = 0x20;
constexpr std::uint32_t kNoteSection = 7;
constexpr std::uint32_t kAmdgpuMetadataNote = 32;
constexpr size_t kNoteAlignment = 4;

// Copying the bytes lets a field sit at an address that isn't aligned for T, as happens after a
// bundle's variable-length triples. The value keeps the host's byte order, so this serves the
// little-endian bundle and ELF fields on a little-endian host, while MessagePack numbers go
// through ReadBigEndian.
template <typename T>
T Read(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Each step shifts the earlier bytes up and puts the next one in the low end: 0x01 0x02 gives
// 0x0102, or 258. T is unsigned at each use; signed values are cast afterwards.
template <typename T>
T ReadBigEndian(const unsigned char* at) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | at[i]);
    return value;
}

// Rounds n up to a multiple of a nonzero alignment: 7 at alignment 4 gives (7 + 3) / 4 * 4 = 8,
// and 8 stays 8.
size_t AlignUp(size_t n, size_t alignment) {
    return (n + alignment - 1) / alignment * alignment;
}

// A MessagePack value, as far as code object metadata uses them.
struct Value {
    // kOther marks binary data and floats, whose bytes are skipped and whose content is not kept.
    enum Kind { kNil, kBool, kInt, kString, kArray, kMap, kOther } kind = kNil;
    // Also holds a bool, as 0 or 1.
    long long integer = 0;
    std::string text;
    std::vector<Value> items;                       // an array's
    std::vector<std::pair<Value, Value>> entries;   // a map's

    // The entry of a map under the string `key`; null when there is none.
    const Value* Find(std::string_view key) const {
        // A value that is not a map has no entries and so gives null. With duplicate keys the
        // first one wins. The pointer refers into this map, which must outlive it.
        for (const auto& [name, value] : entries) {
            if (name.kind == kString && name.text == key) return &value;
        }
        return nullptr;
    }
};

// Decodes MessagePack from *at up to `end`, advancing *at past the value.
class Decoder {
public:
    Decoder(const unsigned char* at, const unsigned char* end) : at_(at), end_(end) {}

    // The first byte either holds a small value or length itself, or says how many big-endian
    // length or value bytes follow. Arrays and maps call back into this method for their elements,
    // so one call consumes a whole nested value.
    Value Next() {
        const unsigned char tag = Take(1)[0];
        Value value;
        if (tag <= 0x7f) return Int(tag);
        // Tags 0xe0 to 0xff are the integers -32 to -1; going through signed char turns 0xff into
        // -1.
        if (tag >= 0xe0) return Int(static_cast<signed char>(tag));
        // The low bits of these short forms are the length: 0x82 is a map of two pairs, 0xa5 a
        // string of five bytes.
        if ((tag & 0xf0) == 0x80) return Map(tag & 0x0f);
        if ((tag & 0xf0) == 0x90) return Array(tag & 0x0f);
        if ((tag & 0xe0) == 0xa0) return String(tag & 0x1f);
        switch (tag) {
            case 0xc0: return value;
            case 0xc2: case 0xc3: value.kind = Value::kBool; value.integer = tag & 1; return value;
            // The inner Take reads the length and the outer one steps over that many bytes.
            case 0xc4: Take(Take(1)[0]); break;
            case 0xc5: Take(ReadBigEndian<std::uint16_t>(Take(2))); break;
            case 0xc6: Take(ReadBigEndian<std::uint32_t>(Take(4))); break;
            case 0xca: Take(4); break;
            case 0xcb: Take(8); break;
            case 0xcc: return Int(Take(1)[0]);
            case 0xcd: return Int(ReadBigEndian<std::uint16_t>(Take(2)));
            case 0xce: return Int(ReadBigEndian<std::uint32_t>(Take(4)));
            case 0xcf: return Int(static_cast<long long>(ReadBigEndian<std::uint64_t>(Take(8))));
            // The cast to the signed type of the same width must come before widening, or 0xff
            // would become 255 instead of -1.
            case 0xd0: return Int(static_cast<std::int8_t>(Take(1)[0]));
            case 0xd1: return Int(static_cast<std::int16_t>(ReadBigEndian<std::uint16_t>(Take(2))));
            case 0xd2: return Int(static_cast<std::int32_t>(ReadBigEndian<std::uint32_t>(Take(4))));
            case 0xd3: return Int(static_cast<long long>(ReadBigEndian<std::uint64_t>(Take(8))));
            case 0xd9: return String(Take(1)[0]);
            case 0xda: return String(ReadBigEndian<std::uint16_t>(Take(2)));
            case 0xdb: return String(ReadBigEndian<std::uint32_t>(Take(4)));
            case 0xdc: return Array(ReadBigEndian<std::uint16_t>(Take(2)));
            case 0xdd: return Array(ReadBigEndian<std::uint32_t>(Take(4)));
            case 0xde: return Map(ReadBigEndian<std::uint16_t>(Take(2)));
            case 0xdf: return Map(ReadBigEndian<std::uint32_t>(Take(4)));
            // Without knowing the tag's length the decoder could not find where the next value
            // starts, so it cannot skip it.
            default: Stop("code object metadata: MessagePack tag 0x%02x is not read", tag);
        }
        value.kind = Value::kOther;
        return value;
    }

private:
    // Each read of the decoder passes through here. Comparing with the bytes left, rather than
    // adding to the pointer first, keeps a huge length from overflowing the check.
    const unsigned char* Take(size_t bytes) {
        if (static_cast<size_t>(end_ - at_) < bytes) Stop("code object metadata ends inside a value");
        const unsigned char* taken = at_;
        at_ += bytes;
        return taken;
    }
    static Value Int(long long n) {
        Value value;
        value.kind = Value::kInt;
        value.integer = n;
        return value;
    }
    Value String(size_t length) {
        Value value;
        value.kind = Value::kString;
        value.text.assign(reinterpret_cast<const char*>(Take(length)), length);
        return value;
    }
    Value Array(size_t count) {
        Value value;
        value.kind = Value::kArray;
        // Items are added as they decode, so a count larger than the data ends at the stop in
        // Take.
        for (size_t i = 0; i < count; ++i) value.items.push_back(Next());
        return value;
    }
    Value Map(size_t count) {
        Value value;
        value.kind = Value::kMap;
        for (size_t i = 0; i < count; ++i) {
            // The key needs its own statement: as two arguments of one call, key and value could
            // be decoded in either order.
            Value key = Next();
            value.entries.emplace_back(std::move(key), Next());
        }
        return value;
    }

    const unsigned char* at_;
    const unsigned char* end_;
};

// The metadata of the code object `elf`, from its AMDGPU note; stops when there is none.
Value Metadata(const unsigned char* elf) {
    const size_t table = Read<std::uint64_t>(elf + kSectionTableAt);
    const size_t entrySize = Read<std::uint16_t>(elf + kSectionEntrySizeAt);
    const size_t count = Read<std::uint16_t>(elf + kSectionEntrySizeAt + 2);
    for (size_t index = 0; index < count; ++index) {
        const unsigned char* header = elf + table + index * entrySize;
        if (Read<std::uint32_t>(header + kSectionTypeAt) != kNoteSection) continue;
        const unsigned char* note = elf + Read<std::uint64_t>(header + kSectionOffsetAt);
        const unsigned char* end = note + Read<std::uint64_t>(header + kSectionSizeAt);
        // A note starts with three 4-byte words: name size, descriptor size and type.
        while (note + 12 <= end) {
            const size_t nameSize = Read<std::uint32_t>(note);
            const size_t descSize = Read<std::uint32_t>(note + 4);
            const std::uint32_t type = Read<std::uint32_t>(note + 8);
            // The name is padded to 4 bytes: "AMDGPU" with its terminating zero takes 7, padded to
            // 8, so the descriptor starts 20 bytes into the note.
            const unsigned char* desc = note + 12 + AlignUp(nameSize, kNoteAlignment);
            // Note types are numbered per owner, so the type alone does not identify the note.
            if (type == kAmdgpuMetadataNote && std::string_view(reinterpret_cast<const char*>(note + 12)) == "AMDGPU") {
                return Decoder(desc, desc + descSize).Next();
            }
            note = desc + AlignUp(descSize, kNoteAlignment);
        }
    }
    Stop("a code object without AMDGPU metadata");
}

}  // namespace

// The returned objects point into the bundle instead of copying it, so the bundle must outlive
// them.
std::vector<CodeObject> ReadBundle(const void* bundle) {
    const auto* base = static_cast<const unsigned char*>(bundle);
    std::vector<CodeObject> objects;
    if (std::memcmp(base, kBundleMagic.data(), kBundleMagic.size()) != 0) return objects;
    const size_t count = Read<std::uint64_t>(base + kBundleMagic.size());
    const unsigned char* entry = base + kBundleMagic.size() + 8;
    for (size_t i = 0; i < count; ++i) {
        const size_t offset = Read<std::uint64_t>(entry);
        const size_t size = Read<std::uint64_t>(entry + 8);
        const size_t tripleSize = Read<std::uint64_t>(entry + 16);
        const std::string triple(reinterpret_cast<const char*>(entry + 24), tripleSize);
        // Entries vary in length with their triple, so this step must precede the skip below,
        // which would otherwise read the same entry again.
        entry += 24 + tripleSize;
        const size_t device = triple.find(kDeviceTriple);
        if (device == std::string::npos || size == 0) continue;  // the host's empty entry
        std::string targetId = triple.substr(device + kDeviceTriple.size());
        // "hipv4-amdgcn-amd-amdhsa--gfx90a" leaves "-gfx90a" here, and the leading dash goes.
        targetId.erase(0, targetId.find_first_not_of('-'));
        // Features after a colon are dropped, so "gfx90a:xnack-" becomes "gfx90a", the form device
        // processors are compared in.
        objects.push_back(CodeObject{targetId.substr(0, targetId.find(':')), base + offset, size});
    }
    return objects;
}

std::optional<std::vector<Parameter>> CompiledParameters(const CodeObject& object, const std::string& kernel) {
    // The pointers below refer into this value, so it must live until the parameters are copied
    // out.
    const Value metadata = Metadata(object.data);
    const Value* kernels = metadata.Find("amdhsa.kernels");
    if (kernels == nullptr) return std::nullopt;
    for (const Value& entry : kernels->items) {
        const Value* name = entry.Find(".name");
        if (name == nullptr || name->text != kernel) continue;
        std::vector<Parameter> parameters;
        // A kernel without arguments gives an empty list, which callers can tell from the nullopt
        // of a kernel that was not found.
        if (const Value* args = entry.Find(".args")) {
            for (const Value& arg : args->items) {
                const Value* kind = arg.Find(".value_kind");
                const Value* offset = arg.Find(".offset");
                const Value* size = arg.Find(".size");
                if (kind == nullptr || offset == nullptr || size == nullptr) Stop("%s: an argument without a layout", kernel.c_str());
                if (kind->text.starts_with("hidden_")) continue;
                // Skipping hidden arguments keeps positions equal to the ordinals of the declared
                // parameters: (int*, int*, int) gives offset and size 0 and 8, 8 and 8, 16 and 4.
                parameters.push_back(Parameter{static_cast<size_t>(offset->integer), static_cast<size_t>(size->integer)});
            }
        }
        return parameters;
    }
    return std::nullopt;
}

}  // namespace standin
