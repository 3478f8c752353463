/*
 * Makes outside text printable: Visible and Quoted spell control bytes in hex and leave
 * backslashes alone, while Shown passes everything to EscapeDeviceText, which doubles them.
 */
#include "user_text.h"

#include <cstdint>

#include "engine/device_text.h"

namespace vx::cli {

std::string Visible(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and wrongly escaped.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string Quoted(const std::string& text) {
    return "'" + Visible(text) + "'";
}

std::string Shown(const std::string& text) {
    return EscapeDeviceText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace vx::cli
