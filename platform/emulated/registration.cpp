// Registration of device code images: each registered image has a handle, and each host key is
// bound to one kernel of one registered image. Programs register at static initialisation and
// unregister at exit; launches look kernels up from any host thread.
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "registry.h"
#include "testing_registry.h"

namespace emu {
namespace {

// A registered image; its handle is the address of `image`, as the tool chain hands out a
// pointer to the image pointer.
struct LoadedImage {
    void* image;
};

struct Binding {
    const KernelEntry* kernel;
    void** handle;
};

struct Registry {
    std::mutex mutex;
    std::list<LoadedImage> images;  // a list: handles must stay valid while others come and go
    std::unordered_map<const void*, Binding> kernels;
};

// Built on first use, so that images registered during static initialisation find it.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

const KernelImage* ImageOf(Registry& registry, void** handle) {
    for (LoadedImage& loaded : registry.images) {
        if (&loaded.image == handle) return static_cast<const KernelImage*>(loaded.image);
    }
    return nullptr;
}

const KernelEntry* FindEntry(const KernelImage& image, const char* deviceName) {
    for (std::size_t i = 0; i < image.count; ++i) {
        if (std::strcmp(image.entries[i].deviceName, deviceName) == 0) return &image.entries[i];
    }
    return nullptr;
}

void** RegisterImage(void* image) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return &registry.images.emplace_back(LoadedImage{image}).image;
}

void UnregisterImage(void** handle) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.kernels, [handle](const auto& bound) { return bound.second.handle == handle; });
    registry.images.remove_if([handle](LoadedImage& loaded) { return &loaded.image == handle; });
}

// Binds `hostFun` to the kernel `deviceName` of the image; an unknown handle or name binds nothing.
void RegisterKernel(void** handle, const void* hostFun, const char* deviceName) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const KernelImage* image = ImageOf(registry, handle);
    const KernelEntry* kernel = image == nullptr ? nullptr : FindEntry(*image, deviceName);
    if (kernel != nullptr) registry.kernels[hostFun] = Binding{kernel, handle};
}

}  // namespace

const KernelEntry* FindKernel(const void* hostFun) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const auto bound = registry.kernels.find(hostFun);
    return bound == registry.kernels.end() ? nullptr : bound->second.kernel;
}

const char* testing::RegisteredKernelName(const void* hostFun) {
    const KernelEntry* kernel = FindKernel(hostFun);
    return kernel == nullptr ? nullptr : kernel->deviceName;
}

DeviceCodeRegistration::DeviceCodeRegistration(const KernelImage& image)
    : handle_(__cudaRegisterFatBinary(const_cast<KernelImage*>(&image))) {
    for (std::size_t i = 0; i < image.count; ++i) {
        const KernelEntry& kernel = image.entries[i];
        __cudaRegisterFunction(handle_, static_cast<const char*>(kernel.hostFun), const_cast<char*>(kernel.deviceName),
                               kernel.deviceName, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

DeviceCodeRegistration::~DeviceCodeRegistration() {
    __cudaUnregisterFatBinary(handle_);
}

}  // namespace emu

void** __cudaRegisterFatBinary(void* fatCubin) {
    return emu::RegisterImage(fatCubin);
}

void __cudaUnregisterFatBinary(void** fatCubinHandle) {
    emu::UnregisterImage(fatCubinHandle);
}

void __cudaRegisterFunction(void** fatCubinHandle, const char* hostFun, char* /*deviceFun*/, const char* deviceName,
                            int /*thread_limit*/, uint3* /*tid*/, uint3* /*bid*/, dim3* /*bDim*/, dim3* /*gDim*/,
                            int* /*wSize*/) {
    emu::RegisterKernel(fatCubinHandle, hostFun, deviceName);
}
