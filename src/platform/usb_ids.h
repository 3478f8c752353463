// USB identifiers in a device's hardware ID, as Windows' device set-up lists
// it: "USB\VID_0403&PID_6001&REV_0600", "FTDIBUS\COMPORT&VID_0403&PID_6001".
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

// The four hexadecimal digits after `tag` ("VID_", "PID_", any case) at a
// field's start (after '\' or '&'); false when there are none.
inline bool UsbIdField(const std::string& id, const char* tag, uint16_t& value) {
    const std::string key(tag);
    for (size_t at = 0; at + key.size() + 4 <= id.size(); ++at) {
        if (at > 0 && id[at - 1] != '\\' && id[at - 1] != '&') continue;
        bool match = true;
        for (size_t i = 0; i < key.size() && match; ++i) {
            match = std::toupper(static_cast<unsigned char>(id[at + i])) == key[i];
        }
        if (!match) continue;
        unsigned v = 0;
        size_t i = at + key.size();
        for (; i < at + key.size() + 4; ++i) {
            const int c = std::tolower(static_cast<unsigned char>(id[i]));
            if (!std::isxdigit(c)) break;
            v = v * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : c - 'a' + 10);
        }
        // Exactly four digits, then the end or another field.
        if (i != at + key.size() + 4 || (i < id.size() && std::isxdigit(static_cast<unsigned char>(id[i])))) continue;
        value = static_cast<uint16_t>(v);
        return true;
    }
    return false;
}

// Both identifiers; false (and nothing changed) when either is missing.
inline bool UsbIdsFromHardwareId(const std::string& id, uint16_t& vendor, uint16_t& product) {
    uint16_t v = 0, p = 0;
    if (!UsbIdField(id, "VID_", v) || !UsbIdField(id, "PID_", p)) return false;
    vendor = v;
    product = p;
    return true;
}

}  // namespace vx
