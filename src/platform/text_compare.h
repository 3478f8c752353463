// Texts compared without regard to case: ASCII letters only, every other byte
// as it is, whatever the locale (device paths, settings names).
#pragma once

#include <cstddef>
#include <string_view>

namespace vx {

inline char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace vx
