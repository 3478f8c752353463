// Finding the cradle among the HID interfaces present on the machine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace vx {
// The USB identifiers a HID interface is looked for by (those of a device
// family, given by the layer that knows the family); all three must match.
struct UsbIdentity {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t versionNumber = 0;
};

// Whether an enumerated interface has the identifiers `identity`.
inline bool HasIdentity(const HidInterfaceInfo& entry, const UsbIdentity& identity) {
    return entry.attributesRead && entry.vendorId == identity.vendorId && entry.productId == identity.productId &&
           entry.versionNumber == identity.versionNumber;
}
}  // namespace vx

struct HidAttributes {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// Path and identifiers of one enumerated interface; 1 when both were read.
int GetHidAttributes(const vx::HidInterfaceInfo& entry, HidAttributes& attributes, std::string& path);
// Path of the first present interface (in the system's order) with the
// identifiers `identity`; 1 when found. `path` means something only then.
int FindHidDevicePath(std::string& path, vx::IPlatform& platform, const vx::UsbIdentity& identity);
