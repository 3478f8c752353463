#include "engine/device_text.h"

namespace vx {

namespace {

// Length of the well-formed UTF-8 sequence at data[0] (2 to 4 bytes) and its
// code point; 0 when the byte starts none.
size_t Utf8Sequence(const uint8_t* data, size_t count, uint32_t& codePoint) {
    const uint8_t lead = data[0];
    size_t length = 0;
    // The range the second byte must lie in; it shuts out overlong forms,
    // surrogates and code points above U+10FFFF.
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (count < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = data[k];
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
        codePoint = (codePoint << 6) | (b & 0x3F);
    }
    return length;
}

// Characters that are well formed but steer the display instead of showing.
bool IsHiddenControl(uint32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string EscapeDeviceText(const uint8_t* data, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(count);
    const auto escape = [&out](uint8_t b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    };
    size_t i = 0;
    while (i < count) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) {
                escape(b);
            } else if (b == '\\') {
                out += "\\\\";
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        const size_t length = Utf8Sequence(data + i, count - i, codePoint);
        if (length == 0) {
            escape(b);  // not the start of a character: this byte alone
            ++i;
            continue;
        }
        for (size_t k = 0; k < length; ++k) {
            if (IsHiddenControl(codePoint)) {
                escape(data[i + k]);
            } else {
                out += static_cast<char>(data[i + k]);
            }
        }
        i += length;
    }
    return out;
}

}  // namespace vx
