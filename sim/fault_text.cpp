/*
 * Strict readers for the numbers and byte lists in fault texts. The byte reader splits its text at
 * '+' and passes the 0x parts to the number reader with a limit of one byte. Results come back
 * through reference parameters: a refused number leaves the caller's value untouched, while a
 * refused byte list may leave the parts read so far.
 */
#include "sim/fault_text.h"

namespace vx::sim {

NumberCheck ParseFaultNumber(const std::string& text, uint64_t max, uint64_t& value, bool hex) {
    size_t pos = 0;
    uint64_t base = 10;
    if (hex && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    }
    if (pos >= text.size()) return NumberCheck::NotANumber;
    uint64_t v = 0;
    bool tooLarge = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        uint64_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return NumberCheck::NotANumber;
        }
        // Tests v * base + digit > max without computing it, so nothing overflows. For max 255 and
        // v 25, digit 5 gives 250 / 10 = 25 and passes; digit 6 gives 249 / 10 = 24 and is too
        // large.
        if (tooLarge || v > (max - digit) / base) {
            tooLarge = true;  // keep looking: "99999x" is no number at all
            continue;
        }
        v = v * base + digit;
    }
    if (tooLarge) return NumberCheck::TooLarge;
    value = v;
    return NumberCheck::Ok;
}

bool ParseFaultBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (text == "none") return true;
    size_t pos = 0;
    for (;;) {
        const size_t next = text.find('+', pos);
        const std::string part = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // A bare "0x" is too short for this branch and is taken as two characters.
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            uint64_t v = 0;
            if (ParseFaultNumber(part, 0xFF, v) != NumberCheck::Ok) return false;
            bytes.push_back(static_cast<uint8_t>(v));
        } else if (!part.empty()) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        } else {
            // Empty parts are refused, which covers an empty text, "8+" and "8++9".
            return false;
        }
        if (next == std::string::npos) return true;
        pos = next + 1;
    }
}

}  // namespace vx::sim
