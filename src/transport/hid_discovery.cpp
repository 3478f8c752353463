#include "transport/hid_discovery.h"

int GetHidAttributes(const vx::HidInterfaceInfo& entry, HidAttributes& attributes, std::string& path) {
    path = entry.path;
    if (!entry.attributesRead) return 0;
    attributes.VendorID = entry.vendorId;
    attributes.ProductID = entry.productId;
    attributes.VersionNumber = entry.versionNumber;
    return 1;
}

int FindHidDevicePath(std::string& path, vx::IPlatform& platform) {
    for (const auto& entry : platform.EnumerateHidInterfaces()) {
        path.clear();
        HidAttributes attributes;
        if (GetHidAttributes(entry, attributes, path) && attributes.VendorID == kCradleVendorId &&
            attributes.ProductID == kCradleProductId && attributes.VersionNumber == kCradleVersionNumber) {
            return 1;
        }
    }
    return 0;
}
