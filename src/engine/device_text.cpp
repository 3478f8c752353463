#include "engine/device_text.h"

namespace vx {

std::string EscapeDeviceText(const uint8_t* data, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

}  // namespace vx
