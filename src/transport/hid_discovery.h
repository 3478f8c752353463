// Finding the cradle among the HID interfaces present on the machine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "upgrade/device_family.h"

// The cradle's identifiers (those of its device family); all three must
// match.
inline constexpr uint16_t kCradleVendorId = vx::kVx7k30.usb.vendorId;
inline constexpr uint16_t kCradleProductId = vx::kVx7k30.usb.productId;
inline constexpr uint16_t kCradleVersionNumber = vx::kVx7k30.usb.versionNumber;

struct HidAttributes {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// Path and identifiers of one enumerated interface; 1 when both were read.
int GetHidAttributes(const vx::HidInterfaceInfo& entry, HidAttributes& attributes, std::string& path);
// Path of the first present interface (in the system's order) that is the
// cradle; 1 when found. `path` means something only then.
int FindHidDevicePath(std::string& path, vx::IPlatform& platform);
