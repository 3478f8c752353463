/*
 * Builds the options of a HID device and turns them into the entry enumeration lists.
 */
#include "sim/virtual/device_model.h"

namespace vx::virt {

DeviceOptions HidOptions(uint16_t vendorId, uint16_t productId, uint16_t versionNumber, std::string node) {
    DeviceOptions o;
    // The defaults describe a serial line, so both flags are set.
    o.serial = false;
    o.report = true;
    o.vendorId = vendorId;
    o.productId = productId;
    o.versionNumber = versionNumber;
    o.node = std::move(node);
    return o;
}

HidInterfaceInfo ListedHidInterface(const std::string& path, const DeviceOptions& options) {
    HidInterfaceInfo info;
    info.path = path;
    info.attributesRead = options.attributesReadable;
    // Otherwise the identifiers keep their defaults; check attributesRead before using them.
    if (info.attributesRead) {
        info.vendorId = options.vendorId;
        info.productId = options.productId;
        info.versionNumber = options.versionNumber;
    }
    return info;
}

}  // namespace vx::virt
