/*
 * Walks the platform's enumerated HID interfaces and stops at the first whose vendor, product and
 * version all match.
 */
#include "transport/hid_discovery.h"

int GetHidAttributes(const vx::HidInterfaceInfo& entry, HidAttributes& attributes, std::string& path) {
    // The path is filled in before the identifiers are checked, so a result of 0 still changes it.
    path = entry.path;
    if (!entry.attributesRead) return 0;
    attributes.VendorID = entry.vendorId;
    attributes.ProductID = entry.productId;
    attributes.VersionNumber = entry.versionNumber;
    return 1;
}

int FindHidDevicePath(std::string& path, vx::IPlatform& platform, const vx::UsbIdentity& identity) {
    for (const auto& entry : platform.EnumerateHidInterfaces()) {
        path.clear();
        HidAttributes attributes;
        if (GetHidAttributes(entry, attributes, path) && vx::HasIdentity(entry, identity)) return 1;
    }
    return 0;
}
