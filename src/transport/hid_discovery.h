// Finding the cradle among the HID interfaces present on the machine.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// The cradle's identifiers; all three must match.
inline constexpr uint16_t kCradleVendorId = 0x8865;
inline constexpr uint16_t kCradleProductId = 0x8856;
inline constexpr uint16_t kCradleVersionNumber = 0x0200;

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
