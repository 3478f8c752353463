#include <gtest/gtest.h>

#include "engine/device_text.h"

namespace {

TEST(DeviceText, ControlCharactersAreEscapedEverythingElsePasses) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"V1.02", "V1.02"},
        {std::string("\0", 1), "\\x00"},
        {"\r\n\t", "\\x0d\\x0a\\x09"},
        {"\x1b[31m", "\\x1b[31m"},
        {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
        {"\x80\x9f", "\\x80\\x9f"},
        {"\xa0\xe9\xff", "\xa0\xe9\xff"},
        {"a\\x41", "a\\x41"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vx::EscapeDeviceText(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.out);
    }
}

}  // namespace
