/*
 * Pins down how vx::EscapeDeviceText turns raw device bytes into text: well-formed UTF-8 passes
 * through, while controls, backslashes and malformed bytes become escapes. A table of inputs and
 * expected outputs covers the boundaries, and a second test undoes the escapes to show that no
 * byte is lost. Both go through Escape, which hands over data and length so that embedded NULs
 * count.
 */
#include <gtest/gtest.h>

#include "engine/device_text.h"

namespace {

std::string Escape(const std::string& in) {
    return vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

TEST(DeviceText, EscapedCharacterByCharacter) {
    struct Case {
        const char* name;
        // Some entries below split a literal in two because a hex escape takes in as many hex
        // digits as follow it: in one piece, \x85 and b would be read as the single escape \x85b.
        // The NUL entry gives its length, since construction from a plain literal stops at the
        // zero byte.
        std::string in, out;
    } cases[] = {
        // Plain text and the C0 controls.
        {"plain", "V1.02", "V1.02"},
        {"empty", "", ""},
        {"NUL", std::string("\0", 1), "\\x00"},
        {"line ends, tab", "\r\n\t", "\\x0d\\x0a\\x09"},
        {"escape sequence", "\x1b[31m", "\\x1b[31m"},
        {"around the printable range", "\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
        // A backslash is escaped, so a device's literal \x1b is not an ESC.
        {"backslash", "\\", "\\\\"},
        {"literal escape text", "a\\x1b", "a\\\\x1b"},
        // Well-formed characters pass whole.
        {"two bytes", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"em dash", "V1\xe2\x80\x94V2", "V1\xe2\x80\x94V2"},
        {"ellipsis", "wait\xe2\x80\xa6", "wait\xe2\x80\xa6"},
        {"no-break space", "\xc2\xa0", "\xc2\xa0"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"first after the surrogates", "\xee\x80\x80", "\xee\x80\x80"},
        {"replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        // Well-formed controls: each byte escaped.
        {"C1 control NEL",
         "a\xc2\x85"
         "b",
         "a\\xc2\\x85b"},
        {"C1 control CSI",
         "\xc2\x9b"
         "2J",
         "\\xc2\\x9b2J"},
        {"first C1 control", "\xc2\x80", "\\xc2\\x80"},
        {"line separator", "\xe2\x80\xa8", "\\xe2\\x80\\xa8"},
        {"paragraph separator", "\xe2\x80\xa9", "\\xe2\\x80\\xa9"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"right-to-left override",
         "1.0\xe2\x80\xae"
         "2",
         "1.0\\xe2\\x80\\xae2"},
        {"left-to-right isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"just outside the controls", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // Bytes that start no well-formed sequence: that byte alone.
        {"stray continuation bytes", "\x80\x9f\xbf", "\\x80\\x9f\\xbf"},
        {"single-byte code page text", "\xa0\xe9\xff", "\\xa0\\xe9\\xff"},
        {"bytes never in UTF-8", "\xc0\xc1\xf5\xfe\xff", "\\xc0\\xc1\\xf5\\xfe\\xff"},
        {"overlong NUL", std::string("\xc0\x80", 2), "\\xc0\\x80"},
        {"overlong three bytes", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"truncated at the end", "V\xe2\x80", "V\\xe2\\x80"},
        {"truncated before ASCII",
         "\xe2\x80"
         "A",
         "\\xe2\\x80A"},
        {"truncated before a character", "\xe2(\xc3\xa9", "\\xe2(\xc3\xa9"},
        {"lead byte before a lead byte", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.name;
    // Escape cannot pass a null pointer, because std::string's data() does not return one, so null
    // with length 0 is tried directly.
    EXPECT_EQ(vx::EscapeDeviceText(nullptr, 0), "");
}

TEST(DeviceText, EveryByteCanBeToldFromTheText) {
    // Undoing the escapes gives back the device's bytes, whatever they were.
    const auto unescape = [](const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\') {
                out += s[i];
            } else if (s[i + 1] == '\\') {
                out += '\\';
                ++i;
            } else {
                // With i at the backslash, \x1b has its digits 1b at i + 2; i += 3 and the loop's
                // own ++i then step over all four characters.
                out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
                i += 3;
            }
        }
        return out;
    };
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // The loop above puts no lead byte before a continuation byte (0xc2 is followed by 0xc3), so
    // whole characters are added here, some that pass and some that are escaped. The literal \x41
    // would come back as the letter A if its backslash were not doubled.
    all += "\\x41\xe2\x80\x94\xe2\x80\xae\xc2\x85\xf0\x9f\x98\x80";
    EXPECT_EQ(unescape(Escape(all)), all);
}

}  // namespace
